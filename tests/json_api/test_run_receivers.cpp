// The sending call as its receivers see it: every packet a sender hands
// out is rebuilt exactly, whatever happened to the sender's context, its
// registry files or its reply buffer in between.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/fusion_calls.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;

std::uint64_t fresh_ctx() {
  static std::uint64_t next = 6'000'000;
  return next++;
}

using lx_test::TempDir;

std::string request(std::uint64_t ctx, std::string_view raw) {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + std::string(raw) + "\"}";
}

// Makes every context anew, as after an eviction: 2,048 newer contexts
// push the older ones out of the cache.
void evict_contexts() {
  static std::uint64_t next = 8'000'000;
  for (int i = 0; i < 2048; ++i) {
    ASSERT_TRUE(lx_test::is_packet(lx_test::send_reading(next++, "1;D.AAECAwQF|L|")));
  }
}

// Sizing the reply with a small or NULL buffer sends nothing: the same
// reading again gives a packet the receiver rebuilds exactly, not a
// heartbeat of the value before.
TEST(RunReceivers, ReplyThatDidNotFitLeavesTheReceiverExact) {
  for (const std::size_t cap : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(cap);
    const std::uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    const std::uint64_t oracle_send = fresh_ctx(), oracle_receive = fresh_ctx();
    const std::string a1 = "7;D.S.AAECAwQF|k>a:1|", a2 = "7;D.S.AAECAwQF|k>a:2|";
    lx_test::receive_packet(receiver, lx_test::send_reading(sender, a1));
    const std::string req = request(sender, a2);
    std::uint8_t small[4];
    EXPECT_EQ(lx_fusion_run_json_v1(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                                    cap ? small : nullptr, cap),
              -19);
    const std::string again = lx_test::send_reading(sender, a2);
    EXPECT_EQ(lx_test::without_meta(lx_test::receive_packet(receiver, again)),
              lx_test::exact_fact(a2, oracle_send, oracle_receive));
  }
}

// Every packet a context sends, each context feeding a receiver of its
// own, is rebuilt exactly however contexts share roots, are evicted and
// made anew, or send from other files or without one in between: a
// context trusts a file only while it is the context's own last save and
// its receivers hold that state.
TEST(RunReceivers, ContextsTrustOnlyTheirOwnLastSave) {
  struct Step {
    int ctx;        // 0: evict every context
    int value;
    int root;       // 0: none, 1: A, 2: B
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint8_t last_cmd;
  };
  const Case cases[] = {
      // Context 2's receiver is at a:5 when context 2 loads what context 1
      // saved.
      {"two contexts, one root", {{2, 5, 1}, {1, 1, 1}, {1, 2, 1}, {0, 0, 0}, {2, 2, 1}}, CMD_FULL},
      {"own last save, put back after sending from another file",
       {{1, 5, 1}, {0, 0, 0}, {1, 9, 2}, {0, 0, 0}, {1, 5, 1}},
       CMD_FULL},
      {"own last save, after sending without a root",
       {{1, 5, 1}, {1, 6, 0}, {0, 0, 0}, {1, 5, 1}},
       CMD_FULL},
      {"own last save, after a fresh start without a root",
       {{1, 5, 1}, {0, 0, 0}, {1, 6, 0}, {0, 0, 0}, {1, 5, 1}},
       CMD_FULL},
      {"own last save", {{1, 5, 1}, {1, 6, 1}, {0, 0, 0}, {1, 6, 1}}, CMD_HEARTBEAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string roots[] = {"", dir.str() + "/a", dir.str() + "/b"};
    const std::uint64_t senders[] = {0, fresh_ctx(), fresh_ctx()};
    const std::uint64_t receivers[] = {0, fresh_ctx(), fresh_ctx()};
    const std::uint64_t oracle_send = fresh_ctx(), oracle_receive = fresh_ctx();
    std::uint8_t last_cmd = 0;
    for (const Step& step : c.steps) {
      if (step.ctx == 0) {
        evict_contexts();
        continue;
      }
      const std::string reading = "7;D.S.AAECAwQF|k>a:" + std::to_string(step.value) + "|";
      const std::string extra =
          step.root == 0 ? "" : R"(,"registry_root":")" + roots[step.root] + "\"";
      const std::string packet = lx_test::send_reading(senders[step.ctx], reading, extra);
      ASSERT_TRUE(lx_test::is_packet(packet)) << packet;
      last_cmd = static_cast<std::uint8_t>(packet[0]);
      // Receivers keep their templates in roots of their own: they outlive
      // the evictions.
      const std::string answer = lx_test::without_meta(lx_test::receive_packet(
          receivers[step.ctx], packet,
          R"(,"registry_root":")" + dir.str() + "/rx" + std::to_string(step.ctx) + "\""));
      EXPECT_EQ(answer, lx_test::exact_fact(reading, oracle_send, oracle_receive))
          << "context " << step.ctx << ", a:" << step.value;
    }
    EXPECT_EQ(last_cmd, c.last_cmd);
  }
}

}  // namespace
