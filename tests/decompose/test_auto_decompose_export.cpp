/*
 * Calls lx_auto_decompose_input() through its C signature and compares the raw bytes it writes.
 * The expected record comes from record() or the hand-written kRecordXTT: three big-endian 32-bit
 * fields, the token, the signature, then length-prefixed values. call() passes a text straight
 * through, while call_into() adds a pre-filled buffer that tells written bytes from untouched
 * ones. The result is the record's size when it fits, the negated size when it does not, and 0 for
 * refused input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends the low 32 bits of v, most significant byte first: 37 becomes 00 00 00 25 in hex.
void put_u32(Bytes& b, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Token and signature lengths sit in the 12-byte header, so only the values carry a length prefix
// of their own. An empty token, a six-byte signature and no values make 12 + 0 + 6 = 18 bytes.
Bytes record(std::string_view token, std::string_view sig, const std::vector<std::string>& values) {
  Bytes r;
  put_u32(r, token.size());
  put_u32(r, sig.size());
  put_u32(r, values.size());
  r.insert(r.end(), token.begin(), token.end());
  r.insert(r.end(), sig.begin(), sig.end());
  for (const auto& v : values) {
    put_u32(r, v.size());
    r.insert(r.end(), v.begin(), v.end());
  }
  return r;
}

std::int32_t call(std::string_view in, std::uint8_t* out, std::size_t cap) {
  return lx_auto_decompose_input(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out,
                                 cap);
}

// Calls with a buffer of `cap` bytes pre-filled with 0xA5 and returns result and buffer.
std::pair<std::int32_t, Bytes> call_into(std::string_view in, std::size_t cap) {
  Bytes out(cap, 0xA5);
  const std::int32_t r = call(in, out.data(), cap);
  return {r, out};
}

// The sizes add up to 12 + 2 + 13 + 5 + 5 = 37 bytes.
const Bytes kRecordXTT = {
    0x00, 0x00, 0x00, 0x02,                                       // ts_len
    0x00, 0x00, 0x00, 0x0d,                                       // sig_len
    0x00, 0x00, 0x00, 0x02,                                       // value_count
    'T',  'T',                                                    // token
    'X',  '.',  '{',  'T',  'S',  '}',  '|',  'k',  '>',  0x01, ':', 0x01, '|',  // signature
    0x00, 0x00, 0x00, 0x01, 'a',                                  // value 0
    0x00, 0x00, 0x00, 0x01, '1',                                  // value 1
};

TEST(AutoDecomposeInput, SmallestRecord) {
  EXPECT_EQ(call(".|", nullptr, 0), -18);
  // A null output is a size query whatever capacity comes with it: 1000 would hold the record, yet
  // the answer stays -18.
  EXPECT_EQ(call(".|", nullptr, 1000), -18);

  const auto [r, out] = call_into(".|", 18);
  EXPECT_EQ(r, 18);
  const Bytes want = {0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, '.', '{', 'T', 'S', '}', '|'};
  EXPECT_EQ(out, want);
}

TEST(AutoDecomposeInput, RecordByteForByte) {
  ASSERT_EQ(kRecordXTT.size(), 37u);
  // A source prefix, a missing closing pipe and empty segments leave no trace, so all four texts
  // must give the same record.
  for (std::string_view in : {"X.TT|k>a:1|", "9;X.TT|k>a:1|", "X.TT|k>a:1", "X.TT||k>a:1||"}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(call(in, nullptr, 0), -37);
    const auto [r, out] = call_into(in, 37);
    EXPECT_EQ(r, 37);
    EXPECT_EQ(out, kRecordXTT);
  }
}

TEST(AutoDecomposeInput, OutputBufferSizes) {
  const std::string_view in = "X.TT|k>a:1|";

  // One byte short must leave the buffer untouched, not filled with the first 36 bytes of the
  // record.
  auto [r, out] = call_into(in, 36);
  EXPECT_EQ(r, -37);
  EXPECT_EQ(out, Bytes(36, 0xA5));

  std::tie(r, out) = call_into(in, 0);
  EXPECT_EQ(r, -37);

  std::tie(r, out) = call_into(in, 100);
  EXPECT_EQ(r, 37);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 37), kRecordXTT);
  EXPECT_EQ(Bytes(out.begin() + 37, out.end()), Bytes(63, 0xA5));
}

TEST(AutoDecomposeInput, RecordsOfVariousReadings) {
  struct Case {
    const char* name;
    std::string in;
    std::string token;
    std::string sig;
    std::vector<std::string> values;
  };
  const Case cases[] = {
      {"worked example", "7;D.S.AAAAAAAA|k1>a.u:12|k2>b:x:5||L|", "AAAAAAAA",
       "D.S.{TS}|k1>\x01:\x01|k2>\x01:\x01|L|", {"a.u", "12", "b:x", "5"}},
      {"empty values", "A.|k>:|", "", "A.{TS}|k>\x01:\x01|", {"", ""}},
      {"literal only", "A.B.C|k>v|a:b>c|", "C", "A.B.{TS}|k>v|a:b>c|", {}},
      {"multi-byte", "Gerät.Zeit|t>21,5:°C|", "Zeit", "Gerät.{TS}|t>\x01:\x01|", {"21,5", "°C"}},
      {"four-byte sequences", "d.\xF0\x9F\x98\x80|k>\xF4\x8F\xBF\xBF:x|", "\xF0\x9F\x98\x80",
       "d.{TS}|k>\x01:\x01|", {"\xF4\x8F\xBF\xBF", "x"}},
      {"embedded NUL", "d.T|k>a\0b:1|"s, "T", "d.{TS}|k>\x01:\x01|", {"a\0b"s, "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes want = record(c.token, c.sig, c.values);
    // The buffer has exactly the expected size, so a longer record would already show as a
    // negative result.
    const auto [r, out] = call_into(c.in, want.size());
    EXPECT_EQ(r, static_cast<std::int32_t>(want.size()));
    EXPECT_EQ(out, want);
  }
}

TEST(AutoDecomposeInput, MoreThanSixteenValues) {
  std::string in = "9;dev.TOKEN|";
  std::string sig = "dev.{TS}|";
  std::vector<std::string> values;
  // Segment i has a first value of i letters, so the lengths run from 0 to 8 and s0 contributes an
  // empty value. Nine segments give 18 values.
  for (int i = 0; i < 9; ++i) {
    in += "s" + std::to_string(i) + ">" + std::string(static_cast<std::size_t>(i), 'a') + ":" +
          std::to_string(100 + i) + "|";
    sig += "s" + std::to_string(i) + ">\x01:\x01|";
    values.push_back(std::string(static_cast<std::size_t>(i), 'a'));
    values.push_back(std::to_string(100 + i));
  }
  const Bytes want = record("TOKEN", sig, values);
  EXPECT_EQ(call(in, nullptr, 0), -static_cast<std::int32_t>(want.size()));
  const auto [r, out] = call_into(in, want.size());
  EXPECT_EQ(r, static_cast<std::int32_t>(want.size()));
  EXPECT_EQ(out, want);
}

// A result of 0 cannot be mistaken for a size, since even the smallest record has its 12-byte
// header. The size query and the call with a buffer must agree on it.
TEST(AutoDecomposeInput, FailuresGiveZeroAndWriteNothing) {
  struct Case {
    const char* name;
    std::string in;
  };
  // The first four rows break the reading's structure. In the fourth, everything up to the
  // semicolon counts as the prefix, which leaves "b:1|" with no dot in its head. The other rows
  // hold malformed UTF-8, and one has it in the prefix: the check covers bytes that never reach
  // the record.
  const Case cases[] = {
      {"no pipe", "X.T"},
      {"no pipe after prefix", "9;X.T"},
      {"head without dot", "XT|k>a.b:1|"},
      {"first semicolon inside a value", "X.T|k>a;b:1|"},
      {"lone continuation byte", "X.T|k>\x80:1|"},
      {"continuation byte at start", "\xBFX.T|k>a:1|"},
      {"overlong two-byte", "X.T|k>\xC0\xAF:1|"},
      {"overlong two-byte C1", "X.T|k>\xC1\xBF:1|"},
      {"overlong three-byte", "X.T|k>\xE0\x80\xAF:1|"},
      {"overlong four-byte", "X.T|k>\xF0\x8F\xBF\xBF:1|"},
      {"high surrogate", "X.T|k>\xED\xA0\x80:1|"},
      {"low surrogate", "X.T|k>\xED\xBF\xBF:1|"},
      {"above U+10FFFF", "X.T|k>\xF4\x90\x80\x80:1|"},
      {"byte F5", "X.T|k>\xF5\x80\x80\x80:1|"},
      {"byte FF", "X.T|k>\xFF:1|"},
      {"truncated at end", "X.T|k>a:\xE2\x82"},
      {"truncated before ASCII", "X.T|k>\xE2\x82:1|"},
      {"truncated four-byte", "X.T|k>\xF0\x9F\x98:1|"},
      {"invalid byte in the prefix", "9\xFF;X.T|k>a:1|"},
      {"invalid byte in a literal segment", "X.T|L\xC3|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call(c.in, nullptr, 0), 0);
    const auto [r, out] = call_into(c.in, 256);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, Bytes(256, 0xA5));
  }
}

TEST(AutoDecomposeInput, NullOrEmptyInputGivesZero) {
  Bytes out(64, 0xA5);
  EXPECT_EQ(lx_auto_decompose_input(nullptr, 0, out.data(), out.size()), 0);
  // The length claims 11 bytes, but a null pointer must give 0 all the same.
  EXPECT_EQ(lx_auto_decompose_input(nullptr, 11, out.data(), out.size()), 0);
  const Bytes in = bytes_of("X.TT|k>a:1|");
  EXPECT_EQ(lx_auto_decompose_input(in.data(), 0, out.data(), out.size()), 0);
  EXPECT_EQ(lx_auto_decompose_input(in.data(), 0, nullptr, 0), 0);
  EXPECT_EQ(out, Bytes(64, 0xA5));
}

TEST(AutoDecomposeInput, ReadsOnlyInLenBytes) {
  // The bytes after in_len would add a value, and the invalid byte would
  // fail the UTF-8 check, if they were read.
  const Bytes in = bytes_of("X.TT|k>a:1|q>r:s|\xFF");
  // The 11 bytes passed below are exactly "X.TT|k>a:1|", whose record takes 37 bytes.
  Bytes out(37, 0xA5);
  EXPECT_EQ(lx_auto_decompose_input(in.data(), 11, out.data(), out.size()), 37);
  EXPECT_EQ(out, kRecordXTT);
}

}  // namespace
