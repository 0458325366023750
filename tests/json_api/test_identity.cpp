// Every reading the sender accepts arrives exactly: random series of readings
// from several sources go through run and decompress, and through the
// handle API's apply and receive apply, with and without registry files and
// with processes that start again from them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/identity_check.h"
#include "tests/support/reading_series.h"
#include "tests/support/temp_dir.h"

namespace {

using lx_test::Reading;
using lx_test::SeededChoices;

struct Link {
  const char* name;
  bool sender_root, receiver_root, shared_root;
};

TEST(Identity, EveryAcceptedReadingArrivesExactly) {
  const Link links[] = {
      {"no registry", false, false, false},
      {"own registry files, restarts", true, true, false},
      {"one registry root for both ends, restarts", true, true, true},
  };
  std::uint64_t first_ctx = 0x1D00'0000;
  for (const Link& s : links) {
    for (const std::uint64_t seed : {1u, 77u}) {
      SCOPED_TRACE(std::string(s.name) + ", seed " + std::to_string(seed));
      const lx_test::TempDir send_dir, receive_dir;
      const std::string send_root = s.sender_root ? send_dir.str() : "";
      const std::string receive_root =
          s.shared_root ? send_root : (s.receiver_root ? receive_dir.str() : "");
      lx_test::JsonLink json(first_ctx, send_root, receive_root);
      first_ctx += 0x1000;
      lx_test::HandleLink handles;
      lx_test::ReadingSeries series;
      SeededChoices c(seed);
      int refused = 0;
      for (int step = 0; step < 2500; ++step) {
        const Reading r = series.next(c);
        const bool force = c.chance(3);
        if (s.sender_root && c.chance(1)) json.restart_sender();
        if (s.receiver_root && c.chance(1)) json.restart_receiver();
        SCOPED_TRACE("step " + std::to_string(step) + ": " + lx_test::json_string(r.text));
        ASSERT_EQ(json.check(r, force), "");
        ASSERT_EQ(handles.check(r, force), "");
        refused += r.rebuildable ? 0 : 1;
      }
      EXPECT_GT(refused, 0);
      // Past 232 templates a source reuses the ids of packets.
      EXPECT_GT(series.most_templates(), 232u);
    }
  }
}

}  // namespace
