#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

struct Crc16Case {
  const char* name;
  const char* text;
  std::uint16_t poly;
  std::uint16_t init;
  std::uint16_t want;
};

const Crc16Case kCrc16Cases[] = {
    {"IBM-3740", "123456789", 0x1021, 0xFFFF, 0x29B1},
    {"XMODEM", "123456789", 0x1021, 0x0000, 0x31C3},
    {"SPI-FUJITSU", "123456789", 0x1021, 0x1D0F, 0xE5CC},
    {"UMTS", "123456789", 0x8005, 0x0000, 0xFEE8},
    {"IBM-3740 abc", "abc", 0x1021, 0xFFFF, 0x514A},
};

TEST(Crc16, CatalogueCheckValues) {
  for (const auto& c : kCrc16Cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = std::strlen(c.text);
    EXPECT_EQ(lx_crc16_ccitt(bytes(c.text), n, c.poly, c.init), c.want);
    EXPECT_EQ(lx_crc16_ccitt_pub(bytes(c.text), n, c.poly, c.init), c.want);
  }
}

struct Crc8Case {
  const char* text;
  std::uint16_t poly;
  std::uint8_t init;
  std::uint8_t want;
};

TEST(Crc8, CatalogueCheckValuesAndTopTermIgnored) {
  const Crc8Case cases[] = {
      {"123456789", 0x07, 0x00, 0xF4},   {"abc", 0x07, 0x00, 0x5F},
      {"123456789", 0x107, 0x00, 0xF4},  {"abc", 0x107, 0x00, 0x5F},
      {"123456789", 0xFF07, 0x00, 0xF4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " poly " << c.poly);
    EXPECT_EQ(lx_crc8(bytes(c.text), std::strlen(c.text), c.poly, c.init), c.want);
  }
}

TEST(Crc8, OnlyLowEightBitsOfPolyTakePart) {
  std::mt19937_64 rng(0x5eed'c8c8);
  std::vector<std::uint8_t> data(97);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const auto low = static_cast<std::uint16_t>(rng() & 0xFF);
    const auto high = static_cast<std::uint16_t>(rng() & 0xFF00);
    const auto init = static_cast<std::uint8_t>(rng());
    const std::size_t len = rng() % data.size();
    ASSERT_EQ(lx_crc8(data.data(), len, low | high, init), lx_crc8(data.data(), len, low, init))
        << "round " << round << " poly " << (low | high);
  }
}

TEST(Crc, EmptyOrNullInputReturnsInit) {
  const std::uint8_t buf[] = {1, 2, 3};
  for (std::uint16_t init : {0x0000, 0x00FF, 0x1D0F, 0xFFFF, 0xA5C3}) {
    SCOPED_TRACE(init);
    EXPECT_EQ(lx_crc16_ccitt(buf, 0, 0x1021, init), init);
    EXPECT_EQ(lx_crc16_ccitt(nullptr, 0, 0x1021, init), init);
    EXPECT_EQ(lx_crc16_ccitt(nullptr, 12345, 0x1021, init), init);
    EXPECT_EQ(lx_crc16_ccitt_pub(nullptr, 3, 0x8005, init), init);
    const auto init8 = static_cast<std::uint8_t>(init);
    EXPECT_EQ(lx_crc8(buf, 0, 0x07, init8), init8);
    EXPECT_EQ(lx_crc8(nullptr, 0, 0x07, init8), init8);
    EXPECT_EQ(lx_crc8(nullptr, 12345, 0x07, init8), init8);
  }
}

// Feeding a message in two parts, the second starting from the first part's
// checksum, gives the checksum of the whole: there is no final step.
TEST(Crc, ChainsAcrossSplits) {
  const char* text = "123456789";
  const auto* p = bytes(text);
  for (std::size_t cut = 0; cut <= 9; ++cut) {
    SCOPED_TRACE(cut);
    const std::uint16_t head16 = lx_crc16_ccitt(p, cut, 0x1021, 0xFFFF);
    EXPECT_EQ(lx_crc16_ccitt(p + cut, 9 - cut, 0x1021, head16), 0x29B1);
    const std::uint8_t head8 = lx_crc8(p, cut, 0x07, 0x00);
    EXPECT_EQ(lx_crc8(p + cut, 9 - cut, 0x07, head8), 0xF4);
  }
}

TEST(Crc, AppendedChecksumLeavesZeroResidue) {
  std::mt19937_64 rng(0x5eed'0001);
  const std::uint16_t polys16[] = {0x1021, 0x8005, 0x3D65, 0x0001, 0xFFFF};
  const std::uint16_t inits16[] = {0x0000, 0xFFFF, 0x1D0F, 0x8000};
  for (std::uint16_t poly : polys16) {
    for (std::uint16_t init : inits16) {
      std::vector<std::uint8_t> msg(1 + rng() % 200);
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      const std::uint16_t crc = lx_crc16_ccitt(msg.data(), msg.size(), poly, init);
      msg.push_back(static_cast<std::uint8_t>(crc >> 8));
      msg.push_back(static_cast<std::uint8_t>(crc));
      EXPECT_EQ(lx_crc16_ccitt(msg.data(), msg.size(), poly, init), 0)
          << "poly " << poly << " init " << init;
    }
  }
  for (std::uint16_t poly : {0x07, 0x31, 0x9B, 0xFF, 0x01}) {
    for (std::uint8_t init : {0x00, 0xFF, 0x5A}) {
      std::vector<std::uint8_t> msg(1 + rng() % 200);
      for (auto& b : msg) b = static_cast<std::uint8_t>(rng());
      msg.push_back(lx_crc8(msg.data(), msg.size(), poly, init));
      EXPECT_EQ(lx_crc8(msg.data(), msg.size(), poly, init), 0)
          << "poly " << poly << " init " << int{init};
    }
  }
}

TEST(Crc16, PubNameGivesSameResults) {
  std::mt19937_64 rng(0x5eed'0002);
  std::vector<std::uint8_t> data(300);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (int round = 0; round < 500; ++round) {
    const std::size_t len = rng() % (data.size() + 1);
    const auto poly = static_cast<std::uint16_t>(rng());
    const auto init = static_cast<std::uint16_t>(rng());
    ASSERT_EQ(lx_crc16_ccitt_pub(data.data(), len, poly, init),
              lx_crc16_ccitt(data.data(), len, poly, init))
        << "round " << round;
  }
}

}  // namespace
