/*
 * Pins the exact bytes that the JSON writer appends for doubles, strings and whole objects. The
 * first two tests run tables of values against their expected text, and the last builds an object
 * of mixed value types to check key order, replacement and compact output. The functions append to
 * the string they are given, so a caller who wants only the new text must clear it first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "abi/json_writer.h"

namespace {

using namespace std::literals;

TEST(JsonWriter, Doubles) {
  struct Case {
    double v;
    std::string_view text;
  };
  // The digits are the fewest that read back as the same double: near 922337203685477.5808 doubles
  // lie 0.125 apart, so one decimal is enough. The exponent picks the form: 0.000012345 (-5) stays
  // plain, 9.5e-6 (-6) does not.
  const Case cases[] = {
      {21.5, "21.5"},
      {2.0, "2.0"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {0.0005, "0.0005"},
      {0.0, "0.0"},
      // plain decimal for exponents -5 to 15
      {0.00001, "0.00001"},
      {0.000012345, "0.000012345"},
      {9.5e-6, "9.5e-6"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1234567890123456.5, "1234567890123456.5"},
      {9007199254740992.0, "9007199254740992.0"},
      {922337203685477.5808, "922337203685477.6"},
      {1e16, "1e+16"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {1.5e-7, "1.5e-7"},
      {1.23456e-8, "1.23456e-8"},
      {1.2345e+20, "1.2345e+20"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {-21.5, "-21.5"},
      {-2.0, "-2.0"},
      {-0.00001, "-0.00001"},
      {-1e-7, "-1e-7"},
      {-1e16, "-1e+16"},
      {-1.7976931348623157e+308, "-1.7976931348623157e+308"},
      // JSON holds no infinity or NaN.
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const Case& c : cases) {
    // The leading "x" must survive, which shows that the call appends and does not overwrite.
    std::string out = "x";
    lx::append_json_double(out, c.v);
    EXPECT_EQ(out, "x" + std::string(c.text)) << c.text;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"\0"sv, R"("\u0000")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"\x0b", R"("\u000b")"},
      {"\x7f/<>", "\"\x7f/<>\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
  };
  for (const Case& c : cases) {
    std::string out;
    lx::append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.out;
  }
}

TEST(JsonWriter, ObjectsAreCompactAndOrderedByBytes) {
  std::string out;
  lx::append_json_object(out, {});
  EXPECT_EQ(out, "{}");

  lx::JsonObject obj;
  obj["t_raw"] = std::uint64_t{1700000000000};
  obj["s1_id"] = std::string("t1");
  obj["s10_id"] = std::string("t10");
  obj["s2_v"] = 0.0005;
  // The largest 64-bit value must keep all its digits; going through a double would round it to
  // 2^64.
  obj["b"] = std::numeric_limits<std::uint64_t>::max();
  obj["a"] = std::uint64_t{0};
  obj["_"] = 2.0;
  // RawJson goes in as it stands, without quotes or escapes.
  obj["B"] = lx::RawJson{R"({"k":[1,2]})"};
  obj["q\""] = std::string("line\n");
  // Assigning to an existing key replaces its value, here even with another type, so "a" appears
  // once.
  obj["a"] = std::string("replaced");
  out.clear();
  lx::append_json_object(out, obj);
  // Keys sort by byte, not by number: "s10_id" precedes "s1_id" because '0' (0x30) is below '_'
  // (0x5f). Keys are escaped like string values.
  EXPECT_EQ(out,
            R"({"B":{"k":[1,2]},"_":2.0,"a":"replaced","b":18446744073709551615,)"
            R"("q\"":"line\n","s10_id":"t10","s1_id":"t1","s2_v":0.0005,"t_raw":1700000000000})");
}

}  // namespace
