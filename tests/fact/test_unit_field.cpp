/*
 * Fixes the exact text that append_unit writes for a unit, and checks the number parsing functions
 * on their own. The unit tests feed tables of strings through a small hand-built compressor, so
 * the expected fields depend on its codes and on its scale of 10000. Numbers in the fields are in
 * base 62 with digits 0-9, a-z, A-Z: 1000 is g8, since 16 * 62 + 8 = 1000.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "fact/fact.h"
#include "fact/fact_internal.h"

namespace {

using lx::FactCompressor;

FactCompressor unit_compressor() {
  FactCompressor c;
  // Keys are lower case because names are folded before the lookup. The 66 and 100 byte keys lie
  // on either side of the 68 byte cut that applies to a name after a number. "ometer" is what
  // remains of "nanometer" once "nan" is read as a number.
  c.unit_codes = {{"m", "<m>"},
                  {"s", "<s>"},
                  {"km", "<km>"},
                  {"ometer", "<om>"},
                  {"unknown", "<unk>"},
                  {"celsius", "C"},
                  {std::string(68, 'x'), "<x68>"},
                  {std::string(66, 'y'), "<y66>"},
                  {std::string(100, 'w'), "<w100>"}};
  // A value that is not whole is multiplied by this: 0.5 becomes 5000, written 1iE.
  c.scale = 10000;
  return c;
}

std::string unit_field(const FactCompressor& c, std::string_view unit) {
  std::string out;
  lx::fact_detail::append_unit(out, c, unit);
  return out;
}

struct UnitCase {
  std::string unit;
  std::string field;
};

// Without a leading number, each piece between slashes is trimmed, split from its trailing digits
// and looked up. The test for "no unit" comes before the trimming, so " unknown" gets the code of
// the word, and blanks alone give an empty field rather than Z.
TEST(UnitField, NamesSlashesAndSpaces) {
  const UnitCase cases[] = {
      {"", "Z"},
      {"unknown", "Z"},
      {"Unknown", "<unk>"},  // only the exact lower-case word means "no unit"
      {"UNKNOWN", "<unk>"},
      {" unknown", "<unk>"},
      {"Celsius", "C"},
      {"furlong", "furlong"},
      {"Furlong", "Furlong"},  // a miss keeps the original case
      {"m2", "<m>2"},
      {"m/s", "<m>/<s>"},
      {"m/s2", "<m>/<s>2"},
      {"m//s", "<m>//<s>"},
      {"/", "/"},
      {"m/", "<m>/"},
      {" m / s ", "<m>/<s>"},
      {"\t m\n", "<m>"},
      {"\xC2\xA0m\xE3\x80\x80", "<m>"},        // U+00A0 and U+3000
      {"\xE2\x80\x83m/\xC2\x85s", "<m>/<s>"},  // U+2003, U+0085
      {"   ", ""},
      {"25", "25"},                       // all digits: code of "" (none) and the digits
      {"-5", "-5"},                       // "-" is no number
      {std::string(100, 'W'), "<w100>"},  // long key, folded and looked up whole
      {std::string(100, 'z'), std::string(100, 'z')},  // no prefix, no cut
  };
  const FactCompressor c = unit_compressor();
  for (const UnitCase& k : cases) {
    EXPECT_EQ(unit_field(c, k.unit), k.field) << '"' << k.unit << '"';
  }
}

// A whole value of 10 or more takes the largest prefix that divides it evenly, and the prefix
// joins the name before the lookup. 1500m is 150 dam, and 150 = 2 * 62 + 26 gives 2q. 15m has no
// such prefix and stays f. A prefixed name without a code, such as dakm, is written out as it is.
TEST(UnitField, NumericPrefixes) {
  const UnitCase cases[] = {
      {"1000m", "1,<km>"},
      {"1e3m", "1,<km>"},
      {"1e3x", "1,kx"},
      {"1e3", "1,e3"},  // trailing digits are the exponent: base "1e"
      {"1.5e3m", "2q,dam"},
      {"1500m", "2q,dam"},  // 1500/1000 not whole, 1500/10 is
      {"1000000m", "1,Mm"},
      {"2e6m", "2,Mm"},
      {"5000000000m", "5,Gm"},
      {"1000000000000m", "g8,Gm"},  // 1000 G
      {"1234567m", "5ban,<m>"},
      {"20km", "2,dakm"},
      {"10m", "1,dam"},
      {"100ms", "a,dams"},
      {"15m", "f,<m>"},
      {"9m", "9,<m>"},
      {"5m2", "5,<m>2"},
      {"0m", "0,<m>"},
      {"+5m", "5,<m>"},
      {"-2m", "-2,<m>"},
      {"-2000m", "-wg,<m>"},  // negative: no prefix
      {".5m", "1iE,<m>"},     // below 1: scaled
      {"0.5m", "1iE,<m>"},
      {"1e-3m", "a,<m>"},
      {"5.m", "5,<m>"},
      {"3.0000000000001m", "3,<m>"},       // within 1e-12 of 3
      {"2.9999999999999996m", "7NS,<m>"},  // further off: scaled
      {"1e400m", "0,<m>"},                 // infinite
      {"infm", "0,<m>"},
      {"nanometer", "0,<om>"},
      {"2.5", "25"},  // the number 2, then the exponent 5
      {"1.5", "15"},
      {"0.5", "05"},
      {"inf", "0"},
      {"5" + std::string(70, 'x'), "5,<x68>"},  // name cut to 68 bytes
      {"5" + std::string(66, 'Y'), "5,<y66>"},
      {"1000" + std::string(70, 'q'), "1,k" + std::string(67, 'q')},  // cut after the prefix
      {"1000m/20s2", "1,<km>/2,das2"},
  };
  const FactCompressor c = unit_compressor();
  for (const UnitCase& k : cases) {
    EXPECT_EQ(unit_field(c, k.unit), k.field) << '"' << k.unit << '"';
  }
}

// An empty key gives bare digits a code: "25" has an empty name and the exponent 25, hence E25.
TEST(UnitField, EmptyKeyCodesBareNumbers) {
  FactCompressor c;
  c.unit_codes = {{"", "E"}};
  c.scale = 10000;
  EXPECT_EQ(unit_field(c, "25"), "E25");
  EXPECT_EQ(unit_field(c, "/"), "/");  // empty pieces write nothing at all
  EXPECT_EQ(unit_field(c, " "), "");
}

// The length covers the longest start that reads as a number, 0 if there is none. An exponent
// without digits is left out, so "1e+" gives 1, and "infinit" falls back to "inf".
TEST(NumberPrefix, Length) {
  struct Case {
    std::string_view text;
    std::size_t len;
  };
  const Case cases[] = {
      {"", 0},      {"inf", 3},     {"Infinity", 8}, {"INFINITY", 8},  {"nan", 3},
      {"NaN", 3},   {"+inf", 4},    {"-nan", 4},     {"1", 1},         {"1.", 2},
      {".5", 2},    {"+.5", 3},     {".", 0},        {"+", 0},         {"-", 0},
      {"e5", 0},    {"1e", 1},      {"1e+", 1},      {"1e+5", 4},      {"1E5x", 3},
      {"1.e5", 4},  {"1.5e-3m", 6}, {"12abc", 2},    {"nanometer", 3}, {"infinityx", 8},
      {"infx", 3},  {"infinit", 3}, {"in", 0},       {"-.e5", 0},      {"++1", 0},
      {"1e5e6", 3}, {"0x1A", 1},    {" 1", 0},       {"1 ", 1},        {"1..2", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lx::fact_detail::number_prefix_len(c.text), c.len) << '"' << c.text << '"';
  }
}

// Overflow gives an infinity with the sign kept, and underflow gives 0.
TEST(NumberPrefix, Value) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string_view text;
    double value;
  };
  const Case cases[] = {
      {"1e3", 1000},      {"+5", 5},     {"-2", -2},   {".5", 0.5},         {"5.", 5},
      {"1.5e-3", 0.0015}, {"1E2", 100},  {"inf", inf}, {"-Infinity", -inf}, {"1e400", inf},
      {"-1e400", -inf},   {"1e-400", 0}, {"0e999", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lx::fact_detail::number_value(c.text), c.value) << '"' << c.text << '"';
  }
  // NaN compares unequal even to itself, so it cannot go in the table above.
  EXPECT_TRUE(std::isnan(lx::fact_detail::number_value("nan")));
  EXPECT_TRUE(std::isnan(lx::fact_detail::number_value("-NaN")));
}

}  // namespace
