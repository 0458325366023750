#include <gtest/gtest.h>

#include <cstdint>

#include "lumbravexion_tessel.h"

namespace {

// Pairs of (plain, secure) data commands: full, heartbeat, difference.
struct Pair {
  int plain;
  int secure;
};
constexpr Pair kPairs[] = {{63, 64}, {127, 128}, {170, 171}};

TEST(CommandCodes, EveryByteValue) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto cmd = static_cast<std::uint8_t>(b);
    int want_normal = b;
    int want_secure = b;
    bool is_data = false;
    for (const auto& p : kPairs) {
      if (b == p.plain) {
        is_data = true;
        want_secure = p.secure;
      }
      if (b == p.secure) {
        is_data = true;
        want_normal = p.plain;
      }
    }
    EXPECT_EQ(lx_cmd_is_data(cmd), is_data ? 1 : 0);
    EXPECT_EQ(lx_cmd_normalize_data(cmd), want_normal);
    EXPECT_EQ(lx_cmd_secure_variant(cmd), want_secure);
  }
}

TEST(CommandCodes, SecureThenNormalizeGivesPlainBack) {
  for (const auto& p : kPairs) {
    const auto plain = static_cast<std::uint8_t>(p.plain);
    EXPECT_EQ(lx_cmd_normalize_data(lx_cmd_secure_variant(plain)), plain);
    EXPECT_EQ(lx_cmd_secure_variant(lx_cmd_secure_variant(plain)), p.secure);
    EXPECT_EQ(lx_cmd_normalize_data(lx_cmd_normalize_data(plain)), plain);
  }
}

}  // namespace
