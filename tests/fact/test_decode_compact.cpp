#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "abi/json_writer.h"
#include "fact/fact.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace {

std::string decoded(std::string_view text) {
  std::string out;
  lx::append_json_object(out, lx::decode_compact_fact(text));
  return out;
}

struct Case {
  std::string_view text;
  std::string_view json;
};

TEST(DecodeCompactFact, HeaderAndSensors) {
  const Case cases[] = {
      {"D1.1.AYvP5WgA|t1>K.C:TVK|",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5,"t_raw":1700000000000})"},
      // header without '.': no id, no s
      {"D1|t1>K.C:TVK", R"({"s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5})"},
      {"D1.1", R"({"id":"D1","s":"1"})"},
      {".", R"({"id":"","s":""})"},
      {"D1..AYvP5WgA", R"({"id":"D1","s":"","t_raw":1700000000000})"},
      {"D1.1.AYvP5WgA.more.parts", R"({"id":"D1","s":"1","t_raw":1700000000000})"},
      {"D1.1.________", R"({"id":"D1","s":"1","t_raw":281474976710655})"},
      {"D1.1.AAAAAAAA", R"({"id":"D1","s":"1","t_raw":0})"},
      // timestamps that are not exactly 6 bytes of unpadded base64url
      {"D1.1.AYvP5WgA=|t1>K.C:TVK|",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5})"},
      {"D1.1.AYvP|t1>K.C:TVK|",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5})"},
      {"D1.1.AYvP5WgAAA", R"({"id":"D1","s":"1"})"},
      {"D1.1.AYvP5Wg!", R"({"id":"D1","s":"1"})"},
      // the first item is the header whatever it starts with
      {"&g.s|#x", R"({"id":"&g","s":"s"})"},
      {"|||D1.1||t1>K.C:TVK|||",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text), c.json) << c.text;
  }
}

TEST(DecodeCompactFact, SensorItems) {
  const Case cases[] = {
      {"D1.1|t1>K:5", R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"","s1_v":0.0005})"},
      // no '>': ignored, and the next sensor is still number 1
      {"D1.1|abc|t1>K.C:TVK",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5})"},
      {"D1.1|t1>K.C", R"({"id":"D1","s":"1"})"},  // no ':'
      {"D1.1|t1>K.C:", R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":0.0})"},
      {"D1.1|t1>a:b.c:Z",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"a:b","s1_u":"c","s1_v":0.0061})"},
      {"D1.1|t1>K.C.D:1",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C.D","s1_v":0.0001})"},
      {"D1.1|t>1>K.C:1",
       R"({"id":"D1","s":"1","s1_id":"t","s1_s":"1>K","s1_u":"C","s1_v":0.0001})"},
      {"D1.1|>:", R"({"id":"D1","s":"1","s1_id":"","s1_s":"","s1_u":"","s1_v":0.0})"},
      {"D1.1|t1>K.C:TVK|t2>.Z:-3TW",
       R"({"id":"D1","s":"1","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5,)"
       R"("s2_id":"t2","s2_s":"","s2_u":"Z","s2_v":-1.5})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text), c.json) << c.text;
  }
}

TEST(DecodeCompactFact, SensorValues) {
  struct ValueCase {
    std::string_view value;
    std::string_view json;
  };
  const ValueCase cases[] = {
      {"TVK", "21.5"},
      {"-3TW", "-1.5"},
      {"0", "0.0"},
      {"-0", "0.0"},
      {"007", "0.0007"},
      {"A", "0.0036"},  // digits are case-sensitive
      {"a", "0.001"},
      {"", "0.0"},
      {"-", "0.0"},
      {"1+2", "0.0"},
      {"+5", "0.0"},
      {" 5", "0.0"},
      {"--5", "0.0"},
      {"\xC3\xA9", "0.0"},
      {"aZl8N0y58M7", "922337203685477.6"},  // 2^63 - 1
      {"-aZl8N0y58M7", "-922337203685477.6"},
      {"aZl8N0y58M8", "0.0"},  // one more overflows
      {"-aZl8N0y58M9", "0.0"},
      {"100000000000000000000", "0.0"},
  };
  for (const ValueCase& c : cases) {
    const std::string text = "D.s|t>K.C:" + std::string(c.value);
    const std::string json = R"({"id":"D","s":"s","s1_id":"t","s1_s":"K","s1_u":"C","s1_v":)" +
                             std::string(c.json) + "}";
    EXPECT_EQ(decoded(text), json) << '"' << c.value << '"';
  }
}

