/*
 * Loads two shared libraries side by side, resolves the same four functions from each by name, and
 * checks that both give equal results. The suite loads each library once, and the per-test setup
 * stops a test unless every pointer was found, so the test bodies call through them unchecked. One
 * test pins fixed values, and the others feed both libraries the same seeded pseudo-random input
 * and compare the output. The handles stay open until the process ends.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Crc8Fn = std::uint8_t (*)(const std::uint8_t*, std::size_t, std::uint16_t, std::uint8_t);
using Crc16Fn = std::uint16_t (*)(const std::uint8_t*, std::size_t, std::uint16_t, std::uint16_t);
using XorFn = void (*)(const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t,
                       std::uint32_t, std::uint8_t*);
using KeyFn = void (*)(std::uint64_t, std::uint64_t, std::uint8_t*);

struct Api {
  void* handle = nullptr;
  Crc8Fn crc8 = nullptr;
  Crc16Fn crc16 = nullptr;
  XorFn xor_payload = nullptr;
  KeyFn session_key = nullptr;
};

// A missing symbol comes back as null and is reported later by SetUp. The cast checks nothing, so
// the aliases above must match the exported signatures.
template <typename Fn>
Fn resolve(void* handle, const char* name) {
  return reinterpret_cast<Fn>(dlsym(handle, name));
}

Api load(const char* path) {
  Api api;
  // RTLD_LOCAL keeps one library's symbols from serving the other, as both export the same names.
  // RTLD_NOW makes an unresolved symbol fail here and not at a later call.
  api.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (api.handle == nullptr) {
    // ADD_FAILURE works in a function that returns a value, where ASSERT_* would not compile. The
    // null pointers returned then stop each test in SetUp.
    ADD_FAILURE() << "dlopen " << path << ": " << dlerror();
    return api;
  }
  api.crc8 = resolve<Crc8Fn>(api.handle, "lx_crc8");
  api.crc16 = resolve<Crc16Fn>(api.handle, "lx_crc16_ccitt");
  api.xor_payload = resolve<XorFn>(api.handle, "lx_xor_payload");
  api.session_key = resolve<KeyFn>(api.handle, "lx_derive_session_key");
  return api;
}

class SameResults : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    tessel_ = load(LX_TESSEL_SO);
    kestrane_ = load(LX_KESTRANE_SO);
  }

  void SetUp() override {
    for (const Api* api : {&tessel_, &kestrane_}) {
      ASSERT_NE(api->handle, nullptr);
      ASSERT_NE(api->crc8, nullptr);
      ASSERT_NE(api->crc16, nullptr);
      ASSERT_NE(api->xor_payload, nullptr);
      ASSERT_NE(api->session_key, nullptr);
    }
  }

  static std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }

  // Each random test adds its own offset (0, 1, 2) to get a separate stream, and prints the seed
  // so that a failure can be repeated.
  static constexpr std::uint64_t kSeed = 0x5eed'4e57;
  static Api tessel_;
  static Api kestrane_;
};

Api SameResults::tessel_;
Api SameResults::kestrane_;

TEST_F(SameResults, KestraneExportsOnlyTheSharedFour) {
  // dlsym on a handle also searches the library's dependencies, so null means that none of those
  // exports the name either.
  EXPECT_EQ(dlsym(kestrane_.handle, "lx_crc16_ccitt_pub"), nullptr);
  for (const char* name : {"lx_b62_encode_i64", "lx_b62_decode_i64", "lx_cmd_is_data",
                           "lx_tessel_version", "lx_fusion_run_json_v1"}) {
    EXPECT_EQ(dlsym(kestrane_.handle, name), nullptr) << name;
  }
  // In the core library the second name is the same entry point.
  EXPECT_EQ(dlsym(tessel_.handle, "lx_crc16_ccitt_pub"), reinterpret_cast<void*>(tessel_.crc16));
}

// A few catalogue values so that the comparison below cannot pass on two
// libraries that are wrong the same way.
TEST_F(SameResults, KestraneCatalogueValues) {
  const auto* check = reinterpret_cast<const std::uint8_t*>("123456789");
  EXPECT_EQ(kestrane_.crc8(check, 9, 0x07, 0x00), 0xF4);
  // Only the low eight bits of the polynomial count for the 8-bit sum: 0x107 gives the same result
  // as 0x07.
  EXPECT_EQ(kestrane_.crc8(check, 9, 0x107, 0x00), 0xF4);
  EXPECT_EQ(kestrane_.crc16(check, 9, 0x1021, 0xFFFF), 0x29B1);
  EXPECT_EQ(kestrane_.crc16(check, 9, 0x8005, 0x0000), 0xFEE8);

  // SHA-256 of "6".
  const std::array<std::uint8_t, 32> six = {0xe7, 0xf6, 0xc0, 0x11, 0x77, 0x6e, 0x8d, 0xb7,
                                            0xcd, 0x33, 0x0b, 0x54, 0x17, 0x4f, 0xd7, 0x6f,
                                            0x7d, 0x02, 0x16, 0xb6, 0x12, 0x38, 0x7a, 0x5f,
                                            0xfc, 0xfb, 0x81, 0xe6, 0xf0, 0x91, 0x96, 0x83};
  std::array<std::uint8_t, 32> key{};
  kestrane_.session_key(2, 3, key.data());
  EXPECT_EQ(key, six);

  const std::uint8_t key3[] = {1, 2, 3};
  std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  const std::uint8_t zeros[4] = {};
  // A payload of zeros shows the bare key stream. The expected bytes equal key3[(i + 1) % 3] ^ 1:
  // 2^1=3, 3^1=2, 1^1=0, then 2^1=3 again.
  kestrane_.xor_payload(zeros, 4, key3, 3, 1, out);
  EXPECT_EQ(std::memcmp(out, "\x03\x02\x00\x03", 4), 0);
}

TEST_F(SameResults, Checksums) {
  std::mt19937_64 rng(kSeed);
  const auto data = random_bytes(rng, 4096 + 8);
  for (int i = 0; i < 20000; ++i) {
    // Starts of 0 to 7 vary the alignment. The 8 extra bytes in the data keep the longest read, 7
    // + 4096, inside it.
    const std::size_t start = rng() % 8;
    const std::size_t len = i % 100 == 0 ? 4096 : rng() % 300;
    const auto poly = static_cast<std::uint16_t>(rng());
    const auto init = static_cast<std::uint16_t>(rng());
    // Iterations 1, 51, 101 and so on pass null with a length that is usually not zero: both
    // libraries must return the same value for it.
    const std::uint8_t* p = i % 50 == 1 ? nullptr : data.data() + start;
    ASSERT_EQ(kestrane_.crc8(p, len, poly, static_cast<std::uint8_t>(init)),
              tessel_.crc8(p, len, poly, static_cast<std::uint8_t>(init)))
        << "seed " << kSeed << " iteration " << i;
    ASSERT_EQ(kestrane_.crc16(p, len, poly, init), tessel_.crc16(p, len, poly, init))
        << "seed " << kSeed << " iteration " << i;
  }
}

TEST_F(SameResults, XorPayload) {
  std::mt19937_64 rng(kSeed + 1);
  for (int i = 0; i < 5000; ++i) {
    const std::size_t len = rng() % 400;
    const std::size_t key_len = i % 7 == 0 ? 0 : 1 + rng() % 70;
    const auto in = random_bytes(rng, len);
    const auto key = random_bytes(rng, key_len);
    const auto offset = static_cast<std::uint32_t>(rng());
    // An empty key is passed as null on odd iterations and as an empty vector's pointer on even
    // ones.
    const std::uint8_t* key_ptr = key_len == 0 && i % 2 ? nullptr : key.data();
    // One spare byte past `len` shows a write beyond the payload.
    std::vector<std::uint8_t> a(len + 1, 0xEE);
    std::vector<std::uint8_t> b(len + 1, 0xEE);
    kestrane_.xor_payload(in.data(), len, key_ptr, key_len, offset, a.data());
    tessel_.xor_payload(in.data(), len, key_ptr, key_len, offset, b.data());
    ASSERT_EQ(a, b) << "seed " << kSeed + 1 << " iteration " << i << " len " << len << " key_len "
                    << key_len << " offset " << offset;
  }
}

TEST_F(SameResults, SessionKeys) {
  std::mt19937_64 rng(kSeed + 2);
  // The products cover 0, 1, UINT64_MAX, 2^64 (the first that needs more than 64 bits), 10^19 and
  // the largest possible one.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> factors = {
      {0, 0},
      {1, 1},
      {0, UINT64_MAX},
      {1, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX},
      {std::uint64_t{1} << 32, std::uint64_t{1} << 32},
      {10, 1000000000000000000},
  };
  for (int i = 0; i < 3000; ++i) {
    // The two shifts add up to 63, so the products reach at most 65 bits: a shift of 10 leaves 54
    // and 11 bits.
    const int shift = static_cast<int>(rng() % 64);
    factors.emplace_back(rng() >> shift, rng() >> (63 - shift));
  }
  for (const auto& [fa, fb] : factors) {
    // The key is 32 bytes long, and the 33rd byte shows a write past it.
    std::array<std::uint8_t, 33> a;
    std::array<std::uint8_t, 33> b;
    a.fill(0xEE);
    b.fill(0xEE);
    kestrane_.session_key(fa, fb, a.data());
    tessel_.session_key(fa, fb, b.data());
    ASSERT_EQ(a, b) << "factors " << fa << ", " << fb;
  }
}

}  // namespace
