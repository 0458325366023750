/*
 * Pins the calls whose reply does not depend on the request, and the version call, along with
 * their buffer rules. A table pairs each fixed-reply call with its text, and one loop runs them
 * all through missing, short and exact buffers. Those calls return the length, negated when the
 * reply does not fit, while the version call returns 1 or 0 and also needs room for a NUL.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

using ByteReply = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

struct FixedReply {
  const char* name;
  ByteReply fn;
  // Empty means the reply is the one not_implemented() builds from `name`.
  std::string_view text;
};

std::string not_implemented(std::string_view name) {
  return "{\"ok\":false,\"error\":\"" + std::string(name) + "_not_implemented\"}";
}

const FixedReply kFixed[] = {
    {"lx_standardize_json_v1", lx_standardize_json_v1, "{}"},
    {"lx_handshake_negotiate_v1", lx_handshake_negotiate_v1, ""},
    {"lx_node_dispatch_json_v1", lx_node_dispatch_json_v1, ""},
    {"lx_node_ensure_id_json_v1", lx_node_ensure_id_json_v1, ""},
    {"lx_node_transmit_json_v1", lx_node_transmit_json_v1, ""},
    {"lx_transporter_listen_v1", lx_transporter_listen_v1, ""},
    {"lx_transporter_send_v1", lx_transporter_send_v1, ""},
};

TEST(FixedReplies, TextsAndBufferRule) {
  const std::uint8_t request[] = "{\"anything\":1}";
  for (const FixedReply& f : kFixed) {
    const std::string text = f.text.empty() ? not_implemented(f.name) : std::string(f.text);
    const auto n = static_cast<std::int32_t>(text.size());
    if (f.text.empty()) {
      // The text around the name is 39 bytes, so the 22 bytes of lx_transporter_send_v1 give a
      // reply of 61.
      EXPECT_EQ(text.size(), 39 + std::strlen(f.name)) << f.name;
    }
    for (const std::uint8_t* in : {static_cast<const std::uint8_t*>(nullptr), request}) {
      const std::size_t in_len = in ? sizeof request - 1 : 0;
      // Four spare bytes past the reply show any write beyond its end.
      std::vector<std::uint8_t> buf(text.size() + 4, '.');
      // A null buffer gets the negated length whatever capacity is claimed, so a caller can ask
      // for the size first.
      EXPECT_EQ(f.fn(in, in_len, nullptr, 1000), -n) << f.name;
      EXPECT_EQ(f.fn(in, in_len, buf.data(), text.size() - 1), -n) << f.name;
      // Neither refused call may leave a partial reply behind.
      EXPECT_EQ(buf, std::vector<std::uint8_t>(text.size() + 4, '.')) << f.name;
      EXPECT_EQ(f.fn(in, in_len, buf.data(), text.size()), n) << f.name;
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), text) << f.name;
      EXPECT_EQ(buf[text.size()], '.') << f.name << ": no NUL follows";
    }
  }
}

TEST(FixedReplies, KnownLengths) {
  std::uint8_t buf[128];
  EXPECT_EQ(lx_transporter_send_v1(nullptr, 0, buf, 61), 61);
  EXPECT_EQ(lx_transporter_send_v1(nullptr, 0, buf, 60), -61);
  EXPECT_EQ(lx_handshake_negotiate_v1(nullptr, 0, buf, 63), -64);
  EXPECT_EQ(lx_node_dispatch_json_v1(nullptr, 0, buf, sizeof buf), 63);
}

TEST(Version, WritesTextAndNul) {
  constexpr char kText[] = "lumbravexion_tessel/1.2.0";
  char buf[32];
  std::memset(buf, '.', sizeof buf);
  // The text has 25 characters, so 25 bytes leave no room for the NUL and nothing is written.
  EXPECT_EQ(lx_tessel_version(buf, 25), 0);
  EXPECT_EQ(buf[0], '.');
  EXPECT_EQ(lx_tessel_version(nullptr, 100), 0);
  EXPECT_EQ(lx_tessel_version(buf, 26), 1);
  EXPECT_EQ(std::memcmp(buf, kText, sizeof kText), 0);  // includes the NUL
  EXPECT_EQ(buf[26], '.');
  // The header's version is the one the library reports.
  EXPECT_STREQ(buf, "lumbravexion_tessel/" LX_VERSION_TEXT);
}

}  // namespace
