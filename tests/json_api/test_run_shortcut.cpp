// A reading sent again with only a new timestamp token is answered as a
// heartbeat without decomposing it; anything else that changes the
// template on the same context in between (the receiving side included)
// must make the next reading count as new input.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"

namespace {

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

std::int32_t call(decltype(&lx_fusion_run_json_v1) fn, const std::string& req, std::string& out) {
  out.assign(4096, '\0');
  const std::int32_t rc = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return rc;
}

// The command byte of the packet the run call sends, 0 when none.
std::uint8_t run(std::uint64_t ctx, std::string_view raw, std::string_view extra = "") {
  const std::string req = R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" +
                          std::string(raw) + "\"" + std::string(extra) + "}";
  std::string out;
  return call(lx_fusion_run_json_v1, req, out) >= 16 ? static_cast<std::uint8_t>(out[0]) : 0;
}

// Receives a packet of source 7 on the context; true when it was applied.
bool receive(std::uint64_t ctx, std::uint8_t cmd, std::uint32_t tid, std::string_view body) {
  const std::uint8_t ts[lx::TIMESTAMP_LEN] = {0, 1, 2, 3, 4, 6};
  std::string packet;
  EXPECT_TRUE(lx::append_packet(packet, cmd, 7, tid, ts, body));
  std::string b64;
  lx::b64_encode(packet, b64);
  std::string out;
  const std::string req =
      R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64 + "\"}";
  return call(lx_fusion_decompress_json_v1, req, out) > 0 && out.find("error") == out.npos;
}

TEST(FusionRunShortcut, RepeatedReadingFollowsEveryChangeOfItsTemplate) {
  const std::string first = "7;D.S.AAECAwQF|k>a:1|";
  const std::string again = "7;D.S.AAECAwQG|k>a:1|";  // the same reading, one second later
  struct Case {
    const char* name;
    std::function<void(std::uint64_t)> between;
    std::uint8_t cmd;
  };
  const Case cases[] = {
      {"nothing", [](std::uint64_t) {}, CMD_HEARTBEAT},
      {"another source", [](std::uint64_t c) { EXPECT_EQ(run(c, "8;D.S.AAECAwQF|k>a:2|"), CMD_FULL); },
       CMD_HEARTBEAT},
      {"the same reading for another source id",
       [](std::uint64_t c) {
         EXPECT_EQ(run(c, "7;D.S.AAECAwQF|k>a:1|", R"(,"src_aid":9)"), CMD_FULL);
       },
       CMD_HEARTBEAT},
      {"another template of the source",
       [](std::uint64_t c) { EXPECT_EQ(run(c, "7;E.AAECAwQF|x|"), CMD_FULL); },
       CMD_HEARTBEAT},
      {"new values", [](std::uint64_t c) { EXPECT_EQ(run(c, "7;D.S.AAECAwQF|k>a:2|"), CMD_DIFF); },
       CMD_DIFF},
      {"new values through src_aid",
       [](std::uint64_t c) {
         EXPECT_EQ(run(c, "D.S.AAECAwQF|k>a:2|", R"(,"src_aid":7)"), CMD_DIFF);
       },
       CMD_DIFF},
      {"new values forced full",
       [](std::uint64_t c) {
         EXPECT_EQ(run(c, "7;D.S.AAECAwQF|k>a:2|", R"(,"strategy":"full")"), CMD_FULL);
       },
       CMD_DIFF},
      {"a full packet received for the template",
       [](std::uint64_t c) { EXPECT_TRUE(receive(c, CMD_FULL, 24, "7;D.S.AAECAwQF|k>a:2|")); },
       CMD_DIFF},
      {"a difference received for the template",
       [](std::uint64_t c) { EXPECT_TRUE(receive(c, CMD_DIFF, 24, "\x02\x01" "2")); }, CMD_DIFF},
      {"a heartbeat received for the template",
       [](std::uint64_t c) { EXPECT_TRUE(receive(c, CMD_HEARTBEAT, 24, "")); }, CMD_HEARTBEAT},
  };
  std::uint64_t ctx = 0x5407'0000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++ctx;
    ASSERT_EQ(run(ctx, first), CMD_FULL);
    c.between(ctx);
    EXPECT_EQ(run(ctx, again), c.cmd);
  }
}

}  // namespace
