#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes reference_xor(const Bytes& in, const Bytes& key, std::uint32_t offset) {
  const std::uint32_t s = offset % 32;
  Bytes out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ s ^ key[(s + i) % key.size()]);
  }
  return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

TEST(XorPayload, WorkedExample) {
  const std::uint8_t key[] = {0x01, 0x02, 0x03};
  const std::uint8_t in[4] = {};
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  lx_xor_payload(in, 4, key, 3, 1, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{0x03, 0x02, 0x00, 0x03}));
}

TEST(XorPayload, OnlyLowFiveBitsOfOffsetCount) {
  std::mt19937_64 rng(0x5eed'0a01);
  const Bytes in = random_bytes(rng, 100);
  const Bytes key = random_bytes(rng, 7);
  for (std::uint32_t offset : {0u, 1u, 5u, 31u}) {
    Bytes want(in.size());
    lx_xor_payload(in.data(), in.size(), key.data(), key.size(), offset, want.data());
    for (std::uint32_t high : {32u, 64u, 0x100u, 0x8000'0000u, 0xFFFF'FFE0u}) {
      Bytes got(in.size());
      lx_xor_payload(in.data(), in.size(), key.data(), key.size(), offset | high, got.data());
      EXPECT_EQ(got, want) << "offset " << (offset | high);
    }
  }
}

TEST(XorPayload, ZeroKeyAtOffsetZeroCopies) {
  const Bytes in = {0x00, 0x7F, 0x80, 0xFF, 0x11};
  const std::uint8_t key = 0x00;
  Bytes out(in.size(), 0xEE);
  lx_xor_payload(in.data(), in.size(), &key, 1, 0, out.data());
  EXPECT_EQ(out, in);
}

TEST(XorPayload, MissingKeyCopiesEvenAtNonzeroOffset) {
  const Bytes in = {0x00, 0x7F, 0x80, 0xFF, 0x11};
  const std::uint8_t key[] = {0x55};
  {
    Bytes out(in.size(), 0xEE);
    lx_xor_payload(in.data(), in.size(), nullptr, 3, 9, out.data());
    EXPECT_EQ(out, in);
  }
  {
    Bytes out(in.size(), 0xEE);
    lx_xor_payload(in.data(), in.size(), key, 0, 9, out.data());
    EXPECT_EQ(out, in);
  }
}

TEST(XorPayload, NothingToDoLeavesOutputUntouched) {
  const std::uint8_t in[] = {1, 2, 3};
  const std::uint8_t key[] = {9, 8};
  std::uint8_t out[3] = {0xEE, 0xEE, 0xEE};
  lx_xor_payload(in, 0, key, 2, 1, out);
  lx_xor_payload(nullptr, 3, key, 2, 1, out);
  lx_xor_payload(nullptr, 3, nullptr, 0, 1, out);
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xEE, 0xEE, 0xEE}));
  lx_xor_payload(in, 3, key, 2, 1, nullptr);  // must not crash
  lx_xor_payload(in, 3, nullptr, 0, 1, nullptr);
}

TEST(XorPayload, WritesExactlyLenBytes) {
  const Bytes in = {1, 2, 3, 4};
  const std::uint8_t key[] = {0xA0, 0xB0};
  Bytes out(in.size() + 4, 0xEE);
  lx_xor_payload(in.data(), in.size(), key, 2, 3, out.data());
  EXPECT_EQ(Bytes(out.begin() + 4, out.end()), Bytes(4, 0xEE));
}

// Random inputs against the defining formula, including keys longer than
// the input, one-byte keys and keys of 32 and 33 bytes (where the offset
// wraps exactly or just short of the key).
TEST(XorPayload, MatchesFormulaAndIsItsOwnInverse) {
  const std::uint64_t seed = 0x5eed'0a02;
  std::mt19937_64 rng(seed);
  const std::size_t key_lens[] = {1, 2, 3, 7, 31, 32, 33, 64, 1000};
  for (int round = 0; round < 400; ++round) {
    const std::size_t key_len = key_lens[round % std::size(key_lens)];
    const std::size_t len = round % 5 == 0 ? 5000 + rng() % 100 : 1 + rng() % 200;
    const auto offset = static_cast<std::uint32_t>(rng());
    const Bytes in = random_bytes(rng, len);
    const Bytes key = random_bytes(rng, key_len);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " round " << round << " len " << len
                                    << " key_len " << key_len << " offset " << offset);

    Bytes out(len);
    lx_xor_payload(in.data(), len, key.data(), key_len, offset, out.data());
    ASSERT_EQ(out, reference_xor(in, key, offset));

    Bytes back(len);
    lx_xor_payload(out.data(), len, key.data(), key_len, offset, back.data());
    ASSERT_EQ(back, in);

    Bytes inplace = in;
    lx_xor_payload(inplace.data(), len, key.data(), key_len, offset, inplace.data());
    ASSERT_EQ(inplace, out);
  }
}

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

struct KeyCase {
  std::uint64_t a;
  std::uint64_t b;
  const char* product_text;  // what gets hashed
  const char* sha256_hex;
};

const KeyCase kKeyCases[] = {
    {2, 3, "6", "e7f6c011776e8db7cd330b54174fd76f7d0216b612387a5ffcfb81e6f0919683"},
    {5, 2, "10", "4a44dc15364204a80fe80e9039455cc1608281820fe2b24f1e5233ade6af1dd5"},
    {0, 0, "0", "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9"},
    {0, 123456789, "0", "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9"},
    {0, UINT64_MAX, "0", "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9"},
    {std::uint64_t{1} << 32, std::uint64_t{1} << 32, "0",
     "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9"},
    {1, UINT64_MAX, "18446744073709551615",
     "2cdb26265b4dc65e3b44d694f121fd6de99b9e4b8ae7f08d84bfa9537635ae43"},
    {std::uint64_t{1} << 32, 0xFFFF'FFFFu, "18446744069414584320",
     "d3363639058dcc5341e87dddd3962c476595291a2d335d1a04828d13844de50b"},
    {(std::uint64_t{1} << 63) + 1, 3, "9223372036854775811",
     "fa3b86ac870cc7e73353bdf92b695603fb838c05de4ff1739a692914f36a2e85"},
};

TEST(SessionKey, DigestOfDecimalProduct) {
  for (const auto& c : kKeyCases) {
    SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " -> " << c.product_text);
    std::array<std::uint8_t, 40> out;
    out.fill(0xEE);
    lx_derive_session_key(c.a, c.b, out.data());
    EXPECT_EQ(hex(out.data(), 32), c.sha256_hex);
    EXPECT_EQ(hex(out.data() + 32, 8), "eeeeeeeeeeeeeeee") << "wrote past 32 bytes";

    std::array<std::uint8_t, 32> swapped{};
    lx_derive_session_key(c.b, c.a, swapped.data());
    EXPECT_EQ(hex(swapped.data(), 32), c.sha256_hex);
  }
}

TEST(SessionKey, NullOutIsIgnored) {
  lx_derive_session_key(2, 3, nullptr);
  lx_derive_session_key(0, 0, nullptr);
}

}  // namespace
