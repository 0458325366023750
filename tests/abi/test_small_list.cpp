// SmallList keeps its first N elements inline and the rest on the heap; a
// move must carry every element either way.
#include <gtest/gtest.h>

#include <cstddef>
#include <utility>
#include <vector>

#include "abi/small_list.h"

namespace {

constexpr std::size_t N = 4;
using List = lx::SmallList<int, N>;

List filled(std::size_t n) {
  List l;
  for (std::size_t i = 0; i < n; ++i) l.push_back(static_cast<int>(i * 7 + 1));
  return l;
}

std::vector<int> items(const List& l) { return {l.begin(), l.end()}; }

TEST(SmallList, MovesCarryInlineAndSpilledElements) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, N, N + 1, 3 * N}) {
    SCOPED_TRACE(n);
    const std::vector<int> want = items(filled(n));
    ASSERT_EQ(want.size(), n);

    List source = filled(n);
    List constructed(std::move(source));
    EXPECT_EQ(items(constructed), want);
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty

    // Into a list that held more, and one that had spilled.
    for (const std::size_t before : {std::size_t{N}, 2 * N}) {
      List target = filled(before);
      List from = filled(n);
      target = std::move(from);
      EXPECT_EQ(items(target), want);
      target.push_back(99);
      EXPECT_EQ(target.size(), n + 1);
      EXPECT_EQ(target[n], 99);
    }
  }
}

}  // namespace
