#include "abi/text.h"
#include "abi/common_ends.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

std::string written(std::uint64_t v) {
  char buf[lx::MAX_DECIMAL_LEN];
  return std::string(buf, lx::write_decimal(buf, v));
}

std::string reference(std::uint64_t v) {
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Every digit count, and both sides of each place where the writer splits
// the number into groups of eight digits.
TEST(WriteDecimal, MatchesToCharsAtEveryLength) {
  std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint64_t>::max(),
                                       12345678901234567890u, 1'700'000'000'123u};
  for (std::uint64_t p = 1; p <= 10'000'000'000'000'000'000u; p *= 10) {
    values.insert(values.end(), {p - 1, p, p + 1, 2 * p - 1, 9 * p});
    if (p > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  for (const std::uint64_t v : values) EXPECT_EQ(written(v), reference(v)) << v;
}

// Digits are computed several at a time; spread values catch one digit
// leaking into its neighbour.
TEST(WriteDecimal, MatchesToCharsOnSpreadValues) {
  std::uint64_t v = 0x9E37'79B9'7F4A'7C15;
  for (int i = 0; i < 20000; ++i) {
    v = v * 6364136223846793005u + 1442695040888963407u;
    const std::uint64_t x = v >> (i % 64);
    ASSERT_EQ(written(x), reference(x)) << x;
  }
}

TEST(AppendDecimal, PadsToWidthAndKeepsWhatWasThere) {
  std::string out = "x";
  lx::append_decimal(out, 42, 5);
  lx::append_decimal(out, 123456, 3);
  EXPECT_EQ(out, "x00042123456");
}

}  // namespace

// The shared ends of two texts, with the first difference at every place
// of a word and of the bytes after the last whole word.
TEST(CommonEnds, FindTheFirstDifferenceFromEitherEnd) {
  for (std::size_t len = 0; len <= 20; ++len) {
    const std::string a(len, 'x');
    EXPECT_EQ(lx::common_prefix(a, a), len);
    EXPECT_EQ(lx::common_suffix(a, a, len), len);
    EXPECT_EQ(lx::common_prefix(a, a + "y"), len);
    EXPECT_EQ(lx::common_suffix(a, "y" + a, len), len);
    for (std::size_t at = 0; at < len; ++at) {
      std::string b = a;
      b[at] = 'y';
      EXPECT_EQ(lx::common_prefix(a, b), at) << len << " " << at;
      EXPECT_EQ(lx::common_suffix(a, b, len), len - 1 - at) << len << " " << at;
      EXPECT_EQ(lx::common_suffix(a, b, at / 2), std::min(at / 2, len - 1 - at)) << len;
    }
  }
}
