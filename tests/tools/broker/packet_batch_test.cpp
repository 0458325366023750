// Many packets of a source in one message: the framing's parser against
// bodies a broker could deliver, and how publish groups a source's packets.
#include "tools/broker/packet_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/ingest/send_batches.h"

namespace tessel {
namespace {

// Builds bodies with the same append_to_batch that publish uses, so these tests fix the byte
// layout only through the hand-written bodies among the malformed cases.
std::string framed(const std::vector<std::string>& packets) {
  std::string body;
  for (const std::string& p : packets) append_to_batch(body, p);
  return body;
}

TEST(PacketBatch, WholeBodiesGiveTheirPacketsInOrder) {
  // The 300-byte packet has a length that does not fit in one byte. The last packet starts with a
  // NUL, so its size is passed explicitly; otherwise the string would end there.
  const std::vector<std::string> packets = {"a", std::string(300, 'x'), std::string("\0\1", 2)};
  const std::string body = framed(packets);
  std::string error;
  const auto got = parse_batch(body, packets.size(), error);
  ASSERT_TRUE(got) << error;
  EXPECT_EQ(std::vector<std::string>(got->begin(), got->end()), packets);
}

TEST(PacketBatch, MalformedBodiesAreRefusedWithAReason) {
  // With four-byte lengths this is 4 + 3 + 4 + 1 = 12 bytes. Dropping the last byte leaves a
  // length of 1 with nothing behind it.
  const std::string two = framed({"abc", "d"});
  struct Case {
    const char* what;
    std::string body;
    std::size_t count;
  } cases[] = {
      {"no packets counted", two, 0},
      {"more than the limit", two, BATCH_MAX_PACKETS + 1},
      {"fewer packets than counted", two, 3},
      {"more packets than counted", two, 1},
      {"empty body", "", 1},
      {"a cut length", two + std::string("\0\0", 2), 2},
      {"a length past the end", two.substr(0, two.size() - 1), 2},
      {"an empty packet", std::string("\0\0\0\0", 4), 1},
      {"a huge length",
       std::string("\xff\xff\xff\xff"
                   "abc",
                   7),
       1},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_batch(c.body, c.count, error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
}

TEST(PacketBatch, CountHeader) {
  // Only the plain decimal form passes: no sign, blank or leading zero, and nothing above 65535.
  for (const char* bad : {"", "0", "01", "-1", "+1", "1x", "65536", "999999", " 1"}) {
    EXPECT_FALSE(parse_batch_count(bad)) << bad;
  }
  EXPECT_EQ(parse_batch_count("1"), 1u);
  EXPECT_EQ(parse_batch_count("65535"), 65535u);
}

// Places of one source follow each other inside a batch; a packet that
// does not follow (a new epoch) closes the batch before it.
TEST(SendBatches, OneSourcesConsecutivePacketsTravelTogether) {
  using namespace std::chrono_literals;
  SendBatches b(3, 50ms);
  // The test passes every time in itself, so it can step through the 50 ms wait without sleeping.
  const auto t0 = SendBatches::Clock::time_point{} + 1s;
  const Line line{"<stdin>", 1, "x"};
  EXPECT_TRUE(b.add(7, Place{1, 1}, "p1", line, t0).empty());
  EXPECT_TRUE(b.add(8, Place{1, 1}, "q1", line, t0).empty());
  EXPECT_TRUE(b.add(7, Place{1, 2}, "p2", line, t0).empty());
  auto ready = b.add(7, Place{1, 3}, "p3", line, t0);  // full
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].aid, 7u);
  EXPECT_EQ(ready[0].first, (Place{1, 1}));
  EXPECT_EQ(ready[0].count, 3u);
  EXPECT_EQ(ready[0].body, framed({"p1", "p2", "p3"}));
  EXPECT_EQ(ready[0].lines.size(), 3u);

  // Place {2, 1} does not follow {1, 1}, so q1 leaves alone and r1 opens a batch with its own
  // wait: due at 10 + 50 = 60 ms, not yet at 59.
  ready = b.add(8, Place{2, 1}, "r1", line, t0 + 10ms);  // another epoch
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].body, framed({"q1"}));
  EXPECT_EQ(b.next_due(), t0 + 10ms + 50ms);
  EXPECT_TRUE(b.due(t0 + 59ms).empty());
  ready = b.due(t0 + 60ms);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].first, (Place{2, 1}));
  EXPECT_TRUE(b.empty());
  EXPECT_FALSE(b.next_due());
}

}  // namespace
}  // namespace tessel
