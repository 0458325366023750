/*
 * Drives the fusion functions of the C interface through handles, with the input packed into byte
 * records. The record helpers build the input; the reply helpers make the call and turn its
 * outcome into text that a test can compare. A positive return is the number of bytes written, 0
 * means that the record or handle was refused, and a negative one is the needed buffer size,
 * negated. Apply is the sending side and receive_apply the receiving side. A receiver must hold
 * the template, here through a seed, before a heartbeat or difference can become text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/hex.h"
#include "wire/bytes.h"

namespace {

using Values = std::vector<std::string>;

// Skips spaces and reads two digits at a time, so "01 53" gives the bytes 0x01 and 'S'. Text that
// is not hex makes std::stoi throw.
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

using lx_test::hex;

// The length comes first, as four bytes with the high byte first: "12" becomes 00 00 00 02 31 32,
// and an empty text is four zero bytes.
void append_lv(std::string& r, std::string_view bytes) {
  lx::append_be32(r, static_cast<std::uint32_t>(bytes.size()));
  r += bytes;
}

// The order is aid, one force byte, signature, value count, values. With no signature and no
// values that is 4 + 1 + 4 + 4 = 13 bytes.
std::string apply_record(std::uint32_t aid, std::uint8_t force, std::string_view sig,
                         const Values& values) {
  std::string r;
  lx::append_be32(r, aid);
  r += static_cast<char>(force);
  append_lv(r, sig);
  lx::append_be32(r, static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) append_lv(r, v);
  return r;
}

// aid, command and tid take 9 bytes; the timestamp text and the payload follow, each behind its
// length.
std::string receive_record(std::uint32_t aid, std::uint8_t cmd, std::uint32_t tid,
                           std::string_view ts, std::string_view payload) {
  std::string r;
  lx::append_be32(r, aid);
  r += static_cast<char>(cmd);
  lx::append_be32(r, tid);
  append_lv(r, ts);
  append_lv(r, payload);
  return r;
}

// Puts a fixed 1 between aid and tid, so a record made here holds a single template.
std::string seed_record(std::uint32_t aid, std::uint32_t tid, std::string_view sig,
                        const Values& values) {
  std::string r;
  lx::append_be32(r, aid);
  lx::append_be32(r, 1);
  lx::append_be32(r, tid);
  append_lv(r, sig);
  lx::append_be32(r, static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) append_lv(r, v);
  return r;
}

// The pointer is good only while s lives unchanged, so callers pass a named string and not a
// temporary.
const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The reply as text, or "rc=<n>" when there is none.
std::string apply_reply(std::uint64_t h, const std::string& rec) {
  std::uint8_t out[4096];
  const std::int32_t rc = lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), out, sizeof out);
  if (rc <= 0) return "rc=" + std::to_string(rc);
  return hex(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(rc)));
}

// Gives the reading as plain text, where apply_reply gives hex.
std::string receive_reply(std::uint64_t h, const std::string& rec) {
  std::uint8_t out[4096];
  const std::int32_t rc =
      lx_fusion_state_receive_apply_v1(h, bytes_of(rec), rec.size(), out, sizeof out);
  if (rc <= 0) return "rc=" + std::to_string(rc);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(rc));
}

std::int32_t seed(std::uint64_t h, const std::string& rec) {
  return lx_fusion_state_seed_v1(h, bytes_of(rec), rec.size());
}

// Written out by hand and compared with the record helpers in the tests, so that a slip in the
// helpers' layout shows up. These 25 bytes are aid 7, force 0, signature "S" and the two values
// "a" and "12".
const std::string APPLY_EXAMPLE =
    unhex("00 00 00 07 00 00 00 00 01 53 00 00 00 02 00 00 00 01 61 00 00 00 02 31 32");
const std::string RECEIVE_EXAMPLE = unhex(
    "00 00 00 07 7f 00 00 00 18 00 00 00 08 41 41 45 43 41 77 51 46 00 00 00 00");
// aid 7, the fixed 1, tid 3, signature "S" and one value "a", 26 bytes in all.
const std::string SEED_EXAMPLE = unhex(
    "00 00 00 07 00 00 00 01 00 00 00 03 00 00 00 01 53 00 00 00 01 00 00 00 01 61");

// GoogleTest builds a new fixture object for each test, so the initializer of h gives each test a
// state of its own.
class FusionHandle : public ::testing::Test {
 protected:
  // A fatal failure here skips the test body, so no test runs on handle 0. TearDown still runs,
  // and freeing 0 just returns 0.
  void SetUp() override { ASSERT_NE(h, 0u); }
  void TearDown() override { lx_fusion_state_free_v1(h); }
  std::uint64_t h = lx_fusion_state_create_v1();
};

TEST(FusionStateHandles, CreateAndFree) {
  const std::uint64_t a = lx_fusion_state_create_v1();
  const std::uint64_t b = lx_fusion_state_create_v1();
  // Other tests in this process may have created handles before, so only the lower bound can be
  // checked.
  EXPECT_GE(a, 1'000'000u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(lx_fusion_state_free_v1(a), 1);
  EXPECT_EQ(lx_fusion_state_free_v1(a), 0);
  EXPECT_EQ(lx_fusion_state_free_v1(0), 0);
  // The number of the freed handle is not given out again, so a stale handle does not name a newer
  // state.
  EXPECT_EQ(lx_fusion_state_create_v1(), b + 1);
  EXPECT_EQ(lx_fusion_state_free_v1(b), 1);
  EXPECT_EQ(lx_fusion_state_free_v1(b + 1), 1);
}

TEST_F(FusionHandle, ApplyExampleGivesFullFrameThenHeartbeat) {
  ASSERT_EQ(APPLY_EXAMPLE, apply_record(7, 0, "S", {"a", "12"}));
  EXPECT_EQ(apply_reply(h, APPLY_EXAMPLE), "3f 00 00 00 18 07 00 00 00 00");
  EXPECT_EQ(apply_reply(h, APPLY_EXAMPLE), "7f 00 00 00 18 00 00 00 00 00");
  // The payload 02 02 31 33 is the mask for value 1, the length 2 and "13".
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {"a", "13"})),
            "aa 00 00 00 18 02 00 00 00 04 02 02 31 33");
  // 0x80 forces a full frame just as 1 does in a later test, so the byte must not be compared with
  // 1. The flag byte is 04 because the values are the stored ones.
  EXPECT_EQ(apply_reply(h, apply_record(7, 0x80, "S", {"a", "13"})), "3f 00 00 00 18 04 00 00 00 00");
}

// A frame that does not reach the host was never sent: the source's next
// frame is full, until one is delivered.
TEST_F(FusionHandle, ReplyThatDoesNotFitIsSentWholeAgain) {
  const std::string& rec = APPLY_EXAMPLE;
  const std::string full = "3f 00 00 00 18 04 00 00 00 00";  // nothing new
  // A null buffer counts as too small even with a capacity of 100. The call stores the template
  // all the same, which is why the later full frame has flag byte 04 and not 07.
  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), nullptr, 100), -10);

  std::uint8_t out[16];
  // The filler shows whether a call that failed wrote anything, and whether one that fits wrote
  // past its ten bytes.
  std::memset(out, 0xEE, sizeof out);
  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), out, 9), -10);
  EXPECT_EQ(out[0], 0xEE);

  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), out, 10), 10);
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(out), 10)), full);
  EXPECT_EQ(out[10], 0xEE);
  EXPECT_EQ(apply_reply(h, rec), "7f 00 00 00 18 00 00 00 00 00");

  // A difference, then a heartbeat, not delivered.
  const std::string changed = apply_record(7, 0, "S", {"a", "13"});
  // Ten header bytes, a mask byte, a length byte and "13" make 14. The state has moved on to "13"
  // although the difference was lost, so a heartbeat now would leave a receiver on "12"; the next
  // frame has to be full.
  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(changed), changed.size(), nullptr, 0), -14);
  EXPECT_EQ(apply_reply(h, changed), full);
  // A lost heartbeat carries no values, yet it makes the next frame full as well.
  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(changed), changed.size(), out, 9), -10);
  EXPECT_EQ(apply_reply(h, changed), full);
  EXPECT_EQ(apply_reply(h, changed), "7f 00 00 00 18 00 00 00 00 00");
}

TEST_F(FusionHandle, EmptySignatureWithoutValues) {
  const std::string rec = unhex("00 00 00 07 00 00 00 00 00 00 00 00 00");
  ASSERT_EQ(rec, apply_record(7, 0, "", {}));
  // A receiver learns the template only from a full frame.
  EXPECT_EQ(apply_reply(h, rec), "3f 00 00 00 18 05 00 00 00 00");
  EXPECT_EQ(apply_reply(h, rec), "7f 00 00 00 18 00 00 00 00 00");
}

TEST_F(FusionHandle, MalformedApplyRecordsChangeNothing) {
  // The record holds two values whatever count it announces. With 3 the bytes run out, with 1 some
  // are left over, and both are refused.
  auto with_count = [](std::uint32_t count) {
    std::string r;
    lx::append_be32(r, 7);
    r += '\0';
    append_lv(r, "S");
    lx::append_be32(r, count);
    append_lv(r, "a");
    append_lv(r, "12");
    return r;
  };
  std::string sig_past_end;
  lx::append_be32(sig_past_end, 7);
  sig_past_end += '\0';
  lx::append_be32(sig_past_end, 100);
  sig_past_end += "S";
  struct Case {
    const char* name;
    std::string record;
  };
  // The signature's length ends at byte 9, so the 8-byte cut splits that length and the 9-byte cut
  // leaves a length of 1 with no signature behind it.
  const Case cases[] = {
      {"8 bytes", APPLY_EXAMPLE.substr(0, 8)},
      {"9 bytes", APPLY_EXAMPLE.substr(0, 9)},
      {"one byte short", APPLY_EXAMPLE.substr(0, APPLY_EXAMPLE.size() - 1)},
      {"one byte extra", APPLY_EXAMPLE + '\0'},
      {"count above the values", with_count(3)},
      {"count below the values", with_count(1)},
      {"huge count", with_count(0xFFFFFFFF)},
      {"signature past the end", sig_past_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apply_reply(h, c.record), "rc=0");
  }
  // The output buffer is null as well, but a null or empty record is refused with 0 before any
  // size is reported.
  EXPECT_EQ(lx_fusion_state_apply_v1(h, nullptr, 25, nullptr, 0), 0);
  EXPECT_EQ(lx_fusion_state_apply_v1(h, bytes_of(APPLY_EXAMPLE), 0, nullptr, 0), 0);
  // Template 24 was never created.
  EXPECT_EQ(apply_reply(h, APPLY_EXAMPLE), "3f 00 00 00 18 07 00 00 00 00");
}

TEST_F(FusionHandle, ChangeTooLongForADifferenceGoesWhole) {
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {"a"})), "3f 00 00 00 18 07 00 00 00 00");
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {std::string(256, 'y')})),
            "3f 00 00 00 18 06 00 00 00 00");
  // Only the length of the new value counts. The stored one has 256 bytes, yet going back to "a"
  // is a difference with a three-byte payload.
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {"a"})), "aa 00 00 00 18 02 00 00 00 03 01 01 61");
}

// A slot byte beyond the values, or a "{TS}" before the one that ends the
// head, is reading text that a receiver would take for a placeholder; such a
// reading is refused before the state changes.
TEST_F(FusionHandle, SignaturesWithAmbiguousPlaceholdersAreRefused) {
  // Holds two 0x01 slot bytes, so it needs at least two values. Fewer slot bytes than values are
  // accepted, as the "S" records with two values show.
  const std::string sig = "D.{TS}|k>\x01:\x01|";
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, sig + "\x01|", {"a", "b"})), "rc=0");
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, sig, {"a"})), "rc=0");
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "D{TS}.{TS}|", {})), "rc=0");
  // Id 24 with flag byte 07 shows that the refused records took no id and stored nothing.
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, sig, {"a", "b"})), "3f 00 00 00 18 07 00 00 00 00");
  // A "{TS}" after the head is plain text.
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "D.{TS}|{TS}|", {})), "3f 00 00 00 19 05 00 00 00 00");
}

// An unchanged record is answered from the source's last record; whatever
// else changes the template in between must make it count as new input.
TEST(FusionStateHandles, RepeatedRecordFollowsEveryChangeOfItsTemplate) {
  const std::string rec = apply_record(7, 0, "S", {"a", "12"});
  struct Case {
    const char* name;
    // Runs between two sendings of rec. If it leaves template 24 with other values, the second
    // reply must be the difference back to "12"; otherwise it must be a heartbeat.
    std::function<void(std::uint64_t)> between;
    std::string reply;
  };
  const Case cases[] = {
      {"nothing", [](std::uint64_t) {}, "7f 00 00 00 18 00 00 00 00 00"},
      {"another source",
       [](std::uint64_t h) { apply_reply(h, apply_record(8, 0, "S", {"b", "13"})); },
       "7f 00 00 00 18 00 00 00 00 00"},
      {"another template of the source",
       [](std::uint64_t h) { apply_reply(h, apply_record(7, 0, "T", {"b"})); },
       "7f 00 00 00 18 00 00 00 00 00"},
      {"new values", [](std::uint64_t h) { apply_reply(h, apply_record(7, 0, "S", {"a", "13"})); },
       "aa 00 00 00 18 02 00 00 00 04 02 02 31 32"},
      {"new values forced full",
       [](std::uint64_t h) { apply_reply(h, apply_record(7, 1, "S", {"a", "13"})); },
       "aa 00 00 00 18 02 00 00 00 04 02 02 31 32"},
      {"a refused record",
       [](std::uint64_t h) { apply_reply(h, apply_record(7, 0, "\x01\x01\x01", {"a", "b"})); },
       "7f 00 00 00 18 00 00 00 00 00"},
      {"a change too long for a difference",
       [](std::uint64_t h) { apply_reply(h, apply_record(7, 0, "S", {"a", std::string(256, 'y')})); },
       "aa 00 00 00 18 02 00 00 00 04 02 02 31 32"},
      {"a seed", [](std::uint64_t h) { seed(h, seed_record(7, 24, "S", {"a", "13"})); },
       "aa 00 00 00 18 02 00 00 00 04 02 02 31 32"},
      {"a received difference",
       [](std::uint64_t h) {
         // Command 170 with mask 02 sets value 1 to "13" in the same state that the encoder
         // compares against, so receiving changes what is sent next.
         receive_reply(h, receive_record(7, 170, 24, "AAECAwQF", unhex("02 02 31 33")));
       },
       "aa 00 00 00 18 02 00 00 00 04 02 02 31 32"},
      {"a failed receive",
       [](std::uint64_t h) { receive_reply(h, receive_record(7, 127, 99, "AAECAwQF", "")); },
       "7f 00 00 00 18 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t h = lx_fusion_state_create_v1();
    ASSERT_EQ(apply_reply(h, rec), "3f 00 00 00 18 07 00 00 00 00");
    c.between(h);
    EXPECT_EQ(apply_reply(h, rec), c.reply);
    lx_fusion_state_free_v1(h);
  }
}

TEST_F(FusionHandle, SeedExampleThenApply) {
  ASSERT_EQ(SEED_EXAMPLE, seed_record(7, 3, "S", {"a"}));
  EXPECT_EQ(seed(h, SEED_EXAMPLE), 1);
  // A seeded template counts as known, so its first reading is a heartbeat on the seeded id 3. The
  // next new signature gets 4, the id after it, and not 24.
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {"a"})), "7f 00 00 00 03 00 00 00 00 00");
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "T", {})), "3f 00 00 00 04 05 00 00 00 00");
}

TEST_F(FusionHandle, MalformedSeedChangesNothing) {
  ASSERT_EQ(seed(h, SEED_EXAMPLE), 1);
  // In its whole form this record would give "S" another id and value. The heartbeat on id 3 at
  // the end shows that no damaged form of it was taken over, even in part.
  const std::string other = seed_record(7, 9, "S", {"b"});
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"7 bytes", other.substr(0, 7)},
      {"one byte short", other.substr(0, other.size() - 1)},
      {"one byte extra", other + 'x'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seed(h, c.record), 0);
  }
  EXPECT_EQ(lx_fusion_state_seed_v1(h, nullptr, 26), 0);
  EXPECT_EQ(lx_fusion_state_seed_v1(h, bytes_of(other), 0), 0);
  EXPECT_EQ(apply_reply(h, apply_record(7, 0, "S", {"a"})), "7f 00 00 00 03 00 00 00 00 00");
}

TEST_F(FusionHandle, ReceiveExample) {
  ASSERT_EQ(RECEIVE_EXAMPLE, receive_record(7, 127, 24, "AAECAwQF", ""));
  // Nothing is seeded yet, so there is no template to turn the heartbeat into text.
  EXPECT_EQ(receive_reply(h, RECEIVE_EXAMPLE), "rc=0");
  ASSERT_EQ(seed(h, seed_record(7, 24, "D.{TS}|", {})), 1);
  EXPECT_EQ(receive_reply(h, RECEIVE_EXAMPLE), "D.AAECAwQF|");
  // First an unknown tid of the right source, then a known tid under another source: a template is
  // found only by both together.
  EXPECT_EQ(receive_reply(h, receive_record(7, 127, 25, "AAECAwQF", "")), "rc=0");
  EXPECT_EQ(receive_reply(h, receive_record(8, 127, 24, "AAECAwQF", "")), "rc=0");
  // Template 24 is held at this point, so it is the command that gets these refused, 63 for a full
  // frame included.
  for (std::uint8_t cmd : {0, 63, 64, 128, 171}) {
    SCOPED_TRACE(int{cmd});
    EXPECT_EQ(receive_reply(h, receive_record(7, cmd, 24, "AAECAwQF", "")), "rc=0");
  }
}

TEST_F(FusionHandle, MalformedReceiveRecords) {
  const std::string sig = "D.{TS}|k>\x01:\x01|";
  ASSERT_EQ(seed(h, seed_record(7, 24, sig, {"a", "12"})), 1);
  // The literal is split because the "5" would otherwise be read as part of the hex escape. The
  // payload sets value 1 to "5".
  const std::string diff = receive_record(7, 170, 24, "AAECAwQF", "\x02\x01" "5");
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"8 bytes", diff.substr(0, 8)},
      {"one byte short", diff.substr(0, diff.size() - 1)},
      {"one byte extra", diff + 'x'},
      {"timestamp past the end", diff.substr(0, 9) + unhex("00 00 01 00") + "AAECAwQF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(receive_reply(h, c.record), "rc=0");
  }
  EXPECT_EQ(lx_fusion_state_receive_apply_v1(h, nullptr, 20, nullptr, 0), 0);
  // Value 1 still reads 12, so none of the malformed differences was applied, not even the one
  // with a single byte too many.
  EXPECT_EQ(receive_reply(h, receive_record(7, 127, 24, "AAECAwQF", "")), "D.AAECAwQF|k>a:12|");
}

TEST_F(FusionHandle, DifferenceIsAppliedEvenWhenTheReplyDoesNotFit) {
  const std::string sig = "D.S.{TS}|k1>\x01:\x01|";
  ASSERT_EQ(seed(h, seed_record(7, 24, sig, {"a", "12"})), 1);
  const std::string diff = receive_record(7, 170, 24, "AAECAwQF", unhex("02 01 35"));
  const std::string text = "D.S.AAECAwQF|k1>a:5|";
  // The text has 20 characters, so the call returns -20. The difference is in the state by then
  // and need not be sent again to get the text.
  EXPECT_EQ(lx_fusion_state_receive_apply_v1(h, bytes_of(diff), diff.size(), nullptr, 0),
            -static_cast<std::int32_t>(text.size()));

  std::string out(text.size(), '#');
  // A heartbeat gives the text of the stored values, so it fetches the reading that did not fit
  // before.
  const std::string beat = receive_record(7, 127, 24, "AAECAwQF", "");
  EXPECT_EQ(lx_fusion_state_receive_apply_v1(h, bytes_of(beat), beat.size(),
                                             reinterpret_cast<std::uint8_t*>(out.data()),
                                             text.size() - 1),
            -static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(out, std::string(text.size(), '#'));
  EXPECT_EQ(lx_fusion_state_receive_apply_v1(h, bytes_of(beat), beat.size(),
                                             reinterpret_cast<std::uint8_t*>(out.data()),
                                             text.size()),
            static_cast<std::int32_t>(text.size()));
  EXPECT_EQ(out, text);
}

TEST(FusionStateHandles, SenderAndReceiverHandlesStayInStep) {
  // Two separate states, linked only by the seed and the frame passed between them.
  const std::uint64_t tx = lx_fusion_state_create_v1();
  const std::uint64_t rx = lx_fusion_state_create_v1();
  const std::string sig = "D.{TS}|t>\x01:\x01|h>\x01:\x01|";
  EXPECT_EQ(apply_reply(tx, apply_record(9, 0, sig, {"20.5", "C", "40", "%"})),
            "3f 00 00 00 18 07 00 00 00 00");
  // A host learns the template from the full packet's reading and seeds it.
  ASSERT_EQ(seed(rx, seed_record(9, 24, sig, {"20.5", "C", "40", "%"})), 1);

  std::uint8_t frame[64];
  const std::string rec = apply_record(9, 0, sig, {"21", "C", "40", "%"});
  // Only the first value differs from the reading before, so the ten-byte header is followed by 01
  // 02 32 31.
  const std::int32_t n = lx_fusion_state_apply_v1(tx, bytes_of(rec), rec.size(), frame, sizeof frame);
  ASSERT_GT(n, 10);
  EXPECT_EQ(frame[0], 170);
  const std::string payload(reinterpret_cast<const char*>(frame) + 10,
                            static_cast<std::size_t>(n) - 10);
  // The tid comes from bytes 1 to 4 of the frame and is 24 on both sides, as the seed used the
  // sender's id. The three unchanged values come from the receiver's own state.
  EXPECT_EQ(receive_reply(rx, receive_record(9, frame[0], lx::load_be32(frame + 1), "AAAAAAAA", payload)),
            "D.AAAAAAAA|t>21:C|h>40:%|");
  EXPECT_EQ(lx_fusion_state_free_v1(tx), 1);
  EXPECT_EQ(lx_fusion_state_free_v1(rx), 1);
}

TEST(FusionStateHandles, UnknownHandlesGiveZeroEverywhere) {
  const std::uint64_t freed = lx_fusion_state_create_v1();
  // Filled before it is freed, so that a 0 for this handle comes from the handle being gone and
  // not from an unknown template.
  ASSERT_EQ(seed(freed, seed_record(7, 24, "D.{TS}|", {})), 1);
  ASSERT_EQ(lx_fusion_state_free_v1(freed), 1);

  const std::string seed_rec = seed_record(7, 24, "D.{TS}|", {});
  for (std::uint64_t handle : {freed, std::uint64_t{0}, std::uint64_t{1}, UINT64_MAX}) {
    SCOPED_TRACE(handle);
    std::uint8_t out[64];
    EXPECT_EQ(seed(handle, seed_rec), 0);
    EXPECT_EQ(lx_fusion_state_apply_v1(handle, bytes_of(APPLY_EXAMPLE), APPLY_EXAMPLE.size(),
                                       out, sizeof out),
              0);
    // With no state there is no frame to measure, so a null buffer gives 0 here too and not a
    // negative size.
    EXPECT_EQ(lx_fusion_state_apply_v1(handle, bytes_of(APPLY_EXAMPLE), APPLY_EXAMPLE.size(),
                                       nullptr, 0),
              0);
    EXPECT_EQ(lx_fusion_state_receive_apply_v1(handle, bytes_of(RECEIVE_EXAMPLE),
                                               RECEIVE_EXAMPLE.size(), out, sizeof out),
              0);
    EXPECT_EQ(lx_fusion_state_free_v1(handle), 0);
  }
}

}  // namespace
