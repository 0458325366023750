// Random series of readings from several sources go through the encoder on
// one state and the decoder on another; every reading must come out as the
// receiver's rebuilt text, and both states must agree at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "decompose/decompose.h"
#include "fusion/fusion.h"
#include "tests/support/apply_update_text.h"
#include "wire/base64.h"

namespace {

using Values = std::vector<std::string>;

// A slotted segment is written out as key, '>', first value, ':', second value, so it takes two
// entries of the value list; any other segment takes none.
struct Segment {
  bool slotted;
  std::string text;  // the key of a slotted segment, else the whole segment
};

struct Shape {
  std::string device;
  std::vector<Segment> segments;

  // Counts two values per slotted segment, so 64 of them make 128 values and 70 make 140.
  std::size_t value_count() const {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.slotted ? 2 : 0;
    return n;
  }
  // Must match, byte for byte, the signature decompose_input derives from the text; run_series
  // asserts this at each step. Device "D" with a slotted "k5" and a plain "ok" gives
  // "D.{TS}|k5>\x01:\x01|ok|", where each \x01 stands for one value.
  std::string signature() const {
    std::string sig = device + ".{TS}|";
    for (const auto& s : segments) sig += s.slotted ? s.text + ">\x01:\x01|" : s.text + "|";
    return sig;
  }
};

// Every random choice is drawn from one engine, so the seed alone fixes a series. Adding, dropping
// or reordering a draw changes everything that follows it.
class Generator {
 public:
  explicit Generator(std::uint64_t seed) : rng_(seed) {}

  // Needs n >= 1: with 0 the upper bound n - 1 would wrap to the largest size_t.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  Shape shape(std::size_t slotted) {
    static const char* const devices[] = {"D", "D.S", "dev-1", "a.b.c", "x"};
    // Some literals hold '>' or ':' but never a ':' after a '>', so none has the form of a slotted
    // segment and each must stay whole in the signature.
    static const char* const literals[] = {"L", "x.y", "note>here", "a:b>c", "ok", "~"};
    Shape s{devices[below(std::size(devices))], {}};
    for (std::size_t i = 0; i < slotted; ++i) {
      if (chance(0.2)) s.segments.push_back({false, literals[below(std::size(literals))]});
      s.segments.push_back({true, "k" + std::to_string(below(1000))});
    }
    if (chance(0.3)) s.segments.push_back({false, literals[below(std::size(literals))]});
    return s;
  }

  // Text for one value; a first value may hold ':' and '>', a second value
  // may hold '>' but no ':'.
  std::string short_value(bool first) {
    // None of the three alphabets contains '|', because that character ends a segment and would
    // split the value. The extra sets do hold \x01, the byte that marks a value in signatures.
    static const std::string plain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 -+_,%#@!~";
    static const std::string first_extra = std::string(":>.;\x01\x02\n", 7);
    static const std::string second_extra = std::string(">.;\x01\x02\n", 6);
    // A value may equal the timestamp placeholder of the signature, and must still come back as
    // plain text.
    if (chance(0.02)) return "{TS}";
    std::string v;
    // Lengths run from 0 to 12, so empty values occur as well.
    const std::size_t len = below(13);
    for (std::size_t i = 0; i < len; ++i) {
      const std::string& from = chance(0.1) ? (first ? first_extra : second_extra) : plain;
      v += from[below(from.size())];
    }
    return v;
  }

  // Gives 256 to 405 equal bytes, which is too long for a difference to carry.
  std::string long_value() { return std::string(256 + below(150), static_cast<char>('a' + below(26))); }

  std::string token() {
    std::uint8_t raw[lx::TIMESTAMP_LEN];
    for (auto& b : raw) b = static_cast<std::uint8_t>(below(256));
    std::string t;
    lx::b64url_encode(raw, sizeof raw, t);
    return t;
  }

 private:
  std::mt19937_64 rng_;
};

enum class Kind { Full, Difference, Heartbeat };

// What the sender must do, worked out from the values it last sent.
Kind expected_kind(const std::optional<Values>& last, const Values& now, bool force) {
  // Without earlier values of the same count there is nothing to compare with, so this test must
  // come before the loop indexes into last.
  if (!last || force || last->size() != now.size()) return Kind::Full;
  bool changed = false, too_long = false;
  for (std::size_t k = 0; k < now.size(); ++k) {
    if ((*last)[k] == now[k]) continue;
    changed = true;
    // Only a changed value counts here; a long value that stays the same does not rule out a
    // difference.
    too_long = too_long || now[k].size() > lx::MAX_DIFF_VALUE_LEN;
  }
  // Comes before the position limit, so a template of 140 unchanged values still yields a
  // heartbeat.
  if (!changed) return Kind::Heartbeat;
  if (now.size() > lx::MAX_DIFF_POSITIONS || too_long) return Kind::Full;
  return Kind::Difference;
}

