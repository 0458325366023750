/*
 * Checks, byte for byte, the frames that encode_reading gives for a source's readings, and what
 * the FusionState holds afterwards. The expected hex is a command byte (3f full, 7f heartbeat, aa
 * difference), a four-byte template id, a flag byte, a four-byte payload length and the payload,
 * numbers high byte first. In the two OverTime tests the rows share one state, so an expected
 * frame depends on the rows before it and a row cannot be moved or dropped alone. The table of
 * single changes starts each case from a fresh state instead.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "tests/support/hex.h"

namespace {

using lx::FusionState;
using Values = std::vector<std::string>;

using lx_test::hex;

// Puts a space before each byte, so that the result can be appended straight to a hex prefix: "79"
// twice gives " 79 79".
std::string hex_repeat(const char* byte_hex, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += ' ';
    out += byte_hex;
  }
  return out;
}

// The views borrow from values, so the caller's strings must live until the call returns. On a
// fresh state the first signature gets template id 24, which is 00 00 00 18 in the frames.
lx::FusionFrame encode(FusionState& st, const Values& values, bool force = false,
                       std::string_view sig = "D.{TS}|", std::uint32_t aid = 7) {
  const std::vector<std::string_view> views(values.begin(), values.end());
  return lx::encode_reading(st, aid, {.force_full = force}, sig, views);
}

// A missing source or template comes back as a one-entry marker list, so a comparison fails with a
// readable difference instead of following a null pointer.
Values stored(FusionState& st, std::uint32_t tid, std::uint32_t aid = 7) {
  const lx::SourceState* s = st.find_source(aid);
  if (!s) return {"<no source>"};
  const lx::ValueList* v = (*s).values_of(tid);
  return v ? *v : Values{"<no values>"};
}

Values numbered(std::size_t n, std::string_view stem = "v") {
  Values v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(std::string(stem) + std::to_string(i));
  return v;
}

// Works on its own copy of v. Each position must be below v.size(), since operator[] does not
// check it.
Values with(Values v, std::initializer_list<std::pair<std::size_t, std::string>> changes) {
  for (const auto& [pos, text] : changes) v[pos] = text;
  return v;
}

TEST(Encoder, FramesOfOneTemplateOverTime) {
  struct Step {
    Values values;
    bool force;
    const char* frame;
  };
  // In the expected frames the flag byte adds 4 for a full frame, 2 for values that differ from
  // the stored ones and 1 for a new signature: 07 at first, 04 for a forced repeat, 06 for a
  // forced change. Another number of values goes full too. From a,b,x to p,b,q the mask is 05
  // (bits 0 and 2), followed by each changed value behind its length.
  const Step steps[] = {
      {{"a", "b", "c", "d"}, false, "3f 00 00 00 18 07 00 00 00 00"},
      {{"a", "b", "c", "d"}, false, "7f 00 00 00 18 00 00 00 00 00"},
      {{"a", "b", "x", "d"}, false, "aa 00 00 00 18 02 00 00 00 03 04 01 78"},
      {{"a", "b", "x", "d"}, true, "3f 00 00 00 18 04 00 00 00 00"},
      {{"a", "b", "x", "e"}, true, "3f 00 00 00 18 06 00 00 00 00"},
      {{"a", "b", "x"}, false, "3f 00 00 00 18 06 00 00 00 00"},
      {{"p", "b", "q"}, false, "aa 00 00 00 18 02 00 00 00 05 05 01 70 01 71"},
      {{"p", "b", "q"}, false, "7f 00 00 00 18 00 00 00 00 00"},
  };
  FusionState st;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto frame = encode(st, steps[i].values, steps[i].force);
    EXPECT_EQ(hex(frame.bytes), steps[i].frame);
    // A heartbeat or a difference carries only part of the reading, yet the state must hold all of
    // it, as the next difference is taken against it.
    EXPECT_EQ(stored(st, 24), steps[i].values);
  }
}

// With repetition R a change travels in R packets and a new template in R
// full ones; with refresh K every K-th packet is full. The settings may
// change from one reading to the next: the template's history is kept
// whatever they are.
TEST(Encoder, RepetitionAndRefreshOverTime) {
  struct Step {
    Values values;
    // Value 1 changes in packet 5, so with a repetition of 3 it travels in packets 5, 6 and 7.
    // Packet 7 therefore has mask 0a, for values 1 and 3.
    std::uint32_t repeat;
    // With 0 no row gets a periodic full frame. With 12 the twelfth packet is full, counted from
    // the template's first packet and not from the row where the setting changed.
    std::uint64_t refresh;
    const char* frame;
  };
  const Values base{"a", "b", "c", "d"};
  const Values x1{"a", "x", "c", "d"}, y3{"a", "x", "c", "y"}, z3{"a", "x", "c", "z"};
  // A repeated difference has flag byte 00, as its values equal the stored ones; the packet that
  // first brings the change has 02.
  const Step steps[] = {
      {base, 3, 0, "3f 00 00 00 18 07 00 00 00 00"},  // 1: new
      {base, 3, 0, "3f 00 00 00 18 04 00 00 00 00"},  // 2, 3: still among the first R
      {base, 3, 0, "3f 00 00 00 18 04 00 00 00 00"},
      {base, 3, 0, "7f 00 00 00 18 00 00 00 00 00"},
      {x1, 3, 0, "aa 00 00 00 18 02 00 00 00 03 02 01 78"},  // 5: value 1 changes
      {x1, 3, 0, "aa 00 00 00 18 00 00 00 00 03 02 01 78"},  // and travels again
      {y3, 3, 0, "aa 00 00 00 18 02 00 00 00 05 0a 01 78 01 79"},  // 7: with value 3
      {y3, 3, 0, "aa 00 00 00 18 00 00 00 00 03 08 01 79"},
      {y3, 3, 0, "aa 00 00 00 18 00 00 00 00 03 08 01 79"},
      {y3, 3, 0, "7f 00 00 00 18 00 00 00 00 00"},  // 10: no change in the last 3
      {y3, 1, 12, "7f 00 00 00 18 00 00 00 00 00"},
      {y3, 1, 12, "3f 00 00 00 18 04 00 00 00 00"},  // 12: the refresh
      {z3, 1, 0, "aa 00 00 00 18 02 00 00 00 03 08 01 7a"},
      {z3, 4, 0, "aa 00 00 00 18 00 00 00 00 03 08 01 7a"},  // 14: R = 4 sees packet 13
      {z3, 1, 0, "7f 00 00 00 18 00 00 00 00 00"},
  };
  FusionState st;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i + 1);
    const Step& s = steps[i];
    const std::vector<std::string_view> views(s.values.begin(), s.values.end());
    const auto frame = lx::encode_reading(
        st, 7, {.repeat = s.repeat, .refresh = s.refresh}, "D.{TS}|", views);
    EXPECT_EQ(hex(frame.bytes), s.frame);
    EXPECT_EQ(stored(st, 24), s.values);
  }
}

// Each case encodes `before` (when given) as the first reading of the
// template, then `after`, and checks the second frame.
TEST(Encoder, FrameForEachKindOfChange) {
  struct Case {
    const char* name;
    // nullopt means that the signature is new to the state. An empty list means that it was seen
    // with no values, so the same reading then gives a heartbeat and not a full frame.
    std::optional<Values> before;
    Values after;
    bool force;
    std::string frame;
  };
  const std::string v255(255, 'y');
  const std::string v256(256, 'y');
  const std::string v300(300, 'L');
  // The mask has one bit per value in whole bytes, high byte first: values 1 and 9 of ten give 02
  // 02, value 8 of nine gives 01 00. Changed values follow in rising order behind a one-byte
  // length, so 255 bytes still fit (payload 1 + 1 + 255 = 0x101), while a changed value of 256
  // bytes makes the frame full. An unchanged long value does not matter.
  const std::vector<Case> cases = {
      {"new signature, no values", std::nullopt, {}, false, "3f 00 00 00 18 05 00 00 00 00"},
      {"new signature, no values, forced", std::nullopt, {}, true,
       "3f 00 00 00 18 05 00 00 00 00"},
      {"new signature with values, forced", std::nullopt, {"a"}, true,
       "3f 00 00 00 18 07 00 00 00 00"},
      {"new signature with a long value", std::nullopt, {v300}, false,
       "3f 00 00 00 18 07 00 00 00 00"},
      {"no values, seen before", Values{}, {}, false, "7f 00 00 00 18 00 00 00 00 00"},
      {"fewer values", Values{"a", "b"}, {"a"}, false, "3f 00 00 00 18 06 00 00 00 00"},
      {"more values, one long", Values{"a"}, {"a", v300}, false,
       "3f 00 00 00 18 06 00 00 00 00"},
      {"forced with a long changed value", Values{"a"}, {v300}, true,
       "3f 00 00 00 18 06 00 00 00 00"},
      {"ten values, 1 and 9 change", numbered(10),
       with(numbered(10), {{1, "21.5"}, {9, "7"}}), false,
       "aa 00 00 00 18 02 00 00 00 09 02 02 04 32 31 2e 35 01 37"},
      {"hundred values, 3 and 90 change", numbered(100), with(numbered(100), {{3, "x"}, {90, "y"}}),
       false,
       "aa 00 00 00 18 02 00 00 00 11 00 04 00 00 00 00 00 00 00 00 00 00 08 01 78 01 79"},
      {"eight values, 7 changes", numbered(8), with(numbered(8), {{7, "z"}}), false,
       "aa 00 00 00 18 02 00 00 00 03 80 01 7a"},
      {"nine values, 8 changes", numbered(9), with(numbered(9), {{8, "z"}}), false,
       "aa 00 00 00 18 02 00 00 00 04 01 00 01 7a"},
      {"seventeen values, 16 changes", numbered(17), with(numbered(17), {{16, "z"}}), false,
       "aa 00 00 00 18 02 00 00 00 05 01 00 00 01 7a"},
      {"255-byte value", Values{"a"}, {v255}, false,
       "aa 00 00 00 18 02 00 00 01 01 01 ff" + hex_repeat("79", 255)},
      {"256-byte value beside a short change", Values{"a", "b"}, {"z", v256}, false,
       "3f 00 00 00 18 06 00 00 00 00"},
      {"unchanged long value beside a change", Values{v300, "a"}, {v300, "b"}, false,
       "aa 00 00 00 18 02 00 00 00 03 02 01 62"},
      {"value becomes empty", Values{"a"}, {""}, false, "aa 00 00 00 18 02 00 00 00 02 01 00"},
      {"empty value stays empty", Values{""}, {""}, false, "7f 00 00 00 18 00 00 00 00 00"},
      {"ab to abc", Values{"ab"}, {"abc"}, false, "aa 00 00 00 18 02 00 00 00 05 01 03 61 62 63"},
      {"abc to ab", Values{"abc"}, {"ab"}, false, "aa 00 00 00 18 02 00 00 00 04 01 02 61 62"},
      {"1.0 to 1.00", Values{"1.0"}, {"1.00"}, false,
       "aa 00 00 00 18 02 00 00 00 06 01 04 31 2e 30 30"},
      {"same bytes", Values{"1.0", "x"}, {"1.0", "x"}, false, "7f 00 00 00 18 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    if (c.before) encode(st, *c.before);
    const auto frame = encode(st, c.after, c.force);
    EXPECT_EQ(hex(frame.bytes), c.frame);
    EXPECT_EQ(frame.tid(), 24u);
    EXPECT_EQ(frame.payload().size(), frame.bytes.size() - lx::FRAME_HEADER_LEN);
    EXPECT_EQ(stored(st, 24), c.after);
  }
}

// Once the id counter is spent, a new signature lands on an id that holds
// another template. It must travel whole even when the values match, and the
// signature the id held must not map to it any more.
TEST(Encoder, SignatureLandingOnAHeldIdIsSentWhole) {
  FusionState st;
  // Puts the counter on its last id, so that A takes it and B finds the counter spent.
  st.source_of(7).set_next_tid(lx::LAST_TID);
  EXPECT_EQ(hex(encode(st, {"a"}, false, "A").bytes), "3f ff ff ff ff 07 00 00 00 00");
  // The flag byte lacks the 2 because the value equals the one held under A; the new signature
  // alone has the frame sent full.
  EXPECT_EQ(hex(encode(st, {"a"}, false, "B").bytes), "3f ff ff ff ff 05 00 00 00 00");
  const lx::SourceState& s = *st.find_source(7);
  EXPECT_EQ(s.tid_of("B"), lx::LAST_TID);
  EXPECT_FALSE(s.tid_of("A").has_value());
  // A lost its id to B, so it counts as new again and takes the id back.
  EXPECT_EQ(hex(encode(st, {"a"}, false, "A").bytes), "3f ff ff ff ff 05 00 00 00 00");
}

}  // namespace
