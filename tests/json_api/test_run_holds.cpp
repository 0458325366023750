// The run call holds the context's lock twice: for the repeated-reading
// check, then for the encoder, decomposing the reading in between. Another
// call on the same source may run in that gap; the packets of both, applied
// in the order the calls finished, must rebuild both readings exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "json_api/json_api.h"
#include "tests/support/fusion_calls.h"

namespace {

using lx_test::exact_fact;
using lx_test::receive_packet;
using lx_test::send_reading;
using lx_test::without_meta;

constexpr std::uint64_t ORACLE_SEND = 71'001, ORACLE_RECEIVE = 71'002;

// The competing call the seam runs, once, on a thread of its own (the
// calling thread's buffers belong to the call it interrupts).
std::string g_competitor_reading;
std::string g_competitor_packet;
std::atomic<bool> g_armed{false};

void run_competitor(std::uint64_t ctx) {
  if (!g_armed.exchange(false)) return;
  std::thread t([ctx] { g_competitor_packet = send_reading(ctx, g_competitor_reading); });
  t.join();
}

struct SeamGuard {
  SeamGuard() { lx::run_between_holds = run_competitor; }
  ~SeamGuard() { lx::run_between_holds = nullptr; }
};

TEST(FusionRunHolds, CallInTheGapBetweenTheHoldsIsFollowedExactly) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // sent and received first
    std::string competitor, reading;
  };
  const std::vector<Case> cases = {
      // The reading holds the values its template holds before the gap
      // (sent since: another template, so it is not a repeated reading);
      // the competitor changes them.
      {"values changed in the gap",
       {"7;D.S.AAAAAAAA|k>a:1|", "7;E.S.AAAAAAAB|k>b:1|"},
       "7;D.S.AAAAAAAC|k>a:5|",
       "7;D.S.AAAAAAAD|k>a:1|"},
      // The competitor sends the reading's own values first.
      {"same values sent in the gap",
       {"7;D.S.AAAAAAAA|k>a:1|"},
       "7;D.S.AAAAAAAC|k>a:2|",
       "7;D.S.AAAAAAAD|k>a:2|"},
      // The competitor brings the template the reading belongs to.
      {"template made in the gap",
       {"7;D.S.AAAAAAAA|k>a:1|"},
       "7;F.S.AAAAAAAC|k>c:1|",
       "7;F.S.AAAAAAAD|k>c:2|"},
      // The competitor takes the source's last reading away from the
      // template the first hold found.
      {"other template in the gap",
       {"7;D.S.AAAAAAAA|k>a:1|", "7;E.S.AAAAAAAB|k>b:1|", "7;D.S.AAAAAAAC|k>a:2|"},
       "7;E.S.AAAAAAAD|k>b:3|",
       "7;D.S.AAAAAAAE|k>a:1|"},
  };
  const SeamGuard seam;
  std::uint64_t ctx = 71'100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t sender = ctx++, receiver = ctx++;
    for (const std::string& r : c.before) {
      EXPECT_EQ(without_meta(receive_packet(receiver, send_reading(sender, r))),
                exact_fact(r, ORACLE_SEND, ORACLE_RECEIVE));
    }
    g_competitor_reading = c.competitor;
    g_armed = true;
    const std::string packet = send_reading(sender, c.reading);
    EXPECT_FALSE(g_armed) << "the seam did not run";
    ASSERT_TRUE(lx_test::is_packet(g_competitor_packet));
    EXPECT_EQ(without_meta(receive_packet(receiver, g_competitor_packet)),
              exact_fact(c.competitor, ORACLE_SEND, ORACLE_RECEIVE));
    EXPECT_EQ(without_meta(receive_packet(receiver, packet)),
              exact_fact(c.reading, ORACLE_SEND, ORACLE_RECEIVE));
  }
}

}  // namespace
