// A reading that differs from the source's last one inside a value is taken
// apart from the last one's decomposition: it must give exactly what
// decomposing it gives, or nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "decompose/decompose.h"
#include "fusion/fusion.h"

namespace {

using lx::InputKey;
using lx::SourceState;
using lx::ValueViews;

// The text around its timestamp token, as the sending calls key it.
InputKey key_of(std::string_view text) {
  const auto parts = lx::split_reading(text);
  const std::string_view token = parts->timestamp_token;
  const auto at = static_cast<std::size_t>(token.data() - text.data());
  return {text.substr(0, at), text.substr(at + token.size())};
}

SourceState remembering(std::string_view text, std::uint32_t tid) {
  std::string sig;
  const auto d = lx::decompose_input(text, sig);
  SourceState s;
  s.remember_input(key_of(text), tid, d->values);
  return s;
}

// Gives the template and values exactly when the text decomposes into the
// last text's signature with these values.
void expect_matches_decomposition(const SourceState& s, std::string_view last,
                                  std::string_view text, bool& taken) {
  std::string last_sig, sig;
  ASSERT_TRUE(lx::decompose_input(last, last_sig));
  std::uint32_t tid = 0;
  ValueViews values;
  std::size_t changed = 0;
  taken = lx::split_reading(text) && s.changed_input_values(key_of(text), tid, values, changed);
  if (!taken) return;
  const auto d = lx::decompose_input(text, sig);
  ASSERT_TRUE(d) << text;
  EXPECT_EQ(sig, last_sig) << last << " -> " << text;
  EXPECT_EQ(tid, 24u);
  ASSERT_EQ(values.size(), d->values.size()) << text;
  std::string last_sig_again;
  const auto before = lx::decompose_input(last, last_sig_again);
  for (std::size_t k = 0; k < values.size(); ++k) {
    EXPECT_EQ(values[k], d->values[k]) << text << " value " << k;
    // Only the position reported as changed may differ from the last text.
    if (k != changed) {
      EXPECT_EQ(values[k], before->values[k]) << text << " value " << k;
    }
    // Views into the new text, as the decomposition's are.
    EXPECT_EQ(values[k].data(), d->values[k].data()) << text << " value " << k;
  }
}

// `text` with up to two bytes at a random place replaced by up to
// `max_inserted` - 1 bytes drawn from `alphabet`.
std::string random_edit(std::string text, std::string_view alphabet, std::size_t max_inserted,
                        std::mt19937& rng) {
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::size_t at = pick(text.size() + 1);
  const std::size_t cut = std::min(pick(3), text.size() - at);
  std::string inserted;
  for (std::size_t i = pick(max_inserted); i > 0; --i) inserted += alphabet[pick(alphabet.size())];
  text.replace(at, cut, inserted);
  return text;
}

TEST(ChangedInput, TableOfChanges) {
  const std::string last = "7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>:|";
  struct Case {
    const char* text;
    bool taken;
  };
  const Case cases[] = {
      {"7;D.S.AAECAwQG|k1>a.u:12|k2>b:x:5||L|k3>:|", true},   // token only
      {"7;D.S.AAECAwQF|k1>a.u:13|k2>b:x:5||L|k3>:|", true},   // second value
      {"7;D.S.AAECAwQF|k1>a.uu:12|k2>b:x:5||L|k3>:|", true},  // first value grows
      {"7;D.S.AAECAwQF|k1>:12|k2>b:x:5||L|k3>:|", true},      // to empty
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>q:|", true},  // from empty
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>:9|", true},  // last, at the end
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>:|x", false},  // a new literal
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:y:5||L|k3>:|", true},   // inside b:x
      {"7;D.S.AAECAwQF|k1>a.u:1:2|k2>b:x:5||L|k3>:|", false},  // a ':' moves the cut
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b>x:5||L|k3>:|", false},   // a '>'
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5|||k3>:|", false},    // literal dropped
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||M|k3>:|", false},   // literal changed
      {"7;D.S.AAECAwQF|k9>a.u:12|k2>b:x:5||L|k3>:|", false},   // key changed
      {"8;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>:|", false},   // prefix changed
      {"7;D.T.AAECAwQF|k1>a.u:12|k2>b:x:5||L|k3>:|", false},   // device changed
      {"7;D.S.AAECAwQF|k1>a.u:1\x01|k2>b:x:5||L|k3>:|", false},  // slot byte
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5;||L|k3>:|", false},  // a ';'
      {"7;D.S.AAECAwQF|k1>a.u:12|k2>b:x:5|L|k3>:|", false},    // a '|' less
      {"7;D.S.AAECAwQF|k1>a.u:123|k2>b:x:6||L|k3>:|", false},  // two values
  };
  const SourceState s = remembering(last, 24);
  for (const Case& c : cases) {
    bool taken = false;
    expect_matches_decomposition(s, last, c.text, taken);
    EXPECT_EQ(taken, c.taken) << c.text;
  }
}

TEST(ChangedInput, NothingRememberedOrForgotten) {
  const std::string last = "D.S.AAECAwQF|k>1:2|";
  const std::string text = "D.S.AAECAwQF|k>1:3|";
  std::uint32_t tid;
  ValueViews values;
  std::size_t changed;
  EXPECT_FALSE(SourceState().changed_input_values(key_of(text), tid, values, changed));
  // Values that are not views into the input's tail are not remembered.
  SourceState copies;
  const std::string_view held[] = {"1", "2"};
  copies.remember_input(key_of(last), 24, held);
  EXPECT_FALSE(copies.changed_input_values(key_of(text), tid, values, changed));
  // A template that changes drops what was remembered.
  SourceState s = remembering(last, 24);
  ASSERT_TRUE(s.changed_input_values(key_of(text), tid, values, changed));
  EXPECT_EQ(changed, 1u);
  const std::string_view now[] = {"1", "3"};
  s.set_values(24, now);
  EXPECT_FALSE(s.changed_input_values(key_of(text), tid, values, changed));
}

// Random edits of random readings, with the bytes that cut a reading among
// the inserted ones: whatever is taken agrees with the decomposition.
TEST(ChangedInput, RandomEditsAgreeWithTheDecomposition) {
  std::mt19937 rng(24);
  const std::string alphabet = "ab1.:>|;{}\x01 ";
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  std::size_t taken_count = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string last = pick(2) ? "17;" : "";
    last += "DEV.K.AAECAwQF|";
    const std::size_t segments = 1 + pick(5);
    for (std::size_t i = 0; i < segments; ++i) {
      last += "t" + std::to_string(i);
      last += pick(5) ? ">" + std::string(pick(4), 'v') + ":" + std::string(pick(3), '9') : "";
      last += "|";
    }
    std::string sig;
    if (!lx::decompose_input(last, sig)) continue;
    const SourceState s = remembering(last, 24);
    const std::string text = random_edit(last, alphabet, 3, rng);
    bool taken = false;
    expect_matches_decomposition(s, last, text, taken);
    taken_count += taken;
    if (HasFailure()) return;
  }
  EXPECT_GT(taken_count, 300u);
}

