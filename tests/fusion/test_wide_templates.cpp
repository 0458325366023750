// Templates of more than 128 values: a difference can address only their
// first 128, so the sender sends their changes as full frames, and the
// receiver takes a 16-byte mask for them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "tests/support/apply_update_text.h"
#include "tests/support/hex.h"

namespace {

using lx::FusionState;
using Values = std::vector<std::string>;

using lx_test::hex;

// Always uses source 7. The default signature has no value marks although values are passed, which
// is enough here because these tests never rebuild text from it. The views point into values and
// are only needed during the call.
lx::FusionFrame encode(FusionState& st, const Values& values, std::string_view sig = "W.{TS}|") {
  const std::vector<std::string_view> views(values.begin(), values.end());
  return lx::encode_reading(st, 7, {}, sig, views);
}

// Distinct marker texts show in a failure message whether the source or just the id was missing.
Values stored(const FusionState& st, std::uint32_t tid) {
  auto it = st.sources().find(7);
  if (it == st.sources().end()) return {"<no source>"};
  const lx::ValueList* v = it->second.values_of(tid);
  return v ? *v : Values{"<no values>"};
}

Values numbered(std::size_t n) {
  Values v;
  for (std::size_t i = 0; i < n; ++i) v.push_back("v" + std::to_string(i));
  return v;
}

// Works on its own copy, so the caller's list stays as it was. Positions must lie inside the list,
// since operator[] does not check them.
Values with(Values v, std::initializer_list<std::pair<std::size_t, std::string>> changes) {
  for (const auto& [pos, text] : changes) v[pos] = text;
  return v;
}

// "W.{TS}|" followed by one "\x01|" per value.
std::string wide_sig(std::size_t n) {
  std::string sig = "W.{TS}|";
  // The decoder tests rebuild text from this signature, so it needs exactly one mark for each
  // value.
  for (std::size_t i = 0; i < n; ++i) sig += "\x01|";
  return sig;
}

// The token here must be the same one the decoder tests pass to apply_update_text.
std::string joined(const Values& values) {
  std::string text = "W.AAECAwQF|";
  for (const auto& v : values) text += v + "|";
  return text;
}

TEST(WideTemplateRegression, EncoderSendsFullFrameInsteadOfDifference) {
  const std::string long_value(300, 'L');
  // Command 63, id 24 in four bytes, flags 6 for full and values changed, then a payload length of
  // 0.
  const std::string full = "3f 00 00 00 18 06 00 00 00 00";
  struct Case {
    const char* name;
    Values before;
    Values after;
    std::string frame;
  };
  // The size of the template decides, not the position: with 129 values even a change at position
  // 0 goes in full. In the 128-value difference the payload length 0x12 is 18: 16 mask bytes, one
  // length byte and the byte 'x'. Position 127 is the top bit of the first mask byte.
  const std::vector<Case> cases = {
      {"129 values, position 0 changes", numbered(129), with(numbered(129), {{0, "x"}}), full},
      {"129 values, position 128 changes", numbered(129), with(numbered(129), {{128, "x"}}),
       full},
      {"129 values, a value grows past 255 bytes", numbered(129),
       with(numbered(129), {{5, long_value}}), full},
      {"200 values, positions 3 and 150 change", numbered(200),
       with(numbered(200), {{3, "x"}, {150, long_value}}), full},
      {"129 values, nothing changes", numbered(129), numbered(129),
       "7f 00 00 00 18 00 00 00 00 00"},
      // The limits of smaller templates stay as they were.
      {"128 values, position 127 changes", numbered(128), with(numbered(128), {{127, "x"}}),
       "aa 00 00 00 18 02 00 00 00 12 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 78"},
      {"128 values, a value grows past 255 bytes", numbered(128),
       with(numbered(128), {{0, std::string(256, 'L')}}), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    // The first reading only sets up the template under id 24; the second one is the frame under
    // test.
    encode(st, c.before);
    EXPECT_EQ(hex(encode(st, c.after).bytes), c.frame);
    // The sender must remember the new values after a full frame too, or its next comparison would
    // use outdated ones.
    EXPECT_EQ(stored(st, 24), c.after);
  }
}

// With the id counter spent, a new signature shares an id that already holds
// 129 values; the fallback full frame then carries the new-template bit.
TEST(WideTemplateRegression, FallbackFullFrameOfANewTemplateHasFlags7) {
  FusionState st;
  st.source_of(7).set_next_tid(lx::LAST_TID);
  // A takes the last id and the counter cannot move on, so B gets the same one.
  encode(st, numbered(129), "A");
  const Values changed = with(numbered(129), {{128, "x"}});
  EXPECT_EQ(hex(encode(st, changed, "B").bytes), "3f ff ff ff ff 07 00 00 00 00");
  EXPECT_EQ(stored(st, lx::LAST_TID), changed);
}

TEST(WideTemplateRegression, DecoderAcceptsSixteenByteMask) {
  struct Case {
    const char* name;
    std::size_t count;
    std::string payload;
    Values after;
  };
  // Built by count, because a string literal would end at its first zero byte.
  const std::string zeros14(14, '\0');
  // Position 0 is the lowest bit of the last mask byte, so 0x01 there marks value 0 and 0x02 marks
  // value 1. After the mask come the marked values in rising position, each behind a length byte.
  // The "!" left over in the second case must be ignored.
  const std::vector<Case> cases = {
      {"129 values, positions 0 and 127", 129,
       std::string("\x80") + zeros14 + "\x01" + "\x01x" + "\x02yy",
       with(numbered(129), {{0, "x"}, {127, "yy"}})},
      {"200 values, position 1, trailing byte", 200,
       std::string(1, '\0') + zeros14 + "\x02" + "\x01z" + "!",
       with(numbered(200), {{1, "z"}})},
      {"129 values, empty mask", 129, std::string(16, '\0'), numbered(129)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    const Values before = numbered(c.count);
    const std::vector<std::string_view> views(before.begin(), before.end());
    lx::apply_full(st, 7, 24, wide_sig(c.count), views);
    EXPECT_EQ(lx_test::apply_update_text(st, 7, 170, 24, "AAECAwQF", c.payload), joined(c.after));
    EXPECT_EQ(stored(st, 24), c.after);
  }
}

TEST(WideTemplateRegression, DecoderRefusesShortWideMask) {
  FusionState st;
  const Values before = numbered(129);
  const std::vector<std::string_view> views(before.begin(), before.end());
  lx::apply_full(st, 7, 24, wide_sig(129), views);
  // Fewer than 16 mask bytes.
  EXPECT_FALSE(lx_test::apply_update_text(st, 7, 170, 24, "AAECAwQF", std::string(15, '\0')).has_value());
  // Rounding 129 bits up to whole bytes would give 17, but the mask stays at 16. The two parts
  // after it look like a seventeenth mask byte and a one-byte value.
  const std::string seventeen = std::string(16, '\0') + "\x01" + "\x01x";
  auto rebuilt = lx_test::apply_update_text(st, 7, 170, 24, "AAECAwQF", seventeen);
  // Read as 17 mask bytes this would mark value 0; with 16 nothing is marked
  // and the rest is trailing.
  EXPECT_EQ(rebuilt, joined(before));
  EXPECT_EQ(stored(st, 24), before);
}

}  // namespace