TEST(DecodeCompactFact, OptionalItemsAndMessage) {
  const Case cases[] = {
      {"x.y|&u4pruy", R"({"geohash":"u4pruy","id":"x","s":"y"})"},
      {"x.y|&", R"({"geohash":"","id":"x","s":"y"})"},
      {"x.y|&abc|&def|", R"({"geohash":"def","id":"x","s":"y"})"},  // later wins
      {"x.y|#ZXhhbXBsZS5jb20veA|", R"({"id":"x","s":"y","url":"https://example.com/x"})"},
      {"x.y|#", R"({"id":"x","s":"y","url":"https://"})"},
      {"x.y|#!!", R"({"id":"x","s":"y"})"},
      {"x.y|#YWI=", R"({"id":"x","s":"y"})"},  // padding is not allowed
      {"x.y|#YWJ", R"({"id":"x","s":"y"})"},   // non-zero unused bits
      {"x.y|#Y", R"({"id":"x","s":"y"})"},     // single character in the last group
      {"x.y|#_w", R"({"id":"x","s":"y"})"},    // decodes to 0xFF, not UTF-8
      {"x.y|#YWI|#!!",
       R"({"id":"x","s":"y","url":"https://ab"})"},  // a bad later item drops nothing
      {"x.y|@aGk", R"({"id":"x","msg":"hi","s":"y"})"},
      {"x.y@aGk", R"({"id":"x","msg":"hi","s":"y"})"},
      {"x.y|@aGk@bGk", R"({"id":"x","msg":"hi","s":"y"})"},  // from the second '@' on ignored
      {"x.y|@@aGk", R"({"id":"x","msg":"","s":"y"})"},
      {"x.y|@", R"({"id":"x","msg":"","s":"y"})"},
      {"x.y|@aGl", R"({"id":"x","s":"y"})"},
      {"x.y|@aGk=", R"({"id":"x","s":"y"})"},
      {"x.y|@a", R"({"id":"x","s":"y"})"},
      {"x.y|@_w", R"({"id":"x","s":"y"})"},
      // everything after the first '@' is message text, bars included
      {"x.y|t1>K.C:1@aGk|t2>K.C:2",
       R"({"id":"x","s":"y","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":0.0001})"},
      {"x.y|&g|#YWI|@aGk", R"({"geohash":"g","id":"x","msg":"hi","s":"y","url":"https://ab"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.text), c.json) << c.text;
  }
}

// Heartbeats and differences rebuild the reading with a '|' after every
// segment; the message used to be lost on them.
TEST(DecodeCompactFactRegression, MessageOfARebuiltReadingSurvives) {
  EXPECT_EQ(decoded("x.y|t1>K.C:1|@aGk|"),
            R"({"id":"x","msg":"hi","s":"y","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":0.0001})");
  // The text sent may end its message with several bars, which the rebuilt
  // reading, dropping empty segments, turns into one: both decode alike.
  EXPECT_EQ(decoded("x.y|@aGk||"), R"({"id":"x","msg":"hi","s":"y"})");
}

TEST(DecodeCompactFact, NoItemsGiveEmptyObject) {
  for (const std::string_view text : {"", "|", "||", "@aGk", "|@aGk", "||@aGk@x"}) {
    EXPECT_TRUE(lx::decode_compact_fact(text).empty()) << text;
  }
}

TEST(DecodeCompactFact, ManySensorsAreNumberedInOrder) {
  const char* const digits = "0123456789abcdefghijk";
  std::string text = "D.1";
  for (int n = 1; n <= 20; ++n) {
    text += "|t" + std::to_string(n) + ">K.C:" + digits[n];
  }
  const lx::JsonObject obj = lx::decode_compact_fact(text);
  ASSERT_EQ(obj.size(), 2u + 4u * 20u);
  for (int n = 1; n <= 20; ++n) {
    const std::string key = "s" + std::to_string(n);
    EXPECT_EQ(std::get<std::string>(obj.at(key + "_id")), "t" + std::to_string(n));
    EXPECT_EQ(std::get<double>(obj.at(key + "_v")), n / 10000.0) << key;
  }

  std::string json;
  lx::append_json_object(json, obj);
  EXPECT_EQ(
      json.rfind(R"({"id":"D","s":"1","s10_id":"t10","s10_s":"K","s10_u":"C","s10_v":0.001,)", 0),
      0u);
  const auto at = [&](std::string_view key) { return json.find("\"" + std::string(key) + "\""); };
  EXPECT_LT(at("s19_v"), at("s1_id"));
  EXPECT_LT(at("s1_v"), at("s20_id"));
  EXPECT_LT(at("s19_v"), at("s2_id"));
  EXPECT_LT(at("s20_v"), at("s2_id"));
  EXPECT_LT(at("s2_v"), at("s3_id"));
  EXPECT_EQ(json.back(), '}');
}

// append_compact_fact_json writes without building the object; the
// object written by append_json_object is the reference for every byte.
std::string through_object(std::string_view text, std::string_view meta) {
  lx::JsonObject obj = lx::decode_compact_fact(text);
  if (!meta.empty()) obj["__packet_meta__"] = lx::RawJson{std::string(meta)};
  std::string out;
  lx::append_json_object(out, obj);
  return out;
}

std::string direct(std::string_view text, std::string_view meta) {
  std::string out = "[";
  lx::append_compact_fact_json(out, text, meta);
  EXPECT_EQ(out.front(), '[') << "the text before was changed";
  return out.substr(1);
}

std::string sensors(int count) {
  std::string text = "D.1.AYvP5WgA";
  for (int n = 1; n <= count; ++n) text += "|t" + std::to_string(n) + ">K.C:" + std::to_string(n);
  return text + "|";
}

TEST(CompactFactJson, WritesTheBytesOfTheObject) {
  const std::string many[] = {sensors(9), sensors(10), sensors(12), sensors(100), sensors(111),
                              sensors(500)};  // the last is too long for the reused buffers
  std::vector<std::string_view> texts = {
      "", "|", "||@aGk", "@aGk", "D1", "D1.1", ".", "D1.1.AYvP5WgA|t1>K.C:TVK|",
      "D1.1.AYvP5WgA.more|t1>K.C:TVK", "D1.1.AYvP5Wg|t1>K.C:TVK", "D1.1.|t1>K.C:TVK",
      "|||D1.1.AYvP5WgA||t1>K.C:TVK|||", "D1.1|abc|t1>K.C:TVK|t2>.Z:-3TW|x|t3>:",
      "x.y|&abc|&def|&", "x.y|&abc|&def", "x.y|#YWI|#!!", "x.y|#YWI|#Yw|#!!|#", "x.y|#!!|#_w",
      "x.y|&g|#YWI|@aGk", "x.y|t1>K.C:1|@aGk|", "x.y|@aGk||", "x.y|@aGl", "x.y.AYvP5WgA@@aGk",
      "a\"b\\\x01.s\n|t\"1>K\t.C\x7f:1|&\x1f", "caf\xC3\xA9.\xE2\x82\xAC|t>\xC3\xA9.u:1"};
  for (const std::string& t : many) texts.push_back(t);

  for (const std::string_view meta : {"", R"({"base_cmd":127,"tid":3})"}) {
    for (const std::string_view text : texts) {
      EXPECT_EQ(direct(text, meta), through_object(text, meta)) << text;
    }
  }
  EXPECT_EQ(direct("", R"({"k":1})"), R"({"__packet_meta__":{"k":1}})");
  EXPECT_EQ(direct("", ""), "{}");
}

// Sensor values are written from their digits where those are exact; the
// double the object holds is the reference at every magnitude, also where
// the digits stop being exact and at the ends of the 64-bit range.
TEST(CompactFactJson, SensorValuesAtEveryMagnitude) {
  std::vector<std::int64_t> units = {0, 1, -1, 9, 10, 99, 100, 9999, 10000, -10000, 10001,
                                     123456789, -5, 50000, 1'000'000'000'000'000 - 1,
                                     -(1'000'000'000'000'000 - 1), 1'000'000'000'000'000,
                                     -1'000'000'000'000'000, INT64_MAX, INT64_MIN + 1,
                                     9'007'199'254'740'993};
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 63);
    const auto v = static_cast<std::int64_t>(rng() >> (64 - bits));
    units.push_back(i % 2 ? v : -v);
  }
  for (const std::int64_t u : units) {
    char b62[16];
    const std::string text = "D.s.AYvP5WgA|t>K.C:" + std::string(b62, lx::b62_format(u, b62));
    ASSERT_EQ(direct(text, ""), through_object(text, "")) << u;
  }
}

// Each text follows one that differs from it in one place; the timestamp
// part changes only "t_raw".
TEST(CompactFactJson, TextsThatDifferLittleFromTheOneBefore) {
  const std::string_view texts[] = {
      "D.s.AAAAAAAA|t>K.C:1|#YWI|",
      "D.s.AYvP5WgA|t>K.C:1|#YWI|",
      "D.s.AYvP5WgA|t>K.C:2|#YWI|",
      "D.s.AYvP5WgA|t>K.C:2|#YWJ|",
      "D.s.AYvP5Wg|t>K.C:2|#YWJ|",
      "D.s.AYvP5WgAA|t>K.C:2|#YWJ|",
      "D.s.AYvP5WgA|t>K.C:2|#YWJ|",
      "D.s|t>K.C:2|#YWJ|",
      "D.s.|t>K.C:2|#YWJ|",
      "D.s.AYvP5WgA|t>K.C:2|#YWJ|@aGk",
      "D.s.AAAAAAAA|t>K.C:2|#YWJ|@aGk",
      "D.s.AAAAAAAA|t>K.C:2|#YWJ|@aGl",
      "D.s.AAAAAAAA.x|t>K.C:2",
      "D.s.AYvP5WgA.y|t>K.C:2",
      "E.s.AYvP5WgA.y|t>K.C:2",
      "|E.s.AYvP5WgA.y|t>K.C:2",
      "|E.s.AYvP5WgA.y|t>K.C:2",
      "E.s.AYvP5WgA@t>K.C:2",
      "E.s.AYvP5WgA|t>K.C:2",
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string_view text : texts) {
      EXPECT_EQ(direct(text, "{}"), through_object(text, "{}")) << text;
      EXPECT_EQ(direct(text, ""), through_object(text, "")) << text;
    }
  }
}

// Streams of texts whose sensors change one at a time, interleaved over
// more streams than a thread keeps: every text is written as its object is,
// whether a sensor changed, moved, was dropped or an unreadable item shifts
// the numbers of the sensors after it.
TEST(CompactFactJson, SensorsThatChangeInInterleavedStreams) {
  const std::string_view variants[] = {
      "D.s.AYvP5WgA|a>K.C:1|b>K.C:2|c>K.C:3|",
      "D.s.AYvP5WgA|a>K.C:1|b>K.C:9|c>K.C:3|",
      "D.s.AYvP5WgB|a>K.C:1|b>K.C:9|c>K.C:3|",
      "D.s.AYvP5WgB|a>K.C:1|b>K.P:9|c>K.C:3|",
      "D.s.AYvP5WgB|a>K.C:1|x|b>K.P:9|c>K.C:3|",
      "D.s.AYvP5WgB|a>K.C:1|c>K.C:3|",
      "D.s.AYvP5WgB|c>K.C:3|a>K.C:1|",
      "D.s.AYvP5WgB|c>K.C:3|a>K.C:1|d>K.C:4|e>K.C:5|f>K.C:6|g>K.C:7|h>K.C:8|i>K.C:9|j>K.C:A|",
      "D.s.AYvP5WgB|c>K.C:3|a>K.C:1|d>K.C:4|e>K.C:5|f>K.C:6|g>K.C:7|h>K.C:8|i>K.C:9|j>K.C:B|",
      "E.s.AYvP5WgB|c>K.C:3|a>K.C:1|",
      "E.s.AYvP5WgB|c>K.C:3|a>K.C:1|#YWI",
      "E.s.AYvP5WgB|c>K.C:3|a>K.C:1|&u4pr",
      "E.s.AYvP5WgB|c>K.C:\"3|a>K.C:1|",
      "E.s.AYvP5WgB|",
  };
  const std::string meta = R"({"tid":24})";
  std::string out(4096, '#');
  for (std::uint64_t step = 0; step < 600; ++step) {
    const std::uint64_t stream = (step * 7) % 11;
    const std::string_view text = variants[(step * 5 + stream) % std::size(variants)];
    const std::int32_t n =
        lx::write_compact_fact_json(text, meta, {}, stream, out.data(), out.size());
    ASSERT_GT(n, 0) << text;
    ASSERT_EQ(out.substr(0, static_cast<std::size_t>(n)), through_object(text, meta))
        << "step " << step << ": " << text;
  }
}

// A stream whose texts change a few bytes at a time, anywhere: inside a
// sensor, across the bars between sensors, into the header, the URL or the
// message, with separators among the bytes put in. Each text is written as
// its object is, also when it differs from the one before only in some
// sensors and those are the only ones formatted again.
TEST(CompactFactJson, TextsEditedAtRandomPlaces) {
  std::mt19937_64 rng(34);
  const std::string_view bytes = "|>.:@#&K9-aZ\"";
  const std::string start =
      "D.s.AYvP5WgA|a>K.C:1|b>K.C:2|#YWI|c>K.C:3|d>K.C:-4|e>.:5|f>K.C:6|g>K.C:7|h>K.C:8|"
      "i>K.C:9|j>K.C:A|k>K.C:B|&u4pr|l>K.C:C|@aGk";
  std::string text = start;
  std::string out(4096, '#');
  for (int step = 0; step < 20000; ++step) {
    if (step % 500 == 0) text = start;
    const std::size_t at = rng() % (text.size() + 1);
    const std::size_t len = rng() % 4;
    std::string put;
    for (std::size_t i = rng() % 4; i > 0; --i) {
      put += rng() % 3 == 0 ? bytes[rng() % bytes.size()] : static_cast<char>('0' + rng() % 10);
    }
    text.replace(at, std::min(len, text.size() - at), put);
    if (text.size() > 400) text = start;
    const std::int32_t n = lx::write_compact_fact_json(text, "", {}, 5, out.data(), out.size());
    ASSERT_GT(n, 0) << text;
    ASSERT_EQ(out.substr(0, static_cast<std::size_t>(n)), through_object(text, ""))
        << "step " << step << ": " << text;
  }
}

// The reply writer with a caller's timestamp token: the digits of the
// token's value stand for "t_raw" only where the token is the timestamp
// part, and a token at the remembered place must not hide a change of
// the header around it.
std::string written(std::string_view text, std::string_view meta, std::string_view token) {
  std::uint8_t bytes[lx::TIMESTAMP_LEN] = {};
  EXPECT_TRUE(lx::decode_timestamp_token(token, bytes)) << token;
  std::uint64_t raw = 0;
  for (const std::uint8_t b : bytes) raw = (raw << 8) | b;
  const std::string digits = std::to_string(raw);
  std::string out(4096, '#');
  const std::int32_t n =
      lx::write_compact_fact_json(text, meta, {token, digits}, 0, out.data(), out.size());
  EXPECT_GT(n, 0) << text;
  return out.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST(CompactFactJson, KnownTimestampTokenStandsOnlyForTheTimestampPart) {
  struct Step {
    std::string_view text, token;
  };
  const Step steps[] = {
      {"D1.1.AYvP5WgA|t1>K.C:TVK|", "AYvP5WgA"},
      {"D1.1.AYvP5WgB|t1>K.C:TVK|", "AYvP5WgB"},
      {"D1.1.AYvP5WgB|t1>K.C:TVL|", "AYvP5WgB"},
      {"D11..AYvP5WgB|t1>K.C:TVL|", "AYvP5WgB"},
      {"D11..AYvP5WgB|t1>K.C:TVL|", "AAAAAAAA"},
      {"D11.AYvP5WgB.|t1>K.C:TVL|", "AYvP5WgB"},
      {"D1.1.AYvP5WgA|t1>K.C:TVK|", "AAAAAAAA"},
      {"D1.1.AAAAAAAA|t1>K.C:TVK|", "AAAAAAAA"},
      {"D1.1.AAAAAAAA.x|t1>K.C:TV", "AAAAAAAA"},
      {"D1.1.AYvP5WgA|t1>K.C:TVK|", "AYvP5WgA"},
      {"AYvP5WgA.1.x|t1>K.C:TVK|", "AYvP5WgA"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Step& step : steps) {
      for (const std::string_view meta : {"", R"({"tid":1})"}) {
        EXPECT_EQ(written(step.text, meta, step.token), through_object(step.text, meta))
            << step.text << " with " << step.token;
      }
    }
  }
}

TEST(CompactFactJson, WriterFollowsTheReplyRule) {
  const std::string_view text = "D1.1.AYvP5WgA|t1>K.C:TVK|";
  const std::string want = through_object(text, "");
  const auto len = static_cast<std::int32_t>(want.size());
  std::string small(want.size() - 1, '#');
  EXPECT_EQ(lx::write_compact_fact_json(text, "", {}, 0, small.data(), small.size()), -len);
  EXPECT_EQ(small, std::string(want.size() - 1, '#'));
  EXPECT_EQ(lx::write_compact_fact_json(text, "", {}, 0, nullptr, 0), -len);
  std::string exact(want.size(), '#');
  EXPECT_EQ(lx::write_compact_fact_json(text, "", {}, 0, exact.data(), exact.size()), len);
  EXPECT_EQ(exact, want);
  char two[2];
  EXPECT_EQ(lx::write_compact_fact_json("", "", {}, 0, two, sizeof two), 2);
  EXPECT_EQ(std::string_view(two, 2), "{}");
}

}  // namespace
