// Loss tolerance of the run call: with repetition R, a receiver that gets at
// least one of every R consecutive packets of each template rebuilds every
// reading exactly; with R = 1 the packets are those of a call without the
// options.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "tests/support/identity_check.h"
#include "tests/support/reading_series.h"
#include "tests/support/temp_dir.h"

namespace {

using lx_test::JsonLink;
using lx_test::Reading;
using lx_test::SeededChoices;

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;

std::string options(std::uint32_t repeat, std::uint64_t refresh) {
  return ",\"repeat\":" + std::to_string(repeat) + ",\"refresh\":" + std::to_string(refresh);
}

enum class Loss { KeepEveryRth, Random };

TEST(Loss, ReceiverThatGetsOneOfEveryRPacketsRebuildsExactly) {
  struct Case {
    const char* name;
    std::uint32_t repeat;
    std::uint64_t refresh;
    Loss loss;
  };
  const Case cases[] = {
      {"R 2, every 2nd packet", 2, 0, Loss::KeepEveryRth},
      {"R 4, every 4th packet", 4, 0, Loss::KeepEveryRth},
      {"R 4, random losses, refresh 16", 4, 16, Loss::Random},
      {"R 8, random losses", 8, 0, Loss::Random},
      {"R 16, every 16th packet", 16, 0, Loss::KeepEveryRth},
  };
  std::uint64_t first_ctx = 0x10550000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonLink link(first_ctx, "", "");
    first_ctx += 0x100;
    link.set_run_members(options(c.repeat, c.refresh));
    // A few templates per source, so that each sees many packets.
    lx_test::ReadingSeries series(6);
    SeededChoices choices(c.repeat * 1000 + c.refresh);
    // Per source and template id: the packets sent, and those lost in a row.
    std::map<std::pair<std::uint32_t, std::uint8_t>, std::pair<std::uint64_t, std::uint32_t>> seen;
    int delivered = 0;
    for (int step = 0; step < 2500; ++step) {
      const Reading r = series.next(choices);
      if (!r.rebuildable) continue;
      SCOPED_TRACE("step " + std::to_string(step) + ": " + lx_test::json_string(r.text));
      const std::string packet = link.send(r);
      ASSERT_GE(packet.size(), 16u) << packet;
      auto& [sent, lost] = seen[{r.aid, static_cast<std::uint8_t>(packet[6])}];
      ++sent;
      const bool keep = c.loss == Loss::KeepEveryRth ? sent % c.repeat == 0
                                                     : lost + 1 == c.repeat || !choices.chance(40);
      if (!keep) {
        ++lost;
        continue;
      }
      lost = 0;
      ++delivered;
      ASSERT_EQ(link.receive(r, packet), "");
    }
    EXPECT_GT(delivered, 2500 / 2 / static_cast<int>(c.repeat));
  }
}

TEST(Loss, RepeatOneSendsThePacketsOfACallWithoutOptions) {
  JsonLink plain(0x10560000, "", ""), with_options(0x10560100, "", "");
  with_options.set_run_members(options(1, 0));
  lx_test::ReadingSeries series;
  SeededChoices choices(3);
  for (int step = 0; step < 1500; ++step) {
    const Reading r = series.next(choices);
    const bool force = choices.chance(3);
    ASSERT_EQ(plain.send(r, force), with_options.send(r, force)) << step;
  }
}

// When every one of a new template's first R packets is lost, the receiver
// never learns it and says so, rather than rebuild anything.
TEST(Loss, TemplateWhoseFirstRPacketsAreAllLostFailsVisibly) {
  JsonLink link(0x10570000, "", "");
  link.set_run_members(options(3, 0));
  const auto reading = [](const char* value, const char* token) {
    const std::string text = std::string("7;D.S.") + token + "|k>" + value + ":1|";
    return Reading{7, text, token, text.substr(2), true};
  };
  for (const char* token : {"AAECAwQA", "AAECAwQB", "AAECAwQC"}) {
    EXPECT_EQ(static_cast<std::uint8_t>(link.send(reading("a", token))[0]), CMD_FULL);
  }
  const Reading next = reading("a", "AAECAwQD");
  const std::string packet = link.send(next);
  EXPECT_EQ(static_cast<std::uint8_t>(packet[0]), CMD_HEARTBEAT);
  EXPECT_NE(link.receive(next, packet).find(R"({"error":"fusion_receive_apply_failed"})"),
            std::string::npos);
}

// A sender started again from its registry files (a new context) does not
// know what it sent before: it sends each template whole again, R times.
TEST(Loss, SenderStartedFromItsRegistrySendsTemplatesWholeAgain) {
  struct Case {
    std::uint32_t repeat;
    std::uint8_t after_restart[5];
  };
  const Case cases[] = {
      {1, {CMD_FULL, CMD_HEARTBEAT, CMD_HEARTBEAT, CMD_HEARTBEAT, CMD_HEARTBEAT}},
      {4, {CMD_FULL, CMD_FULL, CMD_FULL, CMD_FULL, CMD_HEARTBEAT}},
  };
  std::uint64_t first_ctx = 0x10580000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repeat);
    const lx_test::TempDir dir;
    JsonLink link(first_ctx, dir.str(), "");
    first_ctx += 0x100;
    link.set_run_members(options(c.repeat, 0));
    const std::string text = "7;D.S.AAECAwQF|k>a:1|";
    const Reading r{7, text, "AAECAwQF", text.substr(2), true};
    for (std::uint32_t i = 0; i < c.repeat + 2; ++i) link.send(r);
    link.restart_sender();
    for (const std::uint8_t cmd : c.after_restart) {
      EXPECT_EQ(static_cast<std::uint8_t>(link.send(r)[0]), cmd);
    }
  }
}

}  // namespace
