/*
 * Checks the receiving side: full packets install a template with its values, and heartbeats and
 * differences turn that state back into the text of a reading. Most tests install template 24 of
 * source 7, send one update through apply_update_text, and compare both the text and the stored
 * values. Order matters, because every update works on what the previous one left. A failed update
 * gives no text; whether the state changed depends on where it failed, which separate tests cover.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "tests/support/apply_update_text.h"

namespace {

using lx::FusionState;
using Values = std::vector<std::string>;

constexpr std::string_view TS = "AAECAwQF";
// Each \x01 byte is a slot for one value, filled in order, and {TS} is where the timestamp goes.
// With a and 12 this gives "D.S.AAECAwQF|k1>a:12|".
const std::string SIG = "D.S.{TS}|k1>\x01:\x01|";

// Spaces are skipped and digits are read in pairs, so "02 01 35" becomes three bytes, the last
// being the character 5.
std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// The views borrow from the caller's strings and are themselves gone when this returns.
void install(FusionState& st, std::uint32_t aid, std::uint32_t tid, std::string_view sig,
             const Values& values) {
  const std::vector<std::string_view> views(values.begin(), values.end());
  lx::apply_full(st, aid, tid, sig, views);
}

// The marker strings make a missing source or template differ from an empty value list, and they
// show up in the failure message.
Values stored(const FusionState& st, std::uint32_t aid = 7, std::uint32_t tid = 24) {
  auto it = st.sources().find(aid);
  if (it == st.sources().end()) return {"<no source>"};
  const lx::ValueList* v = it->second.values_of(tid);
  return v ? *v : Values{"<no values>"};
}

// Receiver that knows template 24 of source 7 with the values a and 12.
class Decoder : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so no test sees another's changes.
  void SetUp() override { install(st, 7, 24, SIG, {"a", "12"}); }

  std::optional<std::string> update(std::uint8_t cmd, std::string_view payload,
                                    std::uint32_t aid = 7, std::uint32_t tid = 24) {
    return lx_test::apply_update_text(st, aid, cmd, tid, TS, payload);
  }

  FusionState st;
};

TEST_F(Decoder, HeartbeatThenDifferenceThenHeartbeat) {
  EXPECT_EQ(update(127, ""), "D.S.AAECAwQF|k1>a:12|");
  // Mask 02 has only the second bit set, so the first value is kept. Length 1 and byte 35 then
  // replace 12 with 5.
  EXPECT_EQ(update(170, unhex("02 01 35")), "D.S.AAECAwQF|k1>a:5|");
  EXPECT_EQ(stored(st), (Values{"a", "5"}));
  EXPECT_EQ(update(127, ""), "D.S.AAECAwQF|k1>a:5|");
  // Applied again to whatever is stored: no record of seen packets.
  EXPECT_EQ(update(170, unhex("01 02 62 62")), "D.S.AAECAwQF|k1>bb:5|");
  EXPECT_EQ(update(170, unhex("01 02 62 62")), "D.S.AAECAwQF|k1>bb:5|");
}

// A heartbeat of the template rebuilt last only swaps the timestamp in the
// last text; every change in between must show in the next heartbeat.
TEST(DecoderHeartbeat, FollowsEveryChangeSinceTheLastRebuild) {
  struct Case {
    const char* name;
    std::function<void(FusionState&)> between;
    std::string ts;
    std::optional<std::string> text;
  };
  // The lambdas in the table hold this by reference, so it has to outlive the loop that calls
  // them.
  const std::vector<std::string_view> other = {"b", "13"};
  const Case cases[] = {
      {"nothing", [](FusionState&) {}, "BBBBBBBB", "D.S.BBBBBBBB|k1>a:12|"},
      {"nothing, a longer timestamp", [](FusionState&) {}, "BBBBBBBBBB",
       "D.S.BBBBBBBBBB|k1>a:12|"},
      {"nothing, an empty timestamp", [](FusionState&) {}, "", "D.S.|k1>a:12|"},
      {"nothing, a timestamp holding a slot byte", [](FusionState&) {}, "B\x01",
       "D.S.B\x01|k1>a:12|"},
      {"a difference",
       [](FusionState& st) { lx_test::apply_update_text(st, 7, 170, 24, TS, "\x02\x01" "5"); },
       "BBBBBBBB", "D.S.BBBBBBBB|k1>a:5|"},
      {"a full packet",
       [&other](FusionState& st) { lx::apply_full(st, 7, 24, SIG, other); },
       "BBBBBBBB", "D.S.BBBBBBBB|k1>b:13|"},
      {"an encoded reading",
       [&other](FusionState& st) { lx::encode_reading(st, 7, {}, SIG, other); },
       "BBBBBBBB", "D.S.BBBBBBBB|k1>b:13|"},
      {"a heartbeat of another template",
       [](FusionState& st) {
         // Rebuilding template 25 makes it the last one rebuilt. The next heartbeat of 24 must not
         // reuse the text of 25.
         install(st, 7, 25, "E.{TS}|\x01|", {"x"});
         lx_test::apply_update_text(st, 7, 127, 25, TS, "");
       },
       "BBBBBBBB", "D.S.BBBBBBBB|k1>a:12|"},
      {"the source replaced", [](FusionState& st) { st.replace_source(7, lx::SourceState{}); },
       "BBBBBBBB", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    install(st, 7, 24, SIG, {"a", "12"});
    // This first heartbeat is the rebuild that the later one could reuse, so it has to come before
    // the change.
    ASSERT_EQ(lx_test::apply_update_text(st, 7, 127, 24, TS, ""), "D.S.AAECAwQF|k1>a:12|");
    c.between(st);
    EXPECT_EQ(lx_test::apply_update_text(st, 7, 127, 24, c.ts, ""), c.text);
  }
}

// A payload is a mask, lowest bit for the first value, followed by a length and bytes for each
// value whose bit is set. Two values need one mask byte. In the ff case the six bits above them
// are ignored, as are the bytes left after x and y.
TEST(DecoderDifference, PayloadsThatApply) {
  struct Case {
    const char* name;
    const char* payload;
    const char* text;
  };
  const Case cases[] = {
      {"second value", "02 01 35", "D.S.AAECAwQF|k1>a:5|"},
      {"first value", "01 01 78", "D.S.AAECAwQF|k1>x:12|"},
      {"both, second empty", "03 01 78 00", "D.S.AAECAwQF|k1>x:|"},
      {"no bits", "00", "D.S.AAECAwQF|k1>a:12|"},
      {"bits beyond the values and trailing bytes", "ff 01 78 01 79 ee ee 05",
       "D.S.AAECAwQF|k1>x:y|"},
      {"value holding delimiters", "01 05 7c 3e 3a 7b 7d", "D.S.AAECAwQF|k1>|>:{}:12|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    install(st, 7, 24, SIG, {"a", "12"});
    EXPECT_EQ(lx_test::apply_update_text(st, 7, 170, 24, TS, unhex(c.payload)), c.text);
    // The heartbeat carries no values, so an equal text shows that the difference was stored and
    // not merely written out.
    EXPECT_EQ(lx_test::apply_update_text(st, 7, 127, 24, TS, ""), c.text);
  }
}

// A difference applies as a whole or not at all. In 03 01 78 05 79 the first value is complete,
// but the second claims five bytes where one is left, so a must stay a.
TEST(DecoderDifference, FailuresLeaveTheStateAsItWas) {
  struct Case {
    const char* name;
    std::uint32_t aid;
    std::uint8_t cmd;
    std::uint32_t tid;
    const char* payload;
  };
  const Case cases[] = {
      {"both bits, no entries", 7, 170, 24, "03"},
      {"empty payload", 7, 170, 24, ""},
      {"missing length byte", 7, 170, 24, "01"},
      {"value past the end", 7, 170, 24, "01 02 78"},
      {"second length byte missing", 7, 170, 24, "03 01 78"},
      {"second value past the end", 7, 170, 24, "03 01 78 05 79"},
      {"secure heartbeat", 7, 128, 24, ""},
      {"secure difference", 7, 171, 24, "02 01 35"},
      {"full", 7, 63, 24, ""},
      {"command 0", 7, 0, 24, ""},
      {"unknown source", 8, 127, 24, ""},
      {"unknown source, difference", 8, 170, 24, "02 01 35"},
      {"unknown template", 7, 127, 25, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    install(st, 7, 24, SIG, {"a", "12"});
    EXPECT_FALSE(lx_test::apply_update_text(st, c.aid, c.cmd, c.tid, TS, unhex(c.payload)).has_value());
    EXPECT_EQ(stored(st), (Values{"a", "12"}));
    // An update for source 8 or template 25 must not leave an empty entry behind either, so the
    // counts are checked as well as the values.
    EXPECT_EQ(st.sources().size(), 1u);
    EXPECT_EQ(st.find_source(7)->tid_to_sig().size(), 1u);
    EXPECT_EQ(st.find_source(7)->tid_to_vals().size(), 1u);
  }
}

TEST_F(Decoder, TemplateMissingSignatureOrValuesFails) {
  lx::SourceState& s = st.source_of(7);
  // Template 30 gets a signature without values and template 31 values without a signature. A
  // rebuild needs both.
  s.bind("D.{TS}|", 30);
  s.set_values(31, lx::ValueList{});
  EXPECT_FALSE(update(127, "", 7, 30).has_value());
  EXPECT_FALSE(update(127, "", 7, 31).has_value());
  EXPECT_FALSE(update(170, "00", 7, 31).has_value());
  // Looking up the missing values must not have created them.
  EXPECT_EQ(s.tid_to_vals().count(30), 0u);
}

// The number of slots has to equal the number of values, and a placeholder is required. Only the
// first {TS} is replaced. Inserted text is not scanned again: a value of {TS} or one holding a
// slot byte comes out unchanged and uses up no further value.
TEST(DecoderRebuild, SlotsAndPlaceholders) {
  struct Case {
    const char* name;
    std::string sig;
    Values values;
    std::string ts;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"no values", "D.{TS}|", {}, "T", "D.T|"},
      {"slot left over", "D.{TS}|\x01|\x01|\x01|", {"p", "q"}, "T", std::nullopt},
      {"one slot for two values", "D.{TS}|\x01|", {"p", "q"}, "T", std::nullopt},
      {"no placeholder", "D.X|k>\x01:\x01|", {"p", "q"}, "T", std::nullopt},
      {"only the first placeholder", "D.{TS}|{TS}>\x01:\x01|", {"p", "q"}, "T",
       "D.T|{TS}>p:q|"},
      {"value that looks like the placeholder", "D.{TS}|k>\x01:\x01|", {"{TS}", "q"}, "T",
       "D.T|k>{TS}:q|"},
      {"value holding a slot byte", "D.{TS}|k>\x01:\x01|", {std::string("p\x01q"), "z"}, "T",
       "D.T|k>p\x01q:z|"},
      {"timestamp holding a slot byte", "D.{TS}|k>\x01:\x01|", {"x", "y"},
       std::string("A\x01" "B"), "D.A\x01" "B|k>x:y|"},
      {"empty timestamp and values", "D.{TS}|k>\x01:\x01|", {"", ""}, "", "D.|k>:|"},
      {"slot before the placeholder", "D\x01.{TS}|k>\x01:\x01|", {"p", "q", "r"}, "T",
       "Dp.T|k>q:r|"},
      {"value holding a slot byte before the placeholder", "D\x01.{TS}|\x01|",
       {std::string("p\x01"), "q"}, "T", "Dp\x01.T|q|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    install(st, 7, 24, c.sig, c.values);
    EXPECT_EQ(lx_test::apply_update_text(st, 7, 127, 24, c.ts, ""), c.text);
    // Holds for the failing cases too, since a heartbeat never alters values.
    EXPECT_EQ(stored(st), c.values);
  }
}

// Here the payload itself is valid and is stored before the rebuild fails on the signature. No
// text therefore does not imply an unchanged state, unlike with a malformed payload.
TEST(DecoderRebuild, DifferenceStaysAppliedWhenTheRebuildFails) {
  struct Case {
    const char* name;
    std::string sig;
  };
  const Case cases[] = {
      {"one slot for two values", "D.{TS}|\x01|"},
      {"no placeholder", "D.X|k>\x01:\x01|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    install(st, 7, 24, c.sig, {"p", "q"});
    EXPECT_FALSE(lx_test::apply_update_text(st, 7, 170, 24, TS, unhex("02 01 35")).has_value());
    // The second value went from q to 5 although no text came back.
    EXPECT_EQ(stored(st), (Values{"p", "5"}));
  }
}

TEST(DecoderFull, InstallsTemplateAndRaisesNextTid) {
  FusionState st;
  install(st, 7, 5, "A.{TS}|", {});
  // Template 5 does not lower the next id, which stays at 24. Installing 200 moves it to 201, so
  // an id issued later cannot collide with an installed one.
  EXPECT_EQ(st.find_source(7)->next_tid(), 24u);
  install(st, 8, 200, "A.{TS}|", {});
  EXPECT_EQ(st.find_source(8)->next_tid(), 201u);
  EXPECT_EQ(lx_test::apply_update_text(st, 7, 127, 5, TS, ""), "A.AAECAwQF|");
}

// Signatures and ids map to each other one to one, so giving an id a new signature has to drop the
// old link as well as the old values.
TEST_F(Decoder, FullPacketReplacesWhatTheTemplateHeld) {
  install(st, 7, 24, SIG, {"b", "13"});
  EXPECT_EQ(update(127, ""), "D.S.AAECAwQF|k1>b:13|");

  const std::string other = "E.{TS}|\x01|";
  install(st, 7, 24, other, {"z"});
  EXPECT_EQ(update(127, ""), "E.AAECAwQF|z|");
  EXPECT_EQ((*st.find_source(7)).tid_of(other), 24u);
  // The signature the id held before no longer maps to it.
  EXPECT_FALSE((*st.find_source(7)).tid_of(SIG).has_value());

  // The signature that lost id 24 can be bound again under another id, and the next id follows to
  // 41.
  install(st, 7, 40, SIG, {"c", "1"});
  EXPECT_EQ((*st.find_source(7)).tid_of(SIG), 40u);
  EXPECT_EQ(update(127, "", 7, 40), "D.S.AAECAwQF|k1>c:1|");
  EXPECT_EQ(st.find_source(7)->next_tid(), 41u);
}

}  // namespace
