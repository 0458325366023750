/*
 * Checks the fact compressor from inside the library, by building binary records, compressing them
 * and comparing the exact text. Record assembles the bytes, and the compress helper reduces the
 * outcome to a text or nothing, while refusal keeps the reason for a failure. The timestamp and
 * number conversions are also called directly, because their limits are easier to see there than
 * in encoded digits. The last tests cover texts that contain separators: those that would be split
 * wrongly must be refused with the right field, and the others must survive a round trip through
 * the decoder.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact/fact.h"
#include "fact/fact_internal.h"

namespace {

using namespace std::literals;
using lx::FactCompressor;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Appends the fields in the order they are called and checks nothing, so a test can also build
// broken records. Numbers go out high byte first, and texts carry a u32 byte count in front.
class Record {
 public:
  Record& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  Record& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(bits >> shift));
    return *this;
  }
  Record& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  Record& absent() { return u32(0xFFFFFFFF); }
  Record& sensor(std::string_view id, std::string_view state, double value, std::string_view unit) {
    return text(id).text(state).f64(value).text(unit);
  }
  Record& no_optionals() { return absent().absent().absent(); }
  // Adds bytes without a length, for trailing bytes and fields that stop too early.
  Record& raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // Drops the last n bytes. n must not exceed the current size, or the unsigned subtraction wraps
  // and resize throws.
  Record& cut(std::size_t n) {
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Fills the maps directly, with keys in lower case, since the lookup folds the record's text:
// "Celsius" finds "celsius". The scale is the multiplier itself, 10000 for four decimals, not the
// number of decimals.
FactCompressor example_compressor() {
  FactCompressor c;
  c.unit_codes = {{"celsius", "C"}};
  c.state_codes = {{"online", "1"}, {"ok", "K"}};
  c.scale = 10000;
  c.ts_seconds_to_ms = true;
  return c;
}

std::optional<std::string> compress(const FactCompressor& c, const Record& r) {
  // Starting with "stale" makes a comparison fail if the text is appended to old content instead
  // of replacing it.
  std::string out = "stale";
  if (!lx::compress_fact(c, reinterpret_cast<const std::uint8_t*>(r.bytes().data()),
                         r.bytes().size(), out)) {
    return std::nullopt;
  }
  return out;
}

// A fact with one sensor, up to its optional texts.
Record one_sensor_fact() {
  return Record()
      .text("D1")
      .text("ONLINE")
      .f64(1700000000.0)
      .u32(1)
      .sensor("t1", "ok", 21.5, "Celsius");
}

// The value 21.5 * 10000 = 215000 is 55 * 3844 + 57 * 62 + 46, which gives the base 62 digits T, V
// and K. "Celsius" becomes C and "ok" becomes K through the maps, and the timestamp takes 8
// characters.
constexpr std::string_view kExampleText = "D1.1.AYvP5WgA|t1>K.C:TVK|";

TEST(CompressFact, OneSensorWithoutOptionalTexts) {
  const auto text = compress(example_compressor(), one_sensor_fact().no_optionals());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kExampleText);
  EXPECT_EQ(text->size(), 25u);
}

// 1700000000000 lies above the 1e11 limit, so it is taken as milliseconds already and gives the
// same text as 1700000000 seconds.
TEST(CompressFact, MillisecondTimestampNeedsNoConversion) {
  const Record r = Record()
                       .text("D1")
                       .text("ONLINE")
                       .f64(1700000000000.0)
                       .u32(1)
                       .sensor("t1", "ok", 21.5, "Celsius")
                       .no_optionals();
  EXPECT_EQ(compress(example_compressor(), r), std::string(kExampleText));
}

TEST(CompressFact, SmallestText) {
  const Record r = Record().text("").text("").f64(0).u32(0).no_optionals();
  EXPECT_EQ(compress(FactCompressor{}, r), "..AAAAAAAA|");
}

// A state without a code is written as it stands. Units differ: an empty unit and "unknown" both
// come out as Z, while "m.s", which has no code here either, is kept.
TEST(CompressFact, CodesAndVerbatimTexts) {
  FactCompressor c = example_compressor();
  c.state_codes.emplace("\xC3\x84q", "AE");  // "Äq"
  struct Case {
    const char* what;
    Record record;
    std::string_view text;
  };
  // Folding touches ASCII letters only. The bytes C3 84 51 become C3 84 71 and hit the key added
  // above, but C3 A4 51 differs in its second byte and misses, so that text keeps its capital Q.
  const Case cases[] = {
      {"state without code keeps its case",
       Record().text("D1").text("Busy").f64(0).u32(0).no_optionals(), "D1.Busy.AAAAAAAA|"},
      {"lookup ignores ASCII case",
       Record()
           .text("D1")
           .text("oNlInE")
           .f64(0)
           .u32(1)
           .sensor("t1", "OK", 1, "CELSIUS")
           .no_optionals(),
       "D1.1.AAAAAAAA|t1>K.C:2Bi|"},
      {"non-ASCII letters do not fold: hit",
       Record().text("D1").text("\xC3\x84Q").f64(0).u32(0).no_optionals(), "D1.AE.AAAAAAAA|"},
      {"non-ASCII letters do not fold: miss",
       Record().text("D1").text("\xC3\xA4Q").f64(0).u32(0).no_optionals(),
       "D1.\xC3\xA4Q.AAAAAAAA|"},
      {"separators the reader reads back pass unescaped",
       Record().text("a>b:c#").text("x>y").f64(0).u32(1).sensor("s:1.2", "&:>", 0, "m.s").no_optionals(),
       "a>b:c#.x>y.AAAAAAAA|s:1.2>&:>.m.s:0|"},
      {"sensors in record order",
       Record()
           .text("D")
           .text("")
           .f64(0)
           .u32(3)
           .sensor("a", "ok", 1.5, "celsius")
           .sensor("b", "", -1.5, "")
           .sensor("c", "Warn", 0, "unknown")
           .no_optionals(),
       "D..AAAAAAAA|a>K.C:3TW|b>.Z:-3TW|c>Warn.Z:0|"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(compress(c, k.record), std::string(k.text)) << k.what;
  }
}

// Absent and empty are different: an absent geohash writes nothing, an empty one writes "&|". Url
// and message are base64url without padding, so "ab" gives "YWI" and "h" gives "aA". The message
// comes last and needs no closing bar.
TEST(CompressFact, OptionalTexts) {
  struct Case {
    const char* what;
    std::optional<std::string_view> geohash, url, msg;
    std::string_view tail;  // after the sensor's "|"
  };
  const Case cases[] = {
      {"none", {}, {}, {}, ""},
      {"geohash", "u4pruy"sv, {}, {}, "&u4pruy|"},
      {"empty geohash", ""sv, {}, {}, "&|"},
      {"https url loses its scheme", {}, "https://example.com/x"sv, {}, "#ZXhhbXBsZS5jb20veA|"},
      {"scheme only", {}, "https://"sv, {}, "#|"},
      {"two bytes after scheme", {}, "https://ab"sv, {}, "#YWI|"},
      {"message has no closing bar", {}, {}, "hi"sv, "@aGk"},
      {"one-byte message", {}, {}, "h"sv, "@aA"},
      {"empty message", {}, {}, ""sv, "@"},
      {"all three", "g"sv, "https://ab"sv, "hi"sv, "&g|#YWI|@aGk"},
  };
  for (const Case& k : cases) {
    Record r = one_sensor_fact();
    // The record has no field tags, so the three texts must go in this order, with a marker for
    // each one left out.
    for (const auto& t : {k.geohash, k.url, k.msg}) {
      if (t) {
        r.text(*t);
      } else {
        r.absent();
      }
    }
    EXPECT_EQ(compress(example_compressor(), r), std::string(kExampleText) + std::string(k.tail))
        << k.what;
  }
}

TEST(CompressFact, MalformedRecords) {
  // The unchanged record must pass first. Otherwise the cases below could fail for some reason
  // they share and prove nothing.
  const Record good = one_sensor_fact().no_optionals();
  ASSERT_TRUE(compress(example_compressor(), good).has_value());
  const auto header = [] { return Record().text("D1").text("ONLINE").f64(0); };
  struct Case {
    const char* what;
    Record record;
  };
  // The first group breaks the structure: lengths or counts that promise more bytes than there
  // are, or bytes left over. The "\0"sv literal keeps its zero byte, which a plain C string would
  // lose. The "invalid" cases hold bytes that are not UTF-8: ED A0 80 is a surrogate, C0 AF an
  // overlong form, and C3 or E2 82 a character cut short.
  const Case cases[] = {
      {"empty", Record()},
      {"trailing byte", Record(good).raw("\0"sv)},
      {"last optional missing", Record(good).cut(4)},
      {"optional texts missing", one_sensor_fact()},
      {"sensor count above entries", header().u32(2).sensor("t1", "ok", 1, "C").no_optionals()},
      {"huge sensor count", header().u32(0xFFFFFFFF).no_optionals()},
      {"timestamp cut", Record().text("D1").text("ONLINE").raw("\x41\xD9\x54\xFC"sv)},
      {"value cut", header().u32(1).text("t1").text("ok").raw("\x40\x35"sv)},
      {"text runs past the end", Record().text("D1").u32(100).raw("ONLINE")},
      {"absent marker on a required text",
       Record().text("D1").absent().f64(0).u32(0).no_optionals()},
      {"optional text runs past the end", header().u32(0).absent().u32(10).raw("abc")},
      {"invalid id", Record().text("\xFF").text("x").f64(0).u32(0).no_optionals()},
      {"invalid state", Record().text("D1").text("\xC3").f64(0).u32(0).no_optionals()},
      {"invalid sensor id", header().u32(1).sensor("\x80", "ok", 1, "C").no_optionals()},
      {"invalid sensor state", header().u32(1).sensor("t1", "\xED\xA0\x80", 1, "C").no_optionals()},
      {"invalid unit", header().u32(1).sensor("t1", "ok", 1, "\xC0\xAF").no_optionals()},
      {"invalid geohash", header().u32(0).text("\xFE").absent().absent()},
      {"invalid url", header().u32(0).absent().text("https://\xFF").absent()},
      {"invalid msg", header().u32(0).absent().absent().text("hi\xE2\x82")},
  };
  for (const Case& k : cases) {
    EXPECT_FALSE(compress(example_compressor(), k.record).has_value()) << k.what;
  }
}

TEST(CompressFact, MultiByteTextsPassThrough) {
  const Record r = Record()
                       .text("Ger\xC3\xA4t")
                       .text("\xE2\x9C\x93")
                       .f64(0)
                       .u32(0)
                       .text("\xF0\x9F\x8C\x8D")
                       .absent()
                       .absent();
  EXPECT_EQ(compress(example_compressor(), r),
            "Ger\xC3\xA4t.\xE2\x9C\x93.AAAAAAAA|&\xF0\x9F\x8C\x8D|");
}

// The 8 characters back to their 48-bit number.
std::uint64_t timestamp_value(std::string_view chars) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint64_t v = 0;
  // Each character adds 6 bits, so 8 characters fill 48. They must come from this alphabet,
  // because find returns npos for others and that would set every bit.
  for (const char c : chars) v = (v << 6) | alphabet.find(c);
  return v;
}

TEST(CompressFact, Timestamp) {
  const double two_64 = 18446744073709551616.0;
  const std::uint64_t low48 = (std::uint64_t{1} << 48) - 1;
  struct Case {
    double t;
    bool seconds_to_ms;
    std::uint64_t value;
  };
  // The factor 1000 applies below 1e11 and before truncation: 1.5 gives 1500, not 1000. Negative
  // numbers and NaN give 0. Large ones first stop at 2^64 - 1 and then lose all but the low 48
  // bits, so 2^48 + 5 leaves 5, and 2^64 - 2048 leaves 0xFFFFFFFFF800.
  const Case cases[] = {
      {1700000000.0, false, 1700000000},
      {1700000000.0, true, 1700000000000},
      {1700000000000.0, true, 1700000000000},
      {1e11, true, 100000000000},             // at the limit: already milliseconds
      {99999999999.0, true, 99999999999000},  // just below: seconds
      {1.5, true, 1500},
      {1.9, false, 1},  // truncated
      {0.0, true, 0},
      {-1.0, false, 0},
      {-0.5, true, 0},
      {-kInf, true, 0},
      {kNaN, true, 0},
      {kNaN, false, 0},
      {281474976710661.0, false, 5},                    // 2^48 + 5: low 48 bits only
      {18446744073709549568.0, false, 0xFFFFFFFFF800},  // largest double below 2^64
      {two_64, false, low48},                           // saturates at 2^64 - 1
      {1e30, false, low48},
      {kInf, true, low48},
  };
  for (const Case& c : cases) {
    // The leading "x" must survive, since the function appends: 1 + 8 = 9 characters.
    std::string out = "x";
    lx::fact_detail::append_timestamp(out, c.t, c.seconds_to_ms);
    ASSERT_EQ(out.size(), 9u) << c.t;
    EXPECT_EQ(timestamp_value(std::string_view(out).substr(1)), c.value)
        << c.t << " convert " << c.seconds_to_ms;
  }

  std::string out;
  lx::fact_detail::append_timestamp(out, 1700000000.0, true);
  EXPECT_EQ(out, "AYvP5WgA");
  out.clear();
  lx::fact_detail::append_timestamp(out, -5.0, false);
  EXPECT_EQ(out, "AAAAAAAA");
  out.clear();
  lx::fact_detail::append_timestamp(out, two_64, false);
  EXPECT_EQ(out, "________");
}

TEST(CompressFact, ValuesAreRoundedHalfToEven) {
  struct Case {
    double x;
    std::int64_t scale;
    std::int64_t result;
  };
  // The product of 0.00015 and 10000 is slightly below 1.5 in binary, yet it counts as a tie and
  // goes to the even 2. A finite product outside the 64-bit range saturates, as with 1e300 *
  // 10000, but 1e305 * 10000 overflows to infinity and gives 0, like an infinite or NaN input.
  const Case cases[] = {
      {21.5, 10000, 215000},
      {-1.5, 10000, -15000},
      {0.00004, 10000, 0},
      {0.00006, 10000, 1},
      {0.00005, 10000, 0},  // 0.5: tie to even
      {0.00025, 10000, 2},  // 2.5
      {0.00035, 10000, 4},  // 3.5
      {0.00015, 10000, 2},  // 1.4999999999999998 lies inside the tie band
      {-0.00005, 10000, 0},
      {-0.00015, 10000, -2},
      {2.5, 1, 2},
      {3.5, 1, 4},
      {-2.5, 1, -2},
      {2.4999999999, 1, 2},  // outside the band
      {0.1, 1'000'000'000'000'000'000, 100'000'000'000'000'000},
      {1e300, 10000, kMax},  // finite product beyond the range saturates
      {-1e300, 10000, kMin},
      {9223372036854775808.0, 1, kMax},
      {1e305, 10000, 0},  // product overflows to infinity
      {kInf, 10000, 0},
      {-kInf, 1, 0},
      {kNaN, 10000, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lx::fact_detail::scaled_integer(c.x, c.scale), c.result) << c.x << " x " << c.scale;
  }
}

// Cuts toward zero, so -3.9 gives -3. Infinity saturates here, whereas scaled_integer turns it
// into 0; NaN gives 0 in both.
TEST(CompressFact, TruncatedInteger) {
  struct Case {
    double x;
    std::int64_t result;
  };
  const Case cases[] = {
      {3.9, 3}, {-3.9, -3}, {0.5, 0}, {kNaN, 0}, {1e300, kMax}, {-1e300, kMin}, {kInf, kMax},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lx::fact_detail::truncated_integer(c.x), c.result) << c.x;
  }
}

TEST(CompressFact, ValuesInTheText) {
  struct Case {
    double value;
    std::string_view digits;
  };
  // A negative number is a minus sign followed by the digits of its magnitude: -1.5 gives -15000,
  // and 15000 = 3 * 3844 + 55 * 62 + 58 is "3TW". Infinity and NaN can't be told from a real zero
  // in the text.
  const Case cases[] = {
      {21.5, "TVK"},    {-1.5, "-3TW"},         {0.00025, "2"}, {0.00005, "0"},
      {-0.00015, "-2"}, {1e300, "aZl8N0y58M7"}, {kInf, "0"},    {kNaN, "0"},
  };
  for (const Case& c : cases) {
    const Record r =
        Record().text("D").text("").f64(0).u32(1).sensor("v", "", c.value, "").no_optionals();
    EXPECT_EQ(compress(example_compressor(), r), "D..AAAAAAAA|v>.Z:" + std::string(c.digits) + "|")
        << c.value;
  }
}

TEST(CompressFact, CompressorWithoutConversionWritesSeconds) {
  FactCompressor c = example_compressor();
  c.ts_seconds_to_ms = false;
  const auto text = compress(c, one_sensor_fact().no_optionals());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "D1.1.AABlU_EA|t1>K.C:TVK|");
  // The timestamp starts at index 5, after "D1.1.".
  EXPECT_EQ(timestamp_value(text->substr(5, 8)), 1700000000u);
}

}  // namespace

// Works the other way round from compress: a value means the record was refused, and nullopt means
// it was compressed. The text itself is dropped.
std::optional<lx::FactRefusal> refusal(const FactCompressor& c, const Record& r) {
  std::string out;
  lx::FactRefusal why;
  if (lx::compress_fact(c, reinterpret_cast<const std::uint8_t*>(r.bytes().data()),
                        r.bytes().size(), out, &why)) {
    return std::nullopt;
  }
  return why;
}

// A fact with the given device texts and one sensor, for one field each.
struct Texts {
  std::string id = "D1", state = "ok", sensor_id = "t1", sensor_state = "ok", unit = "C";
  std::optional<std::string> geohash = std::nullopt, url = std::nullopt;
};

// Places a good sensor "t0" before the one under test, so a refusal has to name the second sensor
// and not just the first or the only one. The message stays absent.
Record fact_of(const Texts& t) {
  Record r = Record().text(t.id).text(t.state).f64(0).u32(2).sensor("t0", "ok", 1, "C").sensor(
      t.sensor_id, t.sensor_state, 1, t.unit);
  for (const auto& o : {t.geohash, t.url}) {
    if (o) {
      r.text(*o);
    } else {
      r.absent();
    }
  }
  return r.absent();
}

// Each field refuses the bytes the receiving side would split it at (the
// issue's "D.1" and "u4p|x" among them), and names the field.
TEST(CompressFact, RefusesTextsThatComeBackDifferently) {
  using F = lx::FactField;
  struct Case {
    const char* what;
    Texts texts;
    F field;
  };
  // Most cases change one text and leave the defaults, which pass. In the "bad" case the state
  // itself is harmless and its code holds the bar, so the written form has to be checked too. The
  // long unit is 1 + 67 + 2 = 70 bytes, and only a cut after byte 69 splits its last character.
  std::vector<Case> cases = {
      {"'.' in id", {.id = "D.1"}, F::id},
      {"'{TS}' in id", {.id = "D{TS}"}, F::id},
      {"'.' in device state", {.state = "a.b"}, F::device_state},
      {"'{TS}' in device state", {.state = "{TS}"}, F::device_state},
      {"'>' in sensor id", {.sensor_id = "t>1"}, F::sensor_id},
      {"sensor id begins with '#'", {.sensor_id = "#t"}, F::sensor_id},
      {"sensor id begins with '&'", {.sensor_id = "&t"}, F::sensor_id},
      {"'.' in sensor state", {.sensor_state = "o.k"}, F::sensor_state},
      {"coded state holding '|'", {.sensor_state = "bad"}, F::sensor_state},
      {"unit name cut inside a character", {.unit = "1" + std::string(67, 'm') + "\xC3\xA4"},
       F::unit},
      {"url without scheme", {.url = "example.com"}, F::url},
      {"http url", {.url = "http://example.com"}, F::url},
      {"scheme in capitals", {.url = "HTTPS://a"}, F::url},
      {"empty url", {.url = ""}, F::url},
  };
  // Every function puts an ordinary character before the bytes under test, so they are met inside
  // the field and not at its start, where '#' and '&' have a rule of their own for sensor ids.
  const std::pair<F, Texts (*)(std::string)> every_field[] = {
      {F::id, [](std::string s) { return Texts{.id = "D" + s}; }},
      {F::device_state, [](std::string s) { return Texts{.state = "S" + s}; }},
      {F::sensor_id, [](std::string s) { return Texts{.sensor_id = "t" + s}; }},
      {F::sensor_state, [](std::string s) { return Texts{.sensor_state = "K" + s}; }},
      {F::unit, [](std::string s) { return Texts{.unit = "C" + s}; }},
      {F::geohash, [](std::string s) { return Texts{.geohash = "u4p" + s}; }},
  };
  for (const auto& [field, with] : every_field) {
    // Four strings over six fields, less the slot byte for the two value fields, add 22 cases.
    for (const char* s : {"|x", "@x", ";x", "\x01"}) {
      // Inside a value the slot byte is text like any other.
      const bool in_value = field == F::sensor_state || field == F::unit;
      if (!(in_value && s[0] == '\x01')) cases.push_back({s, with(s), field});
    }
  }
  FactCompressor c = example_compressor();
  c.state_codes.emplace("bad", "K|1");  // only a compressor built in memory holds such a code
  for (const Case& k : cases) {
    const auto why = refusal(c, fact_of(k.texts));
    ASSERT_TRUE(why.has_value()) << k.what;
    EXPECT_EQ(why->field, k.field) << k.what;
    const bool sensor_field =
        k.field == F::sensor_id || k.field == F::sensor_state || k.field == F::unit;
    // Sensors are counted from 1, so the one under test is 2, and 0 stands for a field outside the
    // sensors.
    EXPECT_EQ(why->sensor, sensor_field ? 2u : 0u) << k.what;
    EXPECT_FALSE(why->why.empty()) << k.what;
  }
  // A malformed record is no refused text.
  const auto malformed = refusal(c, fact_of({.id = "D.1"}).cut(1));
  ASSERT_TRUE(malformed.has_value());
  EXPECT_EQ(malformed->field, F::record);
}

// What the reader reads back as written passes: '.', ':', '>', '#', '&'
// where they do not end the field, and a url with its scheme.
TEST(CompressFact, KeepsWhatTheReaderReadsBack) {
  // Some of these bytes are refused elsewhere: '.' ends an id but not a sensor id or a unit, and
  // the byte 01 passes inside a sensor's state or unit.
  const Texts cases[] = {
      {.id = "a>b:c#&"},
      {.state = ">:#&"},
      {.sensor_id = "t.1:x{TS}"},
      {.sensor_state = "a:b>#&{TS}"},
      {.unit = "m.s:>#&{TS}"},
      {.sensor_state = "a\x01"},
      {.unit = "m\x01s"},
      {.geohash = "&#.:>{TS}"},
      {.geohash = ""},
      {.url = "https://"},
  };
  for (const Texts& t : cases) {
    const auto text = compress(example_compressor(), fact_of(t));
    ASSERT_TRUE(text.has_value()) << t.id << t.state << t.sensor_id << t.sensor_state << t.unit;
    // The decoder gets the text alone, without the compressor's maps, so a coded state comes back
    // as its code: "ok" returns as "K". The default unit "C" has no entry and returns unchanged.
    const lx::JsonObject back = lx::decode_compact_fact(*text);
    const auto str = [&back](const char* key) { return std::get<std::string>(back.at(key)); };
    EXPECT_EQ(str("id"), t.id);
    EXPECT_EQ(str("s"), t.state == "ok" ? "K" : t.state);
    EXPECT_EQ(str("s2_id"), t.sensor_id);
    EXPECT_EQ(str("s2_s"), t.sensor_state == "ok" ? "K" : t.sensor_state);
    EXPECT_EQ(str("s2_u"), t.unit);
    // The text carries no scale, so 1.0 comes back only because the compressor used 10000.
    EXPECT_EQ(std::get<double>(back.at("s2_v")), 1.0);
    if (t.geohash) {
      EXPECT_EQ(str("geohash"), *t.geohash);
    }
    if (t.url) {
      EXPECT_EQ(str("url"), *t.url);
    }
  }
}
