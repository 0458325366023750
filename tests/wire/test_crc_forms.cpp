#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "wire/wire.h"

namespace {

// The table-driven checksums must agree with the bitwise shift register for
// every polynomial and initial value; lengths straddle 8-byte strides and
// start pointers are deliberately misaligned.
class CrcForms : public testing::Test {
 protected:
  static constexpr std::uint64_t kSeed = 0x5eed'c7c7'0001;

  void SetUp() override {
    data_.resize(70 * 1024 + 16);
    for (auto& b : data_) b = static_cast<std::uint8_t>(rng_());
  }

  std::uint16_t random16() { return static_cast<std::uint16_t>(rng_()); }

  void check(std::size_t start, std::size_t len, std::uint16_t poly, std::uint16_t init) {
    const std::uint8_t* p = data_.data() + start;
    const auto poly8 = static_cast<std::uint8_t>(poly);
    const auto init8 = static_cast<std::uint8_t>(init);
    ASSERT_EQ(lx::crc16(p, len, poly, init), lx::crc16_bitwise(p, len, poly, init))
        << "seed " << kSeed << " start " << start << " len " << len << " poly " << poly << " init "
        << init;
    ASSERT_EQ(lx::crc8(p, len, poly8, init8), lx::crc8_bitwise(p, len, poly8, init8))
        << "seed " << kSeed << " start " << start << " len " << len << " poly " << int{poly8}
        << " init " << int{init8};
  }

  std::mt19937_64 rng_{kSeed};
  std::vector<std::uint8_t> data_;
};

// The packet checksums' polynomials (CRC-16 0x1021, CRC-8 0x07) have
// tables of their own.
TEST_F(CrcForms, PacketPolynomialsAtEveryShortLength) {
  for (const std::uint16_t init : {std::uint16_t{0xFFFF}, std::uint16_t{0}, random16()}) {
    const auto init8 = static_cast<std::uint8_t>(init);
    for (std::size_t len = 0; len <= 64; ++len) {
      for (std::size_t start = 0; start < 8; ++start) {
        const std::uint8_t* p = data_.data() + start;
        ASSERT_EQ(lx::crc16(p, len, 0x1021, init), lx::crc16_bitwise(p, len, 0x1021, init))
            << "start " << start << " len " << len << " init " << init;
        ASSERT_EQ(lx::crc8(p, len, 0x07, init8), lx::crc8_bitwise(p, len, 0x07, init8))
            << "start " << start << " len " << len << " init " << int{init8};
      }
    }
  }
}

// A handful of polynomials, each over every short length at every alignment.
TEST_F(CrcForms, EveryShortLengthAtEveryAlignment) {
  for (int round = 0; round < 4; ++round) {
    const std::uint16_t poly = random16();
    for (std::size_t len = 0; len <= 300; ++len) {
      for (std::size_t start = 0; start < 8; ++start) {
        check(start, len, poly, random16());
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Many different polynomials on long inputs, with every tail length.
TEST_F(CrcForms, LongInputsWithManyPolynomials) {
  for (std::size_t tail = 0; tail < 16; ++tail) {
    check(tail % 8, 2048 + tail, random16(), random16());
    check((tail + 3) % 8, 4096 + 61 + tail, random16(), random16());
    if (HasFatalFailure()) return;
  }
  for (int round = 0; round < 6; ++round) {
    const std::size_t start = rng_() % 8;
    const std::size_t len = 64 * 1024 + rng_() % (6 * 1024);
    check(start, len, random16(), random16());
    if (HasFatalFailure()) return;
  }
}

TEST_F(CrcForms, NotablePolynomialsAndInits) {
  const std::uint16_t polys[] = {0x0000, 0x0001, 0x0007, 0x0031, 0x0080, 0x00FF,
                                 0x1021, 0x8005, 0x8000, 0x3D65, 0xFFFF};
  const std::uint16_t inits[] = {0x0000, 0x00FF, 0xFFFF, 0x1D0F, 0x8000, 0x0001};
  for (std::uint16_t poly : polys) {
    for (std::uint16_t init : inits) {
      for (std::size_t len : {1u, 7u, 8u, 9u, 31u, 32u, 33u, 64u, 257u, 2051u, 4096u}) {
        check(3, len, poly, init);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_F(CrcForms, NullDataGivesInit) {
  EXPECT_EQ(lx::crc16(nullptr, 10, 0x1021, 0xBEEF), 0xBEEF);
  EXPECT_EQ(lx::crc16_bitwise(nullptr, 10, 0x1021, 0xBEEF), 0xBEEF);
  EXPECT_EQ(lx::crc8(nullptr, 10, 0x07, 0xA5), 0xA5);
  EXPECT_EQ(lx::crc8_bitwise(nullptr, 10, 0x07, 0xA5), 0xA5);
  EXPECT_EQ(lx::crc16(nullptr, 100000, 0x1021, 0xBEEF), 0xBEEF);
  EXPECT_EQ(lx::crc8(nullptr, 100000, 0x07, 0xA5), 0xA5);
}

// Threads meeting the same new polynomials at once must all see correct
// results, whichever of them prepares the polynomial's tables.
TEST_F(CrcForms, ConcurrentFirstUseOfPolynomials) {
  std::vector<std::uint16_t> polys(24);
  for (auto& p : polys) p = random16();
  constexpr int kThreads = 8;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 20; ++rep) {
        for (std::uint16_t poly : polys) {
          const std::size_t len = 40 + static_cast<std::size_t>(rep * 97 + t) % 3000;
          const std::uint8_t* p = data_.data() + t;
          if (lx::crc16(p, len, poly, 0xFFFF) != lx::crc16_bitwise(p, len, poly, 0xFFFF)) {
            ++mismatches[t];
          }
          const auto poly8 = static_cast<std::uint8_t>(poly);
          if (lx::crc8(p, len, poly8, 0) != lx::crc8_bitwise(p, len, poly8, 0)) ++mismatches[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