// For a template never sent before, the earlier values count as empty. A first reading with values
// therefore has all three bits, while one without values has only the new-template and full bits.
// A forced repeat of unchanged values has the full bit alone.
std::uint8_t expected_flags(Kind kind, const std::optional<Values>& last, const Values& now) {
  const std::uint8_t fresh = last ? 0 : lx::FLAG_NEW_TEMPLATE;
  const Values before = last.value_or(Values{});
  switch (kind) {
    case Kind::Full:
      return fresh | lx::FLAG_FULL | (before == now ? 0 : lx::FLAG_VALUES_CHANGED);
    case Kind::Difference:
      return fresh | lx::FLAG_VALUES_CHANGED;
    default:
      return fresh;
  }
}

// Adds to seen and fallbacks rather than resetting them, so the caller can judge all the series
// together. A failed ASSERT returns from this function only.
void run_series(std::uint64_t seed, std::map<Kind, int>& seen, int& fallbacks) {
  Generator gen(seed);
  const std::uint32_t aids[] = {3, 7, 100000};

  // Per source: a few shapes, among them one grown and one shrunk by a
  // segment; the second source also has templates of 128 and 140 values.
  std::map<std::uint32_t, std::vector<Shape>> shapes;
  for (std::uint32_t aid : aids) {
    std::vector<Shape>& list = shapes[aid];
    std::vector<std::string> sigs;
    auto add = [&](Shape s) {
      // Two shapes with one signature would share an id in the sender but have separate entries in
      // sent, and the expected kind would then be worked out from outdated values.
      for (const auto& sig : sigs)
        if (sig == s.signature()) return;
      sigs.push_back(s.signature());
      list.push_back(std::move(s));
    };
    for (std::size_t slotted : {0, 1, 3, 8, 9}) add(gen.shape(slotted));
    // Index 2 is always the shape with three slotted segments: the counts 0, 1 and 3 give distinct
    // signatures, so add drops none of them. The copy matters too, since add may reallocate the
    // list.
    Shape grown = list[2];
    grown.segments.push_back({true, "extra"});
    add(grown);
    Shape shrunk = list[2];
    shrunk.segments.pop_back();
    add(shrunk);
    if (aid == 7) {
      add(gen.shape(64));
      add(gen.shape(70));
    }
  }

  lx::FusionState sender, receiver;
  // Both maps are keyed by source and shape index, which stands for one template.
  std::map<std::pair<std::uint32_t, std::size_t>, Values> current;  // the device's values
  std::map<std::pair<std::uint32_t, std::size_t>, Values> sent;     // as last sent
  std::map<std::uint32_t, std::size_t> last_shape;
  std::string sig_a, sig_b;

  for (int step = 0; step < 1500; ++step) {
    const std::uint32_t aid = aids[gen.below(std::size(aids))];
    const std::vector<Shape>& list = shapes[aid];
    // Staying on the previous shape three times out of four gives runs on one template, mixed with
    // switches back to templates used earlier.
    std::size_t idx = last_shape.count(aid) && gen.chance(0.75) ? last_shape[aid] : gen.below(list.size());
    last_shape[aid] = idx;
    const Shape& shape = list[idx];
    const auto key = std::make_pair(aid, idx);
    const std::size_t n = shape.value_count();

    Values& vals = current[key];
    // True on the first use of a shape that has values. A shape without values skips both branches
    // and keeps an empty list.
    if (vals.size() != n) {
      vals.clear();
      for (std::size_t k = 0; k < n; ++k) vals.push_back(gen.short_value(k % 2 == 0));
    } else if (n > 0 && !gen.chance(0.3)) {
      // At 0.3 a template of 128 values would change about 38 of them each time; at 0.01 it
      // changes about one, and sometimes none.
      const double p = n > 40 ? 0.01 : 0.3;
      for (std::size_t k = 0; k < n; ++k)
        if (gen.chance(p)) vals[k] = gen.chance(0.1) ? "" : gen.short_value(k % 2 == 0);
      if (gen.chance(0.05)) vals[gen.below(n)] = gen.long_value();
    }
    const bool force = gen.chance(0.05);
    const std::string token = gen.token();

    std::string expected = shape.device + "." + token + "|";
    // Empty segments are dropped by the sender and never come back.
    std::string body;
    std::size_t k = 0;
    for (const Segment& s : shape.segments) {
      const std::string seg = s.slotted ? s.text + ">" + vals[k] + ":" + vals[k + 1] : s.text;
      if (s.slotted) k += 2;
      while (gen.chance(0.1)) body += "|";
      // Only body receives the surplus bars; expected has exactly one after each segment.
      body += seg + "|";
      expected += seg + "|";
    }
    // Removes the bar after the last segment. The rebuilt text is still expected to end with it,
    // as expected keeps it.
    if (!body.empty() && gen.chance(0.5)) body.pop_back();
    // Without the prefix, a ';' in a value would end a prefix.
    const bool prefixed = gen.chance(0.8) || body.find(';') != std::string::npos;
    const std::string text = (prefixed ? std::to_string(aid) + ";" : std::string()) +
                             shape.device + "." + token + "|" + body;
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " + text);

    auto dec = lx::decompose_input(text, sig_a);
    ASSERT_TRUE(dec.has_value());
    ASSERT_EQ(sig_a, shape.signature());
    ASSERT_EQ(dec->timestamp_token, token);

    // Has to be copied before sent is overwritten below, as both the expected kind and the
    // expected flags depend on the earlier values.
    const std::optional<Values> last =
        sent.count(key) ? std::optional<Values>(sent[key]) : std::nullopt;
    const Kind kind = expected_kind(last, vals, force);
    const lx::FusionFrame frame =
        lx::encode_reading(sender, aid, {.force_full = force}, sig_a, dec->values);
    ++seen[kind];
    ASSERT_EQ(frame.flags(), expected_flags(kind, last, vals));
    sent[key] = vals;

    // Stays comparable when decoding fails: an empty optional never equals expected, so the final
    // check catches it.
    std::optional<std::string> rebuilt;
    if (kind == Kind::Full) {
      ASSERT_EQ(frame.cmd(), 63);
      ASSERT_TRUE(frame.payload().empty());
      // Counts full frames that were neither first nor forced, which leaves too many positions or
      // an overlong value as the cause.
      if (last && last->size() == n && !force) ++fallbacks;
      // A full frame has an empty payload, so the receiver splits the text itself, into its own
      // signature buffer.
      auto full = lx::decompose_input(text, sig_b);
      ASSERT_TRUE(full.has_value());
      lx::apply_full(receiver, aid, frame.tid(), sig_b, full->values);
      // Applying an empty heartbeat straight afterwards makes the receiver rebuild the text from
      // what apply_full has just stored, so the stored template and values are checked too.
      rebuilt = lx_test::apply_update_text(receiver, aid, 127, frame.tid(), full->timestamp_token, "");
    } else {
      ASSERT_EQ(frame.cmd(), kind == Kind::Heartbeat ? 127 : 170);
      rebuilt = lx_test::apply_update_text(receiver, aid, frame.cmd(), frame.tid(), token,
                                 frame.payload());
    }
    ASSERT_EQ(rebuilt, expected);
  }

  // The first reading of each template goes as a full frame, so the receiver has seen every id the
  // sender gave out and its counter must have followed.
  for (const auto& [aid, src] : sender.sources()) {
    SCOPED_TRACE(aid);
    const lx::SourceState* rx = receiver.find_source(aid);
    ASSERT_NE(rx, nullptr);
    EXPECT_EQ(rx->tid_to_sig(), src.tid_to_sig());
    EXPECT_EQ(rx->tid_to_vals(), src.tid_to_vals());
    EXPECT_EQ(rx->next_tid(), src.next_tid());
  }
}

TEST(FusionRoundTrip, RandomReadingsRebuildOnTheReceiver) {
  std::map<Kind, int> seen;
  int fallbacks = 0;
  for (std::uint64_t seed : {1u, 20240601u, 0xC0FFEEu}) {
    run_series(seed, seen, fallbacks);
    // Needed because a failed ASSERT in run_series does not end this test by itself.
    if (HasFatalFailure()) return;
  }
  // The series must have reached every branch of the sender.
  EXPECT_GT(seen[Kind::Full], 0);
  EXPECT_GT(seen[Kind::Difference], 0);
  EXPECT_GT(seen[Kind::Heartbeat], 0);
  // Changes that a difference cannot carry went as full frames.
  EXPECT_GT(fallbacks, 0);
}

}  // namespace
