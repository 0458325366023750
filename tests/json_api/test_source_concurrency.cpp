// Many threads on one sending and one receiving context: each thread sends
// a source of its own and, under a template of its own, a source all of
// them share, with registry roots on both sides, while another thread fills
// the context cache so that both contexts keep being evicted and made anew
// from their files. Every packet, received by the thread that sent it, must
// rebuild its reading exactly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fusion/context_cache.h"
#include "tests/support/fusion_calls.h"
#include "tests/support/temp_dir.h"
#include "wire/base64.h"

namespace {

using lx_test::exact_fact;
using lx_test::is_packet;
using lx_test::receive_packet;
using lx_test::send_reading;
using lx_test::TempDir;
using lx_test::without_meta;

constexpr int THREADS = 6;
constexpr int ROUNDS = 120, MAX_ROUNDS = 100 * ROUNDS;
constexpr int MIN_EVICTIONS = 3;
constexpr std::uint32_t SHARED_AID = 900;
constexpr std::uint64_t SEND = 72'001, RECEIVE = 72'002;
constexpr std::uint64_t ORACLE = 72'100;  // two per thread
constexpr std::uint64_t CHURN = 1'000'000;

// A timestamp token of its own for every reading.
std::string token(std::uint64_t n) {
  std::uint8_t bytes[6];
  for (int i = 5; i >= 0; --i, n >>= 8) bytes[i] = static_cast<std::uint8_t>(n);
  std::string out;
  lx::b64url_encode(bytes, sizeof bytes, out);
  return out;
}

// Reading i of a series: value a changes every second reading, value b
// every fifth, the rest are heartbeats; every seventh has a second
// template. `tag` keeps one thread's templates apart from another's.
std::string reading(std::uint32_t aid, const std::string& tag, int i, std::uint64_t stamp) {
  const std::string head = std::to_string(aid) + (i % 7 == 6 ? ";E." : ";D.S.");
  return head + token(stamp) + "|" + tag + "a>" + std::to_string(i / 2) + ":u|" + tag + "b>" +
         std::to_string(i / 5) + ":w|";
}

TEST(SourceConcurrency, SharedAndOwnSourcesRebuildExactlyUnderEviction) {
  const TempDir send_root, receive_root;
  const std::string send_extra = R"(,"registry_root":")" + send_root.str() + "\"";
  const std::string receive_extra = R"(,"registry_root":")" + receive_root.str() + "\"";
  std::atomic<bool> done{false};
  std::atomic<int> refused{0}, wrong{0};
  std::atomic<std::uint64_t> stamps{1};

  // Fresh contexts push the least recently used out of the cache, the two
  // under test among them whenever no call is working on them. The churner
  // counts the sending context's evictions it sees; the workers go on
  // until it has seen a few.
  std::atomic<int> evictions{0};
  std::thread churner([&] {
    std::weak_ptr<lx::Context> sender = lx::context_get(SEND);
    for (std::uint64_t k = 0; !done.load(); ++k) {
      lx::context_get(CHURN + k);
      if (sender.expired()) {
        ++evictions;
        sender = lx::context_get(SEND);
      }
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < THREADS; ++t) {
    workers.emplace_back([&, t] {
      const std::string tag = "t" + std::to_string(t);
      const std::uint64_t oracle_send = ORACLE + 2 * static_cast<std::uint64_t>(t);
      for (int i = 0; i < ROUNDS || (evictions.load() < MIN_EVICTIONS && i < MAX_ROUNDS); ++i) {
        for (const std::uint32_t aid :
             {SHARED_AID, SHARED_AID + 1 + static_cast<std::uint32_t>(t)}) {
          const std::string raw = reading(aid, tag, i, stamps.fetch_add(1));
          const std::string packet = send_reading(SEND, raw, send_extra);
          if (!is_packet(packet)) {
            ++refused;
            continue;
          }
          const std::string got = without_meta(receive_packet(RECEIVE, packet, receive_extra));
          if (got != exact_fact(raw, oracle_send, oracle_send + 1)) {
            ADD_FAILURE() << raw << "\n  answered " << got;
            ++wrong;
          }
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  churner.join();

  EXPECT_EQ(refused.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GE(evictions.load(), MIN_EVICTIONS);
}

}  // namespace
