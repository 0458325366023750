#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <string_view>

#include "abi/abi.h"
#include "abi/lx_limits.h"

namespace {

TEST(WriteReply, BufferRule) {
  constexpr std::string_view reply = "hello";
  struct Case {
    bool null_out;
    std::size_t cap;
    std::int32_t result;
    std::string_view buffer_after;
  };
  const Case cases[] = {
      {true, 100, -5, "........"},   // length probe
      {false, 0, -5, "........"},    // empty buffer
      {false, 4, -5, "........"},    // one byte short: nothing written
      {false, 5, 5, "hello..."},     // exact fit, no NUL, rest untouched
      {false, 8, 5, "hello..."},
  };
  for (const Case& c : cases) {
    std::array<char, 8> buf;
    buf.fill('.');
    const std::int32_t r = lx::write_reply(reply, c.null_out ? nullptr : buf.data(), c.cap);
    EXPECT_EQ(r, c.result) << "cap " << c.cap;
    EXPECT_EQ(std::string_view(buf.data(), buf.size()), c.buffer_after) << "cap " << c.cap;
  }
}

TEST(WriteReply, LengthLimitOfSignedResult) {
  // The reply is never read when it cannot be delivered, so a huge length
  // over a small buffer is safe to probe.
  const char byte = 'x';
  EXPECT_EQ(lx::write_reply(&byte, lx::MAX_REPLY_LEN, nullptr, 0), 0);
  EXPECT_EQ(lx::write_reply(&byte, lx::MAX_REPLY_LEN + 1, nullptr, 0), 0);
  EXPECT_EQ(lx::write_reply(&byte, lx::MAX_REPLY_LEN - 1, nullptr, 0), -INT32_MAX);
}

TEST(WriteReply, EmptyReplyIsZeroBytes) {
  char buf[1] = {'.'};
  EXPECT_EQ(lx::write_reply(std::string_view(), buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '.');
}

}  // namespace