// A stream of edits, each taken one remembered by remember_changed_input
// after the template's value was changed as an encoding changes it: the
// state then answers every next edit as one that remembered the same text
// from its decomposition.
TEST(ChangedInput, RememberingAChangeAgreesWithRememberingTheText) {
  std::mt19937 rng(2024);
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  const std::string alphabet = "ab19.";  // never a byte that cuts a reading
  for (int stream = 0; stream < 200; ++stream) {
    std::string text = pick(2) ? "17;DEV.K.AAECAwQF|" : "DEV.K.AAECAwQF|";
    for (std::size_t i = 1 + pick(20); i > 0; --i) {
      text += "t" + std::to_string(i) + ">" + std::string(pick(3), 'v') + ":" +
              std::string(pick(4), '9') + "|";
    }
    SourceState chained;
    std::string sig;
    const auto d = lx::decompose_input(text, sig);
    ASSERT_TRUE(d) << text;
    lx::install_template(chained, sig, 24, d->values);
    chained.remember_input(key_of(text), 24, d->values);
    for (int step = 0; step < 30; ++step) {
      const std::string next = random_edit(text, alphabet, 4, rng);
      if (!lx::split_reading(next)) continue;
      std::uint32_t tid = 0, fresh_tid = 0;
      ValueViews values, fresh_values;
      std::size_t changed = 0, fresh_changed = 0;
      const bool taken = chained.changed_input_values(key_of(next), tid, values, changed);
      const bool fresh_taken = remembering(text, 24).changed_input_values(
          key_of(next), fresh_tid, fresh_values, fresh_changed);
      ASSERT_EQ(taken, fresh_taken) << text << " -> " << next;
      if (!taken) continue;
      ASSERT_EQ(changed, fresh_changed) << next;
      ASSERT_EQ(std::vector<std::string_view>(values.begin(), values.end()),
                std::vector<std::string_view>(fresh_values.begin(), fresh_values.end()))
          << next;
      if (changed < values.size()) chained.set_value(24, changed, values[changed]);
      chained.remember_changed_input(key_of(next), values, changed);
      text = next;
    }
  }
}

}  // namespace
