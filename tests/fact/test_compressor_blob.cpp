/*
 * Checks how lx::read_compressor_blob parses the binary configuration of a fact compressor. Blob
 * assembles the bytes through chained calls, read passes them to the parser, and the tests inspect
 * the returned optional. The layout is a 4-byte precision, a flag byte, then the unit list and the
 * state list, both a 4-byte count followed by key and value texts. Blob checks nothing itself, so
 * malformed input is built with the same calls as valid input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fact/fact.h"

namespace {

using namespace std::literals;

class Blob {
 public:
  Blob& u32(std::uint32_t v) {
    // Most significant byte first: 2 becomes 00 00 00 02. The shift has to be signed, since the
    // loop ends when it drops from 0 to -8.
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  Blob& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Blob& text(std::string_view s) {
    // The prefix counts bytes, not characters, so "\xC3\xA4" gets length 2.
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  Blob& pair(std::string_view key, std::string_view value) { return text(key).text(value); }
  Blob& raw(std::string_view s) {
    // No length prefix, which lets a test place fewer bytes than an earlier count or length
    // announced.
    bytes_.append(s);
    return *this;
  }
  // Drops the last n bytes.
  Blob& cut(std::size_t n) {
    // n must not exceed the current size, or the unsigned subtraction wraps around.
    bytes_.resize(bytes_.size() - n);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::optional<lx::FactCompressor> read(const Blob& b) {
  return lx::read_compressor_blob(reinterpret_cast<const std::uint8_t*>(b.bytes().data()),
                                  b.bytes().size());
}

// precision, flag, no units, no states
Blob empty_config(std::uint32_t precision, std::uint8_t flag = 0) {
  // The chain yields a reference to the temporary Blob; returning by value copies it before the
  // temporary is destroyed.
  return Blob().u32(precision).u8(flag).u32(0).u32(0);
}

TEST(CompressorBlob, AcceptedHeaders) {
  struct Case {
    const char* what;
    Blob blob;
    std::int64_t scale;
    bool seconds_to_ms;
  };
  const Case cases[] = {
      {"minimal", empty_config(2), 100, false},
      {"precision 0", empty_config(0), 1, false},
      {"precision 4", empty_config(4), 10000, false},
      {"precision 18", empty_config(18), 1'000'000'000'000'000'000, false},
      {"flag 1", empty_config(4, 1), 10000, true},
      {"any non-zero flag", empty_config(4, 0x80), 10000, true},
  };
  for (const Case& c : cases) {
    const auto comp = read(c.blob);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(comp.has_value()) << c.what;
    // The scale is 10 to the power of the precision. 10^18 still fits a signed 64-bit integer and
    // 10^19 does not, hence 18 is accepted here and 19 is refused in the Rejected test.
    EXPECT_EQ(comp->scale, c.scale) << c.what;
    EXPECT_EQ(comp->ts_seconds_to_ms, c.seconds_to_ms) << c.what;
    EXPECT_TRUE(comp->unit_codes.empty()) << c.what;
    EXPECT_TRUE(comp->state_codes.empty()) << c.what;
  }
  // 4 + 1 + 4 + 4 bytes, the smallest blob accepted here.
  EXPECT_EQ(empty_config(2).bytes().size(), 13u);
}

TEST(CompressorBlob, Rejected) {
  const std::string minimal = empty_config(2).bytes();
  struct Case {
    const char* what;
    Blob blob;
  };
  // A wrong count makes the parser take later fields for entries. With a unit count of 2 and one
  // pair, the zero state count is read as an empty second key, and nothing is left for its value.
  const Case cases[] = {
      {"empty", Blob()},
      {"precision only", Blob().u32(2)},
      {"5 bytes", Blob().u32(2).u8(0)},
      {"8 bytes", Blob().u32(2).u8(0).raw("\0\0\0"sv)},
      {"no state count", Blob().u32(2).u8(0).u32(0)},
      {"state count cut", Blob().u32(2).u8(0).u32(0).raw("\0\0"sv)},
      {"precision 19", empty_config(19)},
      {"precision 2^32-1", empty_config(0xFFFFFFFF)},
      {"trailing byte", Blob().raw(minimal).u8(0)},
      {"cut inside a key", Blob().u32(2).u8(0).u32(1).u32(5).raw("abc")},
      {"cut inside a length", Blob().u32(2).u8(0).u32(1).pair("m", "M").u32(0).cut(1)},
      {"cut inside a state value", Blob().u32(2).u8(0).u32(0).u32(1).text("ok").u32(2).raw("K")},
      {"unit count above entries", Blob().u32(2).u8(0).u32(2).pair("m", "M").u32(0)},
      {"state count above entries", Blob().u32(2).u8(0).u32(0).u32(1)},
      {"huge unit count", Blob().u32(2).u8(0).u32(0xFFFFFFFF).u32(0)},
      {"unit key 0xFF", Blob().u32(2).u8(0).u32(1).pair("\xFF", "M").u32(0)},
      {"unit value cut sequence", Blob().u32(2).u8(0).u32(1).pair("m", "\xC3").u32(0)},
      {"state key overlong", Blob().u32(2).u8(0).u32(0).u32(1).pair("\xC0\xAF", "K")},
      {"state value surrogate", Blob().u32(2).u8(0).u32(0).u32(1).pair("ok", "\xED\xA0\x80")},
      {"state value lone continuation", Blob().u32(2).u8(0).u32(0).u32(1).pair("ok", "\x80")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(read(c.blob).has_value()) << c.what;
  }
  // 13 is the length of a valid minimal blob, so the length alone gives no reason to refuse.
  EXPECT_FALSE(lx::read_compressor_blob(nullptr, 13).has_value());
}

TEST(CompressorBlob, ListsAreReadInOrder) {
  const Blob blob = Blob()
                        .u32(4)
                        .u8(1)
                        .u32(2)
                        .pair("celsius", "C")
                        .pair("", "")  // empty texts are allowed
                        .u32(2)
                        .pair("online", "1")
                        .pair("m\xC3\xA4\xC3\x9F", "\xE2\x82\xAC");  // multi-byte UTF-8
  const auto comp = read(blob);
  ASSERT_TRUE(comp.has_value());
  EXPECT_EQ(comp->unit_codes, (lx::CodeMap{{"celsius", "C"}, {"", ""}}));
  EXPECT_EQ(comp->state_codes,
            (lx::CodeMap{{"online", "1"}, {"m\xC3\xA4\xC3\x9F", "\xE2\x82\xAC"}}));
}

TEST(CompressorBlob, KeysAreLowerCasedAndLaterEntriesWin) {
  const Blob blob = Blob()
                        .u32(4)
                        .u8(0)
                        .u32(3)
                        .pair("KM", "k1")
                        .pair("km", "k2")
                        .pair("\xC3\x84Q-X", "Mixed")  // "ÄQ-X": only ASCII letters fold
                        .u32(2)
                        .pair("Online", "ON")
                        .pair("KM", "state");  // same key in the other list: independent
  const auto comp = read(blob);
  ASSERT_TRUE(comp.has_value());
  // Three entries go in and two remain: "KM" folds to "km" and is then replaced by "k2". The bytes
  // C3 84 stay as they are, while Q and X fold.
  EXPECT_EQ(comp->unit_codes, (lx::CodeMap{{"km", "k2"}, {"\xC3\x84q-x", "Mixed"}}));
  EXPECT_EQ(comp->state_codes, (lx::CodeMap{{"online", "ON"}, {"km", "state"}}));
}

}  // namespace

namespace {

Blob with_codes(std::string_view unit_code, std::string_view state_code) {
  return Blob().u32(4).u8(0).u32(1).pair("celsius", unit_code).u32(1).pair("ok", state_code);
}

}  // namespace

// Codes the reader would not read back as written are refused at creation
// (the issue's "C|x" and "K:1" among them); what it reads back is kept.
TEST(CompressorBlob, CodesMustComeBackAsWritten) {
  for (const std::string_view bad : {"C|x", "C@", "C;"}) {
    // The other code is a plain letter, so a refusal can only come from the bad one.
    EXPECT_FALSE(read(with_codes(bad, "K")).has_value()) << "unit code " << bad;
    EXPECT_FALSE(read(with_codes("C", bad)).has_value()) << "state code " << bad;
  }
  // A state code is written for the device too, outside any value.
  for (const std::string_view bad : {"K.1", "{TS}", "K\x01"}) {
    // "K.1" would decode as state "K" and unit "1.C", because the state ends at the first '.'.
    EXPECT_FALSE(read(with_codes("C", bad)).has_value()) << "state code " << bad;
  }
  // A unit travels inside a value, where the slot byte is text.
  for (const auto& [unit, state] : {std::pair{"m.s", "K:1"}, std::pair{"m:s>#&{TS}", ">#&"},
                                    std::pair{"C\x01", "K"}}) {
    // The state "K:1" survives because a ':' before the first '.' still belongs to the state.
    EXPECT_TRUE(read(with_codes(unit, state)).has_value()) << unit << " " << state;
  }
}
