// Statements of the public header that a call can show, each checked
// against the library, so that the contract's text and the code cannot
// drift apart unnoticed. The header's words are quoted above each test.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/seal_packet.h"
#include "wire/base64.h"

namespace {

using namespace std::string_literals;

// Context ids of this file's own, away from those of other suites.
std::uint64_t fresh_ctx() {
  static std::uint64_t next = 0x4845414400000000ull;
  return next++;
}

std::string call(decltype(&lx_fusion_run_json_v1) fn, const std::string& req) {
  std::string out(1 << 16, '\0');
  const std::int32_t n = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// A reading of source 7 whose segments carry `values` two by two.
std::string reading(const std::vector<std::string>& values) {
  std::string r = "7;D.S.AAECAwQF|";
  for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
    r += "k" + std::to_string(i) + ">" + values[i] + ":" + values[i + 1] + "|";
  }
  return r;
}

std::string send(std::uint64_t ctx, const std::string& text) {
  return call(lx_fusion_run_json_v1,
              R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + text + "\"}");
}

std::string receive(std::uint64_t ctx, std::string_view packet) {
  std::string b64;
  lx::b64_encode(packet, b64);
  return call(lx_fusion_decompress_json_v1,
              R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64 + "\"}");
}

constexpr std::uint8_t FULL = 63, HEARTBEAT = 127, DIFFERENCE = 170;

// lx_fusion_run_json_v1: "a full packet ... when a change cannot travel in
// a difference (any change in a template of more than 128 values, a
// changed value over 255 bytes); else a difference with the changed
// values". Formats.md says the same of templates of more than 128 values.
TEST(HeaderStatements, ChangesADifferenceCannotCarryTravelInFullPackets) {
  struct Case {
    const char* what;
    std::size_t count;   // values of the template (even)
    std::size_t at;      // the value that changes
    std::size_t length;  // its new length
    std::uint8_t cmd;
  };
  static_assert(LX_DIFF_MAX_POSITIONS == 128 && LX_DIFF_VALUE_MAX_LEN == 255);
  const Case cases[] = {
      {"128 values, the last changes", 128, 127, 1, DIFFERENCE},
      {"128 values, the first changes", 128, 0, 1, DIFFERENCE},
      {"130 values, the first changes", 130, 0, 1, FULL},
      {"130 values, the 128th changes", 130, 127, 1, FULL},
      {"130 values, one past 128 changes", 130, 128, 1, FULL},
      {"a new value of 255 bytes", 2, 1, 255, DIFFERENCE},
      {"a new value of 256 bytes", 2, 1, 256, FULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t ctx = fresh_ctx();
    std::vector<std::string> values(c.count, "v");
    ASSERT_EQ(static_cast<std::uint8_t>(send(ctx, reading(values)).at(0)), FULL);
    ASSERT_EQ(static_cast<std::uint8_t>(send(ctx, reading(values)).at(0)), HEARTBEAT);
    values[c.at] = std::string(c.length, 'w');
    EXPECT_EQ(static_cast<std::uint8_t>(send(ctx, reading(values)).at(0)), c.cmd);
  }
}

// The limits section: each macro is a bound the calls keep, at the bound
// and one past it.
TEST(HeaderStatements, LimitsAreTheBoundsTheCallsKeep) {
  std::uint64_t slots[LX_PACKET_META_SLOTS + 1];
  // A heartbeat of source 7, template 24: route count 1.
  const std::string packet = lx_test::seal_packet(
      std::string("\x7f\x01\x00\x00\x00\x07\x18\x00\x00\x00\x00\x00\x01", 13), 13);
  ASSERT_EQ(packet.size(), std::size_t{LX_PACKET_HEADER_LEN(1)});
  const auto* p = reinterpret_cast<const std::uint8_t*>(packet.data());
  EXPECT_EQ(lx_parse_header_min(p, packet.size(), slots, LX_PACKET_META_SLOTS), 1);
  EXPECT_EQ(slots[5], 7u);
  EXPECT_EQ(lx_parse_header_min(p, packet.size(), slots, LX_PACKET_META_SLOTS - 1), 0);
  EXPECT_EQ(lx_parse_header_min(p, packet.size() - 1, slots, LX_PACKET_META_SLOTS), 0);
  // Shorter than LX_PACKET_MIN_LEN, a packet is "too short" before its
  // route count is read; at that length it is refused for another reason.
  const std::string start = packet.substr(0, LX_PACKET_MIN_LEN);
  EXPECT_EQ(receive(fresh_ctx(), start.substr(0, LX_PACKET_MIN_LEN - 1)),
            R"({"error":"Packet too short"})");
  EXPECT_NE(receive(fresh_ctx(), start), R"({"error":"Packet too short"})");

  const std::string request = R"({"ctx_id":)" + std::to_string(fresh_ctx()) +
                              R"(,"raw_input":"7;D.S.AAECAwQF|k>a:b|","repeat":)";
  EXPECT_NE(call(lx_fusion_run_json_v1, request + std::to_string(LX_REPEAT_MAX) + "}").at(0), '{');
  EXPECT_EQ(call(lx_fusion_run_json_v1, request + std::to_string(LX_REPEAT_MAX + 1) + "}"),
            R"({"error":"invalid_json"})");

  // A difference of a template of LX_DIFF_MAX_POSITIONS values carries a
  // mask of LX_DIFF_MASK_MAX_LEN bytes; here one value of one byte follows.
  const std::uint64_t ctx = fresh_ctx();
  std::vector<std::string> values(LX_DIFF_MAX_POSITIONS, "v");
  send(ctx, reading(values));
  values[3] = "w";
  const std::string difference = send(ctx, reading(values));
  EXPECT_EQ(static_cast<std::uint8_t>(difference.at(0)), DIFFERENCE);
  EXPECT_EQ(difference.size(), LX_PACKET_HEADER_LEN(std::size_t{1}) + LX_DIFF_MASK_MAX_LEN + 2);
}

// lx_fusion_decompress_json_v1: "Up to the checksum error nothing has
// changed and no context was created or used. Nor was one for
// unknown_command, or for a full packet whose body is not UTF-8 ... Any
// other call creates or uses its context, even when it then fails." A
// context that is created shows by eviction: "at 2048 contexts a new one
// evicts the least recently used".
TEST(HeaderStatements, ReceivingCallsTakeAContextOnlyPastTheirEarlyAnswers) {
  constexpr std::size_t MAX_CONTEXTS = 2048;
  const std::string ts = "\x00\x01\x02\x03\x04\x05"s;
  auto packet = [&ts](std::uint8_t cmd, std::uint8_t tid, std::string_view body) {
    std::string p{static_cast<char>(cmd), '\x01', '\0', '\0', '\0', '\x07',
                  static_cast<char>(tid)};
    p += ts;
    const std::size_t body_at = p.size();
    p += body;
    return lx_test::seal_packet(std::move(p), body_at);
  };
  std::string bad_crc = packet(HEARTBEAT, 24, "");
  bad_crc.back() ^= 1;
  struct Case {
    const char* what;
    std::string packet;
    const char* error;
    bool takes_context;
  };
  const Case cases[] = {
      {"checksum failure", bad_crc, "CRC16 mismatch", false},
      {"unknown command", packet(65, 24, ""), "unknown_command", false},
      {"full body that is not UTF-8", packet(FULL, 24, "7;D.S.\xff|"s),
       "fusion_receive_apply_failed", false},
      // Answered with its reading, no error.
      {"full reading no sender could make", packet(FULL, 24, "hello"), nullptr, false},
      {"heartbeat of an unknown template", packet(HEARTBEAT, 99, ""),
       "fusion_receive_apply_failed", true},
  };
  const std::string full = packet(FULL, 24, "7;D.S.AAECAwQF|t1>K.C:TVK|");
  const std::string heartbeat = packet(HEARTBEAT, 24, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t kept = fresh_ctx();
    ASSERT_EQ(receive(kept, full).find("error"), std::string::npos);
    for (std::size_t i = 0; i < MAX_CONTEXTS; ++i) {
      const std::string reply = receive(fresh_ctx(), c.packet);
      if (c.error == nullptr) {
        ASSERT_EQ(reply.find("\"error\""), std::string::npos) << reply;
      } else {
        ASSERT_NE(reply.find(std::string("\"error\":\"") + c.error + "\""), std::string::npos)
            << reply;
      }
    }
    const bool still_known = receive(kept, heartbeat).find("error") == std::string::npos;
    EXPECT_EQ(still_known, !c.takes_context);
  }
}

}  // namespace
