/*
 * Checks how a source hands out template ids and how a binary seed record is turned into the state
 * of a source. The tests build records byte by byte with seed_record, parse them through read_seed
 * and, where the effect on sending matters, put the result into a FusionState with replace_source.
 * Encoding a reading afterwards shows which id a signature gets. Malformed records must yield no
 * value at all rather than a partly filled source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "wire/bytes.h"

namespace {

using lx::FusionState;
using lx::LAST_TID;
using lx::SourceState;

// The list is written in the order given and without merging, so a test can put ids out of order
// or repeat an id or a signature.
struct SeedTemplate {
  std::uint32_t tid;
  std::string sig;
  std::vector<std::string> values;
};

// Every number is four bytes, high byte first, and each string follows its length. Source 7 with
// the single template {3, "S", {"a"}} takes 26 bytes: 8 for the source and the template count, 9
// for the id and signature, 4 for the value count and 5 for the value.
std::string seed_record(std::uint32_t aid, const std::vector<SeedTemplate>& templates) {
  std::string r;
  lx::append_be32(r, aid);
  lx::append_be32(r, static_cast<std::uint32_t>(templates.size()));
  for (const auto& t : templates) {
    lx::append_be32(r, t.tid);
    lx::append_be32(r, static_cast<std::uint32_t>(t.sig.size()));
    r += t.sig;
    lx::append_be32(r, static_cast<std::uint32_t>(t.values.size()));
    for (const auto& v : t.values) {
      lx::append_be32(r, static_cast<std::uint32_t>(v.size()));
      r += v;
    }
  }
  return r;
}

std::optional<std::pair<std::uint32_t, SourceState>> read_seed(std::string_view r) {
  return lx::read_seed_record(reinterpret_cast<const std::uint8_t*>(r.data()), r.size());
}

// Encodes a reading without values and returns the id it travelled under.
std::uint32_t send_signature(FusionState& st, std::uint32_t aid, std::string_view sig) {
  return lx::encode_reading(st, aid, {}, sig, {}).tid();
}

// The marker text keeps an unknown id apart from a known one whose value list is empty.
std::vector<std::string> values_of_tid(const SourceState& s, std::uint32_t tid) {
  const lx::ValueList* v = s.values_of(tid);
  return v ? *v : std::vector<std::string>{"<none>"};
}

TEST(TemplateState, NextTidRules) {
  const std::uint32_t aid = 7;
  // A failed ASSERT leaves only this lambda. The source is then absent from the fresh state, and
  // the find_source check in the loop ends the test.
  auto seed = [aid](FusionState& st, const std::vector<SeedTemplate>& templates) {
    auto seeded = read_seed(seed_record(aid, templates));
    ASSERT_TRUE(seeded.has_value());
    st.replace_source(seeded->first, std::move(seeded->second));
  };
  // The counter is set first so that the installed id meets a known value: it must end at the
  // larger of 30 and the id plus one, so 29 leaves 30 and 30 gives 31.
  auto install_with_next_30 = [aid](FusionState& st, std::uint32_t tid) {
    SourceState& s = st.source_of(aid);
    s.set_next_tid(30);
    std::vector<std::string_view> none;
    lx::install_template(s, "F.{TS}|", tid, none);
  };

  struct Case {
    const char* name;
    std::function<void(FusionState&)> setup;
    std::uint32_t want_next;
  };
  // An unseeded source starts at 24, while a seeded one continues after its highest id, whatever
  // the order, and starts at 1 if the record has no templates. With ids 5 and 0x80000000 a signed
  // comparison would pick 5 as the highest and give 6. The last id has no successor, so the
  // counter stays on it.
  const Case cases[] = {
      {"first use", [&](FusionState& st) { st.source_of(aid); }, 24},
      {"after one new signature", [&](FusionState& st) { send_signature(st, aid, "A"); }, 25},
      {"seeded 3 and 40", [&](FusionState& st) { seed(st, {{3, "S", {}}, {40, "T", {}}}); }, 41},
      {"seeded 40 then 3", [&](FusionState& st) { seed(st, {{40, "T", {}}, {3, "S", {}}}); }, 41},
      {"seeded none", [&](FusionState& st) { seed(st, {}); }, 1},
      {"seeded 5 and 2^31 (unsigned order)",
       [&](FusionState& st) { seed(st, {{0x80000000u, "S", {}}, {5, "T", {}}}); }, 0x80000001u},
      {"seeded the last id", [&](FusionState& st) { seed(st, {{LAST_TID, "S", {}}}); }, LAST_TID},
      {"full id 200 over next 30", [&](FusionState& st) { install_with_next_30(st, 200); }, 201},
      {"full id 10 over next 30", [&](FusionState& st) { install_with_next_30(st, 10); }, 30},
      {"full id 29 over next 30", [&](FusionState& st) { install_with_next_30(st, 29); }, 30},
      {"full id 30 over next 30", [&](FusionState& st) { install_with_next_30(st, 30); }, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionState st;
    c.setup(st);
    ASSERT_NE(st.find_source(aid), nullptr);
    EXPECT_EQ(st.find_source(aid)->next_tid(), c.want_next);
    // None of the setups uses this signature, so it must be given exactly the id that next_tid
    // reported.
    EXPECT_EQ(send_signature(st, aid, "NEW.{TS}|"), c.want_next);
  }
}

TEST(TemplateState, SourcesCountTheirIdsSeparately) {
  FusionState st;
  EXPECT_EQ(send_signature(st, 1, "A"), 24u);
  EXPECT_EQ(send_signature(st, 2, "A"), 24u);
  EXPECT_EQ(send_signature(st, 1, "B"), 25u);
  // A known signature gets its old id back and does not move the counter.
  EXPECT_EQ(send_signature(st, 1, "A"), 24u);
  EXPECT_EQ(st.find_source(2)->next_tid(), 25u);
  EXPECT_EQ(st.find_source(3), nullptr);
}

// Starting one below the end, A takes the last but one id and B the last; C finds the counter
// unable to advance and takes over B's id.
TEST(TemplateState, IdCounterStopsAtTheLastId) {
  FusionState st;
  st.source_of(7).set_next_tid(LAST_TID - 1);
  const std::vector<std::string_view> va{"a"}, vb{"b"}, vc{"c"};
  const auto fa = lx::encode_reading(st, 7, {}, "A", va);
  const auto fb = lx::encode_reading(st, 7, {}, "B", vb);
  const auto fc = lx::encode_reading(st, 7, {}, "C", vc);
  EXPECT_EQ(fa.tid(), LAST_TID - 1);
  EXPECT_EQ(fb.tid(), LAST_TID);
  EXPECT_EQ(fc.tid(), LAST_TID);
  // C is new as a signature, yet the id already holds "b", so its "c" is sent in full with all
  // three bits set.
  EXPECT_EQ(fc.flags(), lx::FLAG_NEW_TEMPLATE | lx::FLAG_VALUES_CHANGED | lx::FLAG_FULL);

  // The id holds C now, so B no longer maps to it: B again is new.
  const SourceState& s = *st.find_source(7);
  EXPECT_EQ(s.next_tid(), LAST_TID);
  EXPECT_FALSE(s.tid_of("B").has_value());
  EXPECT_EQ(s.tid_of("C"), LAST_TID);
  EXPECT_EQ(s.tid_to_sig().at(LAST_TID), "C");
  EXPECT_EQ(values_of_tid(s, LAST_TID), std::vector<std::string>{"c"});

  // The same rule without the encoder: assign_tid gives two signatures the same id once the
  // counter is at its end.
  SourceState bare;
  bare.set_next_tid(LAST_TID);
  EXPECT_EQ(bare.assign_tid("X"), LAST_TID);
  EXPECT_EQ(bare.assign_tid("Y"), LAST_TID);
  EXPECT_EQ(bare.next_tid(), LAST_TID);
}

TEST(SeedRecord, ReadsTemplatesIdsAndValues) {
  const std::string sig = std::string("D.{TS}|k>\x01:\x01|");
  // The four bytes of the source id all differ, so a wrong byte order would show. The first value
  // is empty and must be kept, as dropping it would shift "12" to the front.
  auto seeded = read_seed(seed_record(0xA1B2C3D4u, {{3, sig, {"", "12"}}, {9, "E", {}}}));
  ASSERT_TRUE(seeded.has_value());
  EXPECT_EQ(seeded->first, 0xA1B2C3D4u);
  const SourceState& s = seeded->second;
  EXPECT_EQ(s.tid_of(sig), 3u);
  EXPECT_EQ(s.tid_of("E"), 9u);
  EXPECT_EQ(s.tid_to_sig().at(3), sig);
  EXPECT_EQ(values_of_tid(s, 3), (std::vector<std::string>{"", "12"}));
  // A template without values has an empty list, not a null pointer, which is reserved for ids the
  // source does not know.
  ASSERT_NE(s.values_of(9), nullptr);
  EXPECT_TRUE(s.values_of(9)->empty());
  EXPECT_EQ(s.next_tid(), 10u);
}

TEST(SeedRecord, LaterTemplateWinsOnDuplicates) {
  {
    SCOPED_TRACE("same signature twice");
    auto seeded = read_seed(seed_record(7, {{3, "S", {"a"}}, {9, "S", {"b"}}}));
    ASSERT_TRUE(seeded.has_value());
    // The signature must lead to the later id, 9, and to the values stored there.
    EXPECT_EQ(seeded->second.tid_of("S"), 9u);
    EXPECT_EQ(values_of_tid(seeded->second, 9), std::vector<std::string>{"b"});
  }
  {
    SCOPED_TRACE("same id twice");
    auto seeded = read_seed(seed_record(7, {{3, "S", {"a"}}, {3, "T", {"b", "c"}}}));
    ASSERT_TRUE(seeded.has_value());
    EXPECT_EQ(seeded->second.tid_to_sig().at(3), "T");
    EXPECT_EQ(values_of_tid(seeded->second, 3), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(seeded->second.tid_of("T"), 3u);
    // The repeated id counts once: the counter is 3 + 1.
    EXPECT_EQ(seeded->second.next_tid(), 4u);
  }
}

TEST(SeedRecord, RecordMustEndExactlyAfterTheLastValue) {
  const std::string good = seed_record(7, {{3, "S", {"a", ""}}, {4, "", {"xyz"}}});
  ASSERT_TRUE(read_seed(good).has_value());
  // Tries all 49 proper prefixes of the record, so the cut falls inside each number and each
  // string as well as between them.
  for (std::size_t len = 0; len < good.size(); ++len) {
    SCOPED_TRACE(len);
    EXPECT_FALSE(read_seed(std::string_view(good).substr(0, len)).has_value());
  }
  EXPECT_FALSE(read_seed(good + '\0').has_value());
  EXPECT_FALSE(read_seed(good + "xyz").has_value());
}

// Counts and lengths that promise far more than the record holds must fail
// like any other overrun (and must not make the reader reserve that much).
TEST(SeedRecord, HugeCountsWithFewBytesFail) {
  auto be32 = [](std::uint32_t v) {
    std::string s;
    lx::append_be32(s, v);
    return s;
  };
  const std::string head = be32(7);
  // Stops right before the value count, so that each case can add its own.
  const std::string tpl = be32(3) + be32(1) + "S";
  struct Case {
    const char* name;
    std::string record;
  };
  // In the third case the first of two promised values is complete and only the second runs out of
  // bytes. The length 0xFFFFFFFE also catches a bounds check done in 32 bits: adding 4 to it would
  // wrap to 2.
  const Case cases[] = {
      {"template count", head + be32(0xFFFFFFFF) + tpl + be32(0)},
      {"value count", head + be32(1) + tpl + be32(0xFFFFFFFF) + be32(1) + "a"},
      {"value count just above the bytes", head + be32(1) + tpl + be32(2) + be32(1) + "a"},
      {"signature length", head + be32(1) + be32(3) + be32(0xFFFFFFFF) + "S" + be32(0)},
      {"value length", head + be32(1) + tpl + be32(1) + be32(0xFFFFFFFE) + "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_seed(c.record).has_value());
  }
}

TEST(SeedRecord, ReplacingASourceDropsAllItsEarlierTemplates) {
  FusionState st;
  const std::vector<std::string_view> vals{"v"};
  lx::encode_reading(st, 7, {}, "X", vals);
  lx::encode_reading(st, 7, {}, "Y", vals);
  lx::encode_reading(st, 8, {}, "X", vals);

  auto seeded = read_seed(seed_record(7, {{3, "S", {"a"}}}));
  ASSERT_TRUE(seeded.has_value());
  st.replace_source(seeded->first, std::move(seeded->second));

  const SourceState& s = *st.find_source(7);
  EXPECT_FALSE(s.tid_of("X").has_value());
  EXPECT_FALSE(s.tid_of("Y").has_value());
  // X and Y had ids 24 and 25 before the replacement, so neither id may survive in the new state.
  EXPECT_EQ(s.tid_to_sig().count(24), 0u);
  EXPECT_EQ(s.values_of(25), nullptr);
  EXPECT_EQ(s.tid_of("S"), 3u);
  EXPECT_EQ((*st.find_source(8)).tid_of("X"), 24u);

  // X counts as new again and takes the id after the seeded 3, with all three flag bits set.
  const auto again = lx::encode_reading(st, 7, {}, "X", vals);
  EXPECT_EQ(again.tid(), 4u);
  EXPECT_EQ(again.flags(), 7);
}

}  // namespace
