#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "wire/wire.h"

namespace {

std::string hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// Digest of `msg` fed in pieces whose sizes cycle through `chunks`
// (a single 0 means all at once).
std::string digest(const std::string& msg, const std::vector<std::size_t>& chunks) {
  lx::Sha256 s;
  lx::sha256_init(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(msg.data());
  std::size_t done = 0;
  for (std::size_t i = 0; done < msg.size(); ++i) {
    std::size_t n = chunks[i % chunks.size()];
    if (n == 0 || n > msg.size() - done) n = msg.size() - done;
    lx::sha256_update(s, p + done, n);
    done += n;
  }
  std::uint8_t out[lx::SHA256_LEN];
  lx::sha256_final(s, out);
  return hex(out, sizeof out);
}

// Prefix of a repeating 62-character pattern.
std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += lx::B62_ALPHABET[i % 62];
  return s;
}

struct Vector {
  const char* name;
  std::string msg;
  const char* want;
};

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> v = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
       "nopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      // Lengths around the padding boundaries: 55 is the longest message whose
      // length field still fits the same block, 56 is the shortest that
      // needs a second one.
      {"55 bytes", pattern(55), "5886e8a0141eca7afb5c3e2c0fa0e0f11a82a0c705877e28f9be51bd0dc161c0"},
      {"56 bytes", pattern(56), "f1523fc3c675ae278fab2e86dc03a43e5b1bb14c66575cc5f2b8d6ed811f1907"},
      {"63 bytes", pattern(63), "7df85152c97353fddef1319270bb07fb4f021ef23c15c1cf647d3cb4d5244a66"},
      {"64 bytes", pattern(64), "751e40d12d17aa2f3bc14a0dff77e199f277a640ac7197e8d37256717cd86cc0"},
      {"119 bytes", pattern(119),
       "6ec1487846e55bed14f5f0739fa491b9bc312937c915021ac8d0ff5ffcf28f86"},
      {"120 bytes", pattern(120),
       "d4d7def1c3cf6526b790834e2f5617f55b7258c047d3297ba36a6ecbdb7b8f10"},
      {"128 bytes", pattern(128),
       "3c6087b6fbbb52f66a2401d1c594d12e00ffa301492a00b7a32b81cb0b0022f2"},
  };
  return v;
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  const std::vector<std::vector<std::size_t>> feeds = {{0}, {1}, {3, 61}, {63, 1}, {64}, {65, 7}};
  for (const auto& v : vectors()) {
    for (const auto& feed : feeds) {
      SCOPED_TRACE(testing::Message() << v.name << ", first piece " << feed[0]);
      EXPECT_EQ(digest(v.msg, feed), v.want);
    }
  }
}

TEST(Sha256, OneMillionA) {
  const std::string msg(1000000, 'a');
  const char* want = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(digest(msg, {0}), want);
  EXPECT_EQ(digest(msg, {1, 127, 64, 3, 1000, 55, 9, 4096}), want);
}

TEST(Sha256, EmptyUpdatesChangeNothing) {
  lx::Sha256 s;
  lx::sha256_init(s);
  const auto* abc = reinterpret_cast<const std::uint8_t*>("abc");
  lx::sha256_update(s, abc, 0);
  lx::sha256_update(s, abc, 2);
  lx::sha256_update(s, abc + 2, 1);
  std::uint8_t out[lx::SHA256_LEN];
  lx::sha256_final(s, out);
  EXPECT_EQ(hex(out, sizeof out),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// With the hash itself pinned by the vectors above, the session key is the
// digest of the product's decimal text for any factors.
TEST(SessionKeyInternal, IsDigestOfDecimalProduct) {
  const std::uint64_t seed = 0x5eed'5e55;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 2000; ++i) {
    const int shift = static_cast<int>(rng() % 64);
    const std::uint64_t a = rng() >> shift;
    const std::uint64_t b = rng() >> (63 - shift);
    std::uint8_t key[lx::SHA256_LEN];
    lx::derive_session_key(a, b, key);
    ASSERT_EQ(hex(key, sizeof key), digest(std::to_string(a * b), {0}))
        << "seed " << seed << " a " << a << " b " << b;
  }
}

}  // namespace
