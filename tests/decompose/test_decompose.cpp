/*
 * Checks how lx::decompose_input() splits a reading into a timestamp token, a list of values and a
 * signature in which {TS} and slot bytes take their places. The token and values are views into
 * the input text, so that text must outlive the result, while the signature goes into a string the
 * caller supplies. One table of cases serves three tests: the results themselves, the separate
 * count from split_reading() and value_count(), and where the views point. The remaining tests
 * cover long value lists, reuse of the signature buffer, input bounds and concurrent calls.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "decompose/decompose.h"

namespace {

using namespace std::string_literals;

// Expected signatures are written with '#' for each slot byte.
std::string slots(std::string_view s) {
  // Every '#' is replaced, so an expected signature cannot contain a literal '#'.
  std::string r(s);
  for (char& c : r) {
    if (c == '#') c = lx::VALUE_SLOT;
  }
  return r;
}

// Copies the views into strings, so the result compares by content and no longer depends on the
// input text.
std::vector<std::string> values_of(const lx::Decomposition& d) {
  return {d.values.begin(), d.values.end()};
}

// An empty view may point anywhere.
bool within(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  // A part may end exactly where the whole ends, hence <= for the end pointers.
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

TEST(DecomposeInput, WorkedExample) {
  const std::string_view text = "7;D.S.AAAAAAAA|k1>a.u:12|k2>b:x:5||L|";
  std::string sig;
  const auto d = lx::decompose_input(text, sig);
  ASSERT_TRUE(d.has_value());

  EXPECT_EQ(d->timestamp_token, "AAAAAAAA");
  EXPECT_EQ(sig, "D.S.{TS}|k1>\x01:\x01|k2>\x01:\x01|L|"s);
  // The head takes 9 bytes, each slotted segment 7 and the literal 2: 9 + 7 + 7 + 2 = 25. The
  // empty segment before L adds nothing.
  EXPECT_EQ(sig.size(), 25u);
  EXPECT_EQ(values_of(*d), (std::vector<std::string>{"a.u", "12", "b:x", "5"}));

  // The views point at the very bytes of the input, not at copies.
  EXPECT_EQ(d->timestamp_token.data(), text.data() + 6);
  // Stops the test here on a wrong count, because the lines below index up to element 3.
  ASSERT_EQ(d->values.size(), 4u);
  EXPECT_EQ(d->values[0].data(), text.data() + text.find("a.u"));
  EXPECT_EQ(d->values[1].data(), text.data() + text.find("12"));
  EXPECT_EQ(d->values[2].data(), text.data() + text.find("b:x"));
  EXPECT_EQ(d->values[3].data(), text.data() + text.find(":5") + 1);
}

// When ok is false the last three fields are not looked at. The input is a std::string so that it
// can hold NUL bytes and outlive the views taken from it.
struct Case {
  const char* name;
  std::string input;
  bool ok;
  std::string token;
  std::string sig;  // '#' marks a slot
  std::vector<std::string> values;
};

// The rows fix which delimiter wins. The first semicolon ends the prefix, even inside a later
// segment: "X.T|A;BC" leaves only "BC", which has no pipe. The last dot of the head starts the
// token. A segment is slotted when a colon follows its first '>', and its last colon then splits
// the values: "k>x:y:z" gives "x:y" and "z". Other segments stay in the signature as they are.
const Case kCases[] = {
    // Rejections.
    {"empty input", "", false, "", "", {}},
    {"no pipe", "X.T", false, "", "", {}},
    {"no pipe, slotted shape", "X.Tk>a:1", false, "", "", {}},
    {"prefix only", "7;", false, "", "", {}},
    {"no pipe after prefix", "7;X.T", false, "", "", {}},
    {"head without dot", "XT|k>a:1|", false, "", "", {}},
    {"dot only in a later segment", "XT|k>a.b:1|L.M|", false, "", "", {}},
    {"empty head", "|k>a:1|", false, "", "", {}},
    {"first semicolon inside a value", "X.T|k>a;b:1|", false, "", "", {}},
    {"pipe only in the prefix", "X.T|A;BC", false, "", "", {}},

    // Head.
    {"smallest reading", ".|", true, "", ".{TS}|", {}},
    {"head A.B.C", "A.B.C|", true, "C", "A.B.{TS}|", {}},
    {"head A.", "A.|", true, "", "A.{TS}|", {}},
    {"head .T", ".T|", true, "T", ".{TS}|", {}},
    {"delimiters in the head stay put", "d>e:f.a:b>c|", true, "a:b>c", "d>e:f.{TS}|", {}},

    // Source prefix.
    {"prefix", "5;X.T|k>a:1", true, "T", "X.{TS}|k>#:#|", {"a", "1"}},
    {"empty prefix", ";X.T|", true, "T", "X.{TS}|", {}},
    {"only the first semicolon ends the prefix", "a;b;X.T|k>v:1|", true, "T", "b;X.{TS}|k>#:#|",
     {"v", "1"}},
    {"prefix without digits", "src;X.T|", true, "T", "X.{TS}|", {}},

    // Empty segments.
    {"no segments", "X.T|", true, "T", "X.{TS}|", {}},
    {"only empty segments", "X.T||||", true, "T", "X.{TS}|", {}},
    {"empty segments between", "X.T||k>a:1|||L||", true, "T", "X.{TS}|k>#:#|L|", {"a", "1"}},

    // Literal segments.
    {"no colon after '>'", "X.T|k>v|", true, "T", "X.{TS}|k>v|", {}},
    {"colon before '>'", "X.T|a:b>c|", true, "T", "X.{TS}|a:b>c|", {}},
    {"no '>'", "X.T|a:b|", true, "T", "X.{TS}|a:b|", {}},
    {"final literal without closing pipe", "X.T|L", true, "T", "X.{TS}|L|", {}},

    // Slotted segments.
    {"last colon splits", "X.T|k>x:y:z|", true, "T", "X.{TS}|k>#:#|", {"x:y", "z"}},
    {"first '>' splits", "X.T|k>a>b:1|", true, "T", "X.{TS}|k>#:#|", {"a>b", "1"}},
    {"both values empty", "X.T|k>:|", true, "T", "X.{TS}|k>#:#|", {"", ""}},
    {"second value empty", "X.T|k>v:|", true, "T", "X.{TS}|k>#:#|", {"v", ""}},
    {"first value empty", "X.T|k>:v|", true, "T", "X.{TS}|k>#:#|", {"", "v"}},
    {"empty key", "X.T|>a:b|", true, "T", "X.{TS}|>#:#|", {"a", "b"}},
    {"key with colon", "X.T|p:q>a:b|", true, "T", "X.{TS}|p:q>#:#|", {"a", "b"}},
    {"values are not trimmed", "X.T|k> 1 : 2 |", true, "T", "X.{TS}|k>#:#|", {" 1 ", " 2 "}},
    {"numbers stay text", "X.T|k>007:-0.50|", true, "T", "X.{TS}|k>#:#|", {"007", "-0.50"}},
    {"mixed order kept", "X.T|L1|a>1:2|L2|b>3:4", true, "T", "X.{TS}|L1|a>#:#|L2|b>#:#|",
     {"1", "2", "3", "4"}},
    {"multi-byte text", "Gerät.Zeit|t>21,5:°C|€>✓:\xF0\x9F\x98\x80|", true, "Zeit",
     "Gerät.{TS}|t>#:#|€>#:#|", {"21,5", "°C", "✓", "\xF0\x9F\x98\x80"}},
    {"embedded NUL", "X\0.T|k>a\0b:1|"s, true, "T", "X\0.{TS}|k>#:#|"s, {"a\0b"s, "1"}},
};

TEST(DecomposeInput, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string sig;
    const auto d = lx::decompose_input(c.input, sig);
    // Must be an ASSERT: a rejection where success is expected would otherwise reach the
    // dereference of d below.
    ASSERT_EQ(d.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(d->timestamp_token, c.token);
    EXPECT_EQ(sig, slots(c.sig));
    EXPECT_EQ(values_of(*d), c.values);
  }
}

// The count the tool uses for a full packet's reading, without the
// decomposition's views or signature.
TEST(DecomposeInput, ValueCountIsTheDecompositionsCount) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto parts = lx::split_reading(c.input);
    // Both entry points must accept and reject the same inputs, not just count alike.
    ASSERT_EQ(parts.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(lx::value_count(*parts), c.values.size());
    }
  }
}

// Comparing contents, as the table test does, would also accept views into a temporary copy. Here
// the addresses are checked for each accepted input.
TEST(DecomposeInput, ViewsBorrowTheInput) {
  for (const auto& c : kCases) {
    if (!c.ok) continue;
    SCOPED_TRACE(c.name);
    const std::string_view text = c.input;
    std::string sig;
    const auto d = lx::decompose_input(text, sig);
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(within(d->timestamp_token, text));
    for (std::string_view v : d->values) EXPECT_TRUE(within(v, text)) << v;
  }
}

TEST(DecomposeInput, NineSlottedSegmentsGiveEighteenValuesInOrder) {
  std::string text = "dev.T|";
  std::string want_sig = "dev.{TS}|";
  std::vector<std::string> want_values;
  // Each value has its own number, so a swapped or lost one shows: i = 4 adds "s4>v8:v9|".
  for (int i = 0; i < 9; ++i) {
    const std::string k = "s" + std::to_string(i);
    const std::string a = "v" + std::to_string(2 * i);
    const std::string b = "v" + std::to_string(2 * i + 1);
    text += k + ">" + a + ":" + b + "|";
    want_sig += k + ">#:#|";
    want_values.push_back(a);
    want_values.push_back(b);
  }
  std::string sig;
  const auto d = lx::decompose_input(text, sig);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sig, slots(want_sig));
  ASSERT_EQ(d->values.size(), 18u);
  EXPECT_EQ(values_of(*d), want_values);
  for (std::string_view v : d->values) EXPECT_TRUE(within(v, text)) << v;

  // A copy of the result keeps the values once they have moved off the
  // inline storage.
  const lx::Decomposition copy = *d;
  EXPECT_EQ(values_of(copy), want_values);
}

// 500 slotted segments give 1000 values. Segment 12 is "k>12:x12|", so the numbers show any value
// out of place.
TEST(DecomposeInput, ManyValues) {
  std::string text = "d.t|";
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    text += "k>" + std::to_string(i) + ":x" + std::to_string(i) + "|";
    want.push_back(std::to_string(i));
    want.push_back("x" + std::to_string(i));
  }
  std::string sig;
  const auto d = lx::decompose_input(text, sig);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(values_of(*d), want);
  std::string want_sig = "d.{TS}|";
  for (int i = 0; i < 500; ++i) want_sig += "k>#:#|";
  EXPECT_EQ(sig, slots(want_sig));
}

TEST(DecomposeInput, RejectionLeavesSignatureBufferAsItWas) {
  // The old content has slot bytes and pipes like a real signature, so even a partial overwrite or
  // an appended piece would show.
  const std::string before = "earlier\x01:\x01|sig"s;
  // These inputs fail for different reasons: no pipe, no dot in the head, or a semicolon that cuts
  // off the real head. None may touch the buffer first.
  for (std::string_view bad : {"", "X.T", "XT|k>a:1|", "X.T|k>a;b:1|", "7;X.T"}) {
    SCOPED_TRACE(bad);
    std::string sig = before;
    EXPECT_FALSE(lx::decompose_input(bad, sig).has_value());
    EXPECT_EQ(sig, before);
  }

  // Same after a successful call into that buffer.
  std::string sig;
  ASSERT_TRUE(lx::decompose_input("A.B|k>1:2|", sig).has_value());
  const std::string good = sig;
  EXPECT_FALSE(lx::decompose_input("no delimiters", sig).has_value());
  EXPECT_EQ(sig, good);
}

TEST(DecomposeInput, SuccessReplacesEarlierSignature) {
  // Longer than the new signature, so a tail left behind by overwriting in place would show. The
  // second call below goes from a shorter signature to a longer one.
  std::string sig = "a much longer earlier signature that must not survive|||";
  ASSERT_TRUE(lx::decompose_input("X.T|", sig).has_value());
  EXPECT_EQ(sig, "X.{TS}|");

  ASSERT_TRUE(lx::decompose_input("Y.U|k>1:2|", sig).has_value());
  EXPECT_EQ(sig, slots("Y.{TS}|k>#:#|"));
}

TEST(DecomposeInput, LooksOnlyAtTheGivenBytes) {
  // Every view ends before bytes that would change the outcome if read.
  const std::string buf = "X.T|k>a:1;|Z.W|q>r:s|";
  std::string sig;

  // The next byte is a semicolon. Reading it would turn all of this into a prefix and leave an
  // empty head, which is rejected.
  auto d = lx::decompose_input(std::string_view(buf).substr(0, 9), sig);  // X.T|k>a:1
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sig, slots("X.{TS}|k>#:#|"));
  EXPECT_EQ(values_of(*d), (std::vector<std::string>{"a", "1"}));

  // The next byte is the pipe that would make this a valid reading.
  EXPECT_FALSE(lx::decompose_input(std::string_view(buf).substr(0, 3), sig).has_value());  // X.T

  // The next byte is the colon that would turn the literal k>a into a slotted segment.
  d = lx::decompose_input(std::string_view(buf).substr(0, 7), sig);  // X.T|k>a
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(sig, "X.{TS}|k>a|");
  EXPECT_TRUE(d->values.empty());
}

// The scratch buffer follows the same rules as a caller's own string: filled on success, kept on
// rejection. Repeated calls on one thread return the same string, so a later decomposition into it
// replaces the signature held there.
TEST(DecomposeInput, ThreadScratchBufferAsSignatureBuffer) {
  std::string& scratch = lx::decompose_scratch();
  const auto d = lx::decompose_input("7;D.S.AAAAAAAA|k1>a.u:12|k2>b:x:5||L|", scratch);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(scratch, "D.S.{TS}|k1>\x01:\x01|k2>\x01:\x01|L|"s);
  EXPECT_EQ(&lx::decompose_scratch(), &scratch);

  const std::string kept = scratch;
  EXPECT_FALSE(lx::decompose_input("XT|k>a:1|", scratch).has_value());
  EXPECT_EQ(scratch, kept);
}

TEST(DecomposeInput, ThreadsDecomposeIndependently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  // One counter per thread, sized before the threads start. Each thread writes only its own
  // element, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // Key lengths differ by thread, so a signature from another thread cannot match. Thread 1 in
      // round 5 parses "1;dev1.T5|kk>5:1|".
      const std::string key = std::string(static_cast<std::size_t>(t + 1), 'k');
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = std::to_string(t) + ";dev" + std::to_string(t) + ".T" +
                                 std::to_string(i) + "|" + key + ">" + std::to_string(i) + ":" +
                                 std::to_string(t) + "|";
        const std::string want_sig = "dev" + std::to_string(t) + ".{TS}|" + key + ">\x01:\x01|";
        std::string own;
        // Even rounds use the scratch buffer without a lock, which works only if each thread gets
        // its own. Odd rounds use a fresh string.
        std::string& sig = (i % 2 == 0) ? lx::decompose_scratch() : own;
        const auto d = lx::decompose_input(text, sig);
        // The order matters: d is tested before it is dereferenced, and the size before the values
        // are indexed.
        const bool ok = d && sig == want_sig && d->timestamp_token == "T" + std::to_string(i) &&
                        d->values.size() == 2 && d->values[0] == std::to_string(i) &&
                        d->values[1] == std::to_string(t);
        if (!ok) ++failures[static_cast<std::size_t>(t)];
      }
    });
  }
  // Joining first makes the counters final before they are read, and a std::thread still joinable
  // at destruction would end the program.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<std::size_t>(t)], 0) << t;
}

}  // namespace
