#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr char kFill = '#';  // a byte the encoder never writes

using Buffer = std::array<char, 32>;

Buffer filled() {
  Buffer b;
  b.fill(kFill);
  return b;
}

bool untouched(const Buffer& b) {
  for (char c : b) {
    if (c != kFill) return false;
  }
  return true;
}

struct EncodeCase {
  std::int64_t number;
  const char* text;
};

const EncodeCase kEncodeCases[] = {
    {0, "0"},
    {1, "1"},
    {9, "9"},
    {10, "a"},
    {35, "z"},
    {36, "A"},
    {61, "Z"},
    {62, "10"},
    {3843, "ZZ"},
    {3844, "100"},
    {-1, "-1"},
    {-62, "-10"},
    {1000000, "4c92"},
    {kMax, "aZl8N0y58M7"},
    {kMin, "-aZl8N0y58M8"},
    {kMin + 1, "-aZl8N0y58M7"},
};

// Each text needs exactly strlen + 1 bytes: that capacity succeeds and
// writes nothing past the NUL; one byte less fails and leaves the buffer as
// it was.
TEST(B62Encode, TextsAndExactCapacity) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.text);
    const std::size_t need = std::strlen(c.text) + 1;

    Buffer big = filled();
    ASSERT_EQ(lx_b62_encode_i64(c.number, big.data(), 13), 1);
    EXPECT_STREQ(big.data(), c.text);

    Buffer exact = filled();
    ASSERT_EQ(lx_b62_encode_i64(c.number, exact.data(), need), 1);
    EXPECT_STREQ(exact.data(), c.text);
    for (std::size_t i = need; i < exact.size(); ++i) EXPECT_EQ(exact[i], kFill) << "byte " << i;

    Buffer short_by_one = filled();
    EXPECT_EQ(lx_b62_encode_i64(c.number, short_by_one.data(), need - 1), 0);
    EXPECT_TRUE(untouched(short_by_one));
  }
}

TEST(B62Encode, RejectsMissingOrTinyBuffer) {
  for (std::int64_t n : {std::int64_t{0}, std::int64_t{5}, std::int64_t{-1}, kMin}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lx_b62_encode_i64(n, nullptr, 0), 0);
    EXPECT_EQ(lx_b62_encode_i64(n, nullptr, 64), 0);
    for (std::size_t cap : {0u, 1u}) {
      Buffer b = filled();
      EXPECT_EQ(lx_b62_encode_i64(n, b.data(), cap), 0) << "cap " << cap;
      EXPECT_TRUE(untouched(b)) << "cap " << cap;
    }
  }
}

struct DecodeCase {
  const char* text;
  std::int64_t value;
  bool ok;
};

const DecodeCase kDecodeCases[] = {
    {"0", 0, true},
    {"a", 10, true},
    {"A", 36, true},
    {"z", 35, true},
    {"Z", 61, true},
    {"10", 62, true},
    {"4c92", 1000000, true},
    {"007", 7, true},
    {"-0", 0, true},
    {"-000", 0, true},
    {"-10", -62, true},
    {"aZl8N0y58M7", kMax, true},
    {"-aZl8N0y58M8", kMin, true},
    {"aZl8N0y58M8", kMin, true},  // 2^63 wraps to the most negative value
    {"", 0, false},
    {"-", 0, false},
    {"--1", 0, false},
    {"1-2", 0, false},
    {"+5", 0, false},
    {" 5", 0, false},
    {"5 ", 0, false},
    {"1.5", 0, false},
    {"\x80", 0, false},
    {"1\xff", 0, false},
    // Neighbours of the three digit ranges.
    {"/", 0, false},
    {":", 0, false},
    {"@", 0, false},
    {"[", 0, false},
    {"`", 0, false},
    {"{", 0, false},
    {"-_", 0, false},
};

TEST(B62Decode, Table) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    std::int32_t flag = 7;
    EXPECT_EQ(lx_b62_decode_i64(c.text, &flag), c.value);
    EXPECT_EQ(flag, c.ok ? 1 : 0);
    EXPECT_EQ(lx_b62_decode_i64(c.text, nullptr), c.value);
  }
}

TEST(B62Decode, NullTextFails) {
  std::int32_t flag = 7;
  EXPECT_EQ(lx_b62_decode_i64(nullptr, &flag), 0);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(lx_b62_decode_i64(nullptr, nullptr), 0);
}

// Texts beyond the longest encoder output are accumulated modulo 2^64.
TEST(B62Decode, LongTextsWrap) {
  const char* alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string digits[] = {
      "100000000000",  // 62^11, larger than 2^64
      "ZZZZZZZZZZZZ", "zzzzzzzzzzzzzzzzzzzzzzzz", "1aZl8N0y58M8", "0000000000000000000000001",
  };
  for (const auto& d : digits) {
    SCOPED_TRACE(d);
    std::uint64_t acc = 0;
    for (char ch : d)
      acc = acc * 62 + static_cast<std::uint64_t>(std::strchr(alphabet, ch) - alphabet);
    std::int32_t flag = 0;
    EXPECT_EQ(lx_b62_decode_i64(d.c_str(), &flag), static_cast<std::int64_t>(acc));
    EXPECT_EQ(flag, 1);
    flag = 0;
    const std::string neg = "-" + d;
    EXPECT_EQ(lx_b62_decode_i64(neg.c_str(), &flag), static_cast<std::int64_t>(0 - acc));
    EXPECT_EQ(flag, 1);
  }
}

void expect_round_trip(std::int64_t v) {
  Buffer b = filled();
  ASSERT_EQ(lx_b62_encode_i64(v, b.data(), 13), 1) << v;
  const std::size_t len = std::strlen(b.data());
  const char* digits = b[0] == '-' ? b.data() + 1 : b.data();
  ASSERT_EQ(b[0] == '-', v < 0) << v;
  ASSERT_TRUE(digits[0] != '0' || v == 0) << "leading zero in " << b.data();
  ASSERT_LE(len, 12u) << v;

  std::int32_t flag = 0;
  ASSERT_EQ(lx_b62_decode_i64(b.data(), &flag), v) << b.data();
  ASSERT_EQ(flag, 1) << b.data();

  Buffer tight = filled();
  ASSERT_EQ(lx_b62_encode_i64(v, tight.data(), len), 0) << v;
  ASSERT_TRUE(untouched(tight)) << v;
}

TEST(B62RoundTrip, BoundaryValues) {
  std::vector<std::int64_t> values = {0, 1, -1, kMax, kMin, kMax - 1, kMin + 1};
  std::uint64_t p = 1;
  for (int k = 1; k <= 10; ++k) {
    p *= 62;
    const auto s = static_cast<std::int64_t>(p);
    for (std::int64_t v : {s - 1, s, s + 1}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (std::int64_t v : values) expect_round_trip(v);
}

TEST(B62RoundTrip, RandomValuesOfEveryWidth) {
  const std::uint64_t seed = 0x5eed'b620;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 200000; ++i) {
    const int width = static_cast<int>(rng() % 64) + 1;
    std::uint64_t bits = width == 64 ? rng() : rng() & ((std::uint64_t{1} << width) - 1);
    if (rng() & 1) bits = 0 - bits;
    SCOPED_TRACE(testing::Message() << "seed " << seed << " iteration " << i);
    expect_round_trip(static_cast<std::int64_t>(bits));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
