// Kept in an executable of its own: handle numbers are process-wide, so the
// absolute values hold only while nothing else has created a fusion state.
#include <gtest/gtest.h>

#include "lumbravexion_tessel.h"

namespace {

TEST(FusionStateFirstHandles, StartAtOneMillion) {
  EXPECT_EQ(lx_fusion_state_create_v1(), 1'000'000u);
  EXPECT_EQ(lx_fusion_state_create_v1(), 1'000'001u);
  EXPECT_EQ(lx_fusion_state_free_v1(1'000'000), 1);
  EXPECT_EQ(lx_fusion_state_free_v1(1'000'000), 0);
  EXPECT_EQ(lx_fusion_state_free_v1(0), 0);
  EXPECT_EQ(lx_fusion_state_create_v1(), 1'000'002u);
}

}  // namespace
