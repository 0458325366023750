// Kept in an executable of its own: handle numbers are process-wide, so the
// absolute values hold only while nothing else has created a compressor.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "lumbravexion_tessel.h"

namespace {

// precision 2, flag 0, no units, no states
constexpr std::array<std::uint8_t, 13> kMinimal = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 13> kPrecision19 = {0, 0, 0, 19, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(CompressorFirstHandles, StartAtOne) {
  EXPECT_EQ(lx_compressor_create_v1(kMinimal.data(), kMinimal.size()), 1u);
  EXPECT_EQ(lx_compressor_create_v1(kMinimal.data(), kMinimal.size()), 2u);
  EXPECT_EQ(lx_compressor_create_v1(kPrecision19.data(), kPrecision19.size()), 0u);
  EXPECT_EQ(lx_compressor_create_v1(kMinimal.data(), kMinimal.size() - 1), 0u);
  EXPECT_EQ(lx_compressor_create_v1(kMinimal.data(), kMinimal.size()), 3u);

  EXPECT_EQ(lx_compressor_free_v1(1), 1);
  EXPECT_EQ(lx_compressor_free_v1(1), 0);
  EXPECT_EQ(lx_compressor_free_v1(0), 0);
  EXPECT_EQ(lx_compressor_free_v1(4), 0);  // not issued yet
  EXPECT_EQ(lx_compressor_create_v1(kMinimal.data(), kMinimal.size()), 4u);
  EXPECT_EQ(lx_compressor_free_v1(4), 1);
}

}  // namespace
