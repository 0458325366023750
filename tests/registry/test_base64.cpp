// Standard padded base64, the form of the values in registry files.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "wire/base64.h"

namespace {

using namespace std::string_literals;

TEST(Base64, KnownEncodings) {
  struct Case {
    std::string data;
    std::string text;
  };
  // The s suffix keeps NUL bytes in the data, where a plain literal would end at the first one.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"a.u", "YS51"},
      {"12", "MTI="},
      {"\xfb\xff", "+/8="},
      {"\xff\xff\xff", "////"},
      {"\x00"s, "AA=="},
      {"\x00\x01\x02\x03\x04\x05"s, "AAECAwQF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string enc;
    lx::b64_encode(c.data, enc);
    EXPECT_EQ(enc, c.text);
    std::string dec;
    ASSERT_TRUE(lx::b64_decode(c.text, dec));
    EXPECT_EQ(dec, c.data);
  }
}

TEST(Base64, RoundTripEveryLength) {
  std::mt19937 rng(0x64);
  // Successive lengths run through all three padding cases: none, two signs, one sign.
  for (std::size_t len = 0; len <= 70; ++len) {
    for (int round = 0; round < 20; ++round) {
      std::string data(len, '\0');
      for (auto& b : data) b = static_cast<char>(rng());
      std::string text;
      lx::b64_encode(data, text);
      // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
      ASSERT_EQ(text.size(), (len + 2) / 3 * 4) << len;
      std::string back;
      ASSERT_TRUE(lx::b64_decode(text, back)) << text;
      ASSERT_EQ(back, data) << text;
    }
  }
}

TEST(Base64, DecodeRejects) {
  // In "Zh==" the digit h is 33, binary 100001. One byte needs only its top two bits, so the low
  // four must be zero, as they are in g (32).
  const std::string_view bad[] = {
      // padding missing, short or in excess
      "Zg", "Zg=", "Zm8", "Zg===", "Zm8==", "Zm9v=", "Zm9v====", "Zg==Zg==",
      // padding where digits belong
      "=", "==", "====", "Z===", "Zm=v", "=Zm9", "Zm9v=Zg=",
      // unused bits not zero
      "Zh==", "Zm9=", "AB==", "AAB=",
      // white space anywhere
      " Zm9v", "Zm9v ", "Zm 9v", "Zm9v\n", "Zm9v\r\n", "\tZm9v", "Zg==\n",
      // URL-safe alphabet and other bytes
      "-_8=", "Zm9-", "Zm9_", "Zm.v", "Zm*v", "Zm9\xc3\xa4", std::string_view("Zm\0v", 4),
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Text such as "Zg==Zg==" starts with a valid group, so this also shows that nothing decoded
    // before the error reaches the output.
    std::string out = "kept";
    EXPECT_FALSE(lx::b64_decode(text, out));
    EXPECT_EQ(out, "kept");
  }
}

TEST(Base64, DecodeAppendsToWhatIsThere) {
  std::string out = "x";
  ASSERT_TRUE(lx::b64_decode("Zm9v", out));
  EXPECT_EQ(out, "xfoo");
  // Empty text is valid and adds nothing, so success can't be told from the output having grown.
  ASSERT_TRUE(lx::b64_decode("", out));
  EXPECT_EQ(out, "xfoo");
}

}  // namespace
