/*
 * Runs the fusion state calls from several threads and checks that every reply is what a
 * single-threaded run would give. Helpers build the binary records, and exchange plays a fixed
 * conversation for one source whose replies are known byte for byte. The tests use it on separate
 * handles and on one shared handle, then race frees against running calls and against each other.
 * Threads that share a handle keep to different source ids, since a source's replies depend on the
 * values it was last given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

using Values = std::vector<std::string>;

// Length-prefixed field: four bytes of big-endian length, then the bytes themselves. "ab" becomes
// 00 00 00 02 61 62.
void append_lv(std::string& r, std::string_view bytes) {
  lx::append_be32(r, static_cast<std::uint32_t>(bytes.size()));
  r += bytes;
}

std::string apply_record(std::uint32_t aid, std::string_view sig, const Values& values) {
  std::string r;
  lx::append_be32(r, aid);
  r += '\0';
  append_lv(r, sig);
  lx::append_be32(r, static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) append_lv(r, v);
  return r;
}

// The timestamp is fixed, so a rebuilt text differs only through the template's values.
std::string receive_record(std::uint32_t aid, std::uint8_t cmd, std::uint32_t tid,
                           std::string_view payload) {
  std::string r;
  lx::append_be32(r, aid);
  r += static_cast<char>(cmd);
  lx::append_be32(r, tid);
  append_lv(r, "AAECAwQF");
  append_lv(r, payload);
  return r;
}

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

// The pointer borrows from the string. A temporary argument is enough for a call made in the same
// full expression.
const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

// The reply bytes, or "rc=<n>" when there is none.
using Call = std::int32_t (*)(std::uint64_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                              std::size_t);

std::string reply_of(Call call, std::uint64_t h, const std::string& rec) {
  // One buffer per thread, so concurrent calls never write to the same memory. Its 32768 bytes
  // hold the largest reply used here, 12882 bytes.
  thread_local std::vector<std::uint8_t> out(1 << 15);
  const std::int32_t rc = call(h, bytes_of(rec), rec.size(), out.data(), out.size());
  // Zero and negative results become text, so a test can compare them like any other reply.
  if (rc <= 0) return "rc=" + std::to_string(rc);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(rc));
}

std::string apply_reply(std::uint64_t h, const std::string& rec) {
  return reply_of(lx_fusion_state_apply_v1, h, rec);
}

std::string receive_reply(std::uint64_t h, const std::string& rec) {
  return reply_of(lx_fusion_state_receive_apply_v1, h, rec);
}

const std::string SIG = "D.{TS}|k>\x01:\x01|";
// The explicit length is needed because the bytes contain zeros, which would otherwise end the
// string. 7f is command 127 and 00 00 00 18 is template 24.
const std::string HEARTBEAT = std::string("\x7f\0\0\0\x18\0\0\0\0\0", 10);
// After the ten byte header come the payload's three bytes: mask 02 for the second value, length
// 1, and the value. The letter is appended separately because "\x01b" would be read as the single
// byte 1b.
const std::string DIFF_B = std::string("\xaa\0\0\0\x18\x02\0\0\0\x03\x02\x01", 12) + "b";
const std::string DIFF_C = std::string("\xaa\0\0\0\x18\x02\0\0\0\x03\x02\x01", 12) + "c";

// One round of sender and receiver work on a handle for one source, with
// the results a state of its own must give.
void exchange(std::uint64_t h, std::uint32_t aid, int rounds) {
  // The source must be new to the handle: its first reading is answered with a full packet (3f)
  // that issues template 24.
  EXPECT_EQ(apply_reply(h, apply_record(aid, SIG, {"a", "b"})).substr(0, 6),
            std::string("\x3f\0\0\0\x18\x07", 6));
  // Each pass starts and ends with the values a and b. Changing b to c gives a difference,
  // repeating c gives a heartbeat, and going back to b gives the other difference.
  for (int i = 0; i < rounds; ++i) {
    EXPECT_EQ(apply_reply(h, apply_record(aid, SIG, {"a", "c"})), DIFF_C);
    EXPECT_EQ(apply_reply(h, apply_record(aid, SIG, {"a", "c"})), HEARTBEAT);
    EXPECT_EQ(apply_reply(h, apply_record(aid, SIG, {"a", "b"})), DIFF_B);
  }
  // The receiving side of the same handle, for a seeded source.
  const std::uint32_t rx_aid = aid + 1'000'000;
  ASSERT_EQ(lx_fusion_state_seed_v1(h, bytes_of(seed_record(rx_aid, 24, SIG, {"a", "b"})),
                                    seed_record(rx_aid, 24, SIG, {"a", "b"}).size()),
            1);
  for (int i = 0; i < rounds; ++i) {
    const char* v = i % 2 ? "x" : "y";
    // Mask 01 and length 1 replace the first value. The heartbeat that follows must show the same
    // text, which proves that the value was stored.
    EXPECT_EQ(receive_reply(h, receive_record(rx_aid, 170, 24, std::string("\x01\x01", 2) + v)),
              std::string("D.AAECAwQF|k>") + v + ":b|");
    EXPECT_EQ(receive_reply(h, receive_record(rx_aid, 127, 24, "")),
              std::string("D.AAECAwQF|k>") + v + ":b|");
  }
}

// Every thread runs the conversation on handles that it creates and frees itself.
TEST(FusionStateConcurrency, ThreadsOnHandlesOfTheirOwn) {
  constexpr int THREADS = 8;
  std::vector<std::vector<std::uint64_t>> issued(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20; ++n) {
        const std::uint64_t h = lx_fusion_state_create_v1();
        ASSERT_NE(h, 0u);
        // Each thread appends to its own inner list and the outer vector keeps its size, so no
        // lock is needed.
        issued[t].push_back(h);
        exchange(h, 7, 10);
        EXPECT_EQ(lx_fusion_state_free_v1(h), 1);
        EXPECT_EQ(apply_reply(h, apply_record(7, SIG, {"a", "b"})), "rc=0");
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& list : issued) all.insert(list.begin(), list.end());
  // 8 * 20 = 160 distinct numbers: no handle is issued twice, not even after it was freed.
  EXPECT_EQ(all.size(), std::size_t{THREADS} * 20);
}

TEST(FusionStateConcurrency, ThreadsSharingOneHandle) {
  const std::uint64_t h = lx_fusion_state_create_v1();
  constexpr int THREADS = 8;
  std::vector<std::thread> threads;
  // Each thread works on sources of its own inside the shared state.
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([h, t] {
      // Ids run from 100 to 119 for the first thread and from 800 to 819 for the last. The
      // receiving ids lie 1000000 higher, so no two conversations meet.
      for (std::uint32_t aid = 0; aid < 20; ++aid) exchange(h, 100 * (t + 1) + aid, 5);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lx_fusion_state_free_v1(h), 1);
}

// Calls racing a free either complete normally or give 0, and once one gives
// 0 every later one does.
TEST(FusionStateConcurrency, HandleFreedWhileCallsAreRunning) {
  Values big_a, big_b;
  for (int i = 0; i < 64; ++i) {
    big_a.push_back(std::string(200, 'a'));
    big_b.push_back(std::string(200, 'b'));
  }
  std::string big_sig = "D.{TS}|";
  for (int i = 0; i < 32; ++i) big_sig += "k>\x01:\x01|";
  const std::string rec_a = apply_record(1, big_sig, big_a);
  const std::string rec_b = apply_record(1, big_sig, big_b);
  // Header of 10 bytes, a mask of 64 / 8 = 8 bytes, then a length byte and 200 bytes for each of
  // the 64 values: 12882 in all.
  const std::size_t diff_len = 10 + 8 + 64 * 201;

  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t h = lx_fusion_state_create_v1();
    ASSERT_EQ(lx_fusion_state_seed_v1(h, bytes_of(seed_record(2, 24, SIG, {"a", "b"})),
                                      seed_record(2, 24, SIG, {"a", "b"}).size()),
              1);
    // Calls that find the handle freed are counted too, so the total reaches 800 in any case and
    // the freeing thread cannot wait forever.
    std::atomic<int> calls{0};

    std::thread applier([&] {
      bool gone = false;
      for (int i = 0; i < 400; ++i) {
        // Alternating the two records changes all 64 values on each call, so every reply after the
        // first is a complete difference.
        const std::string reply = apply_reply(h, i % 2 ? rec_b : rec_a);
        calls.fetch_add(1);
        if (reply == "rc=0") {
          gone = true;
          continue;
        }
        EXPECT_FALSE(gone) << "a call succeeded after one had found the handle freed";
        // The first reading gets a full packet, whose reply is 10 bytes long.
        EXPECT_EQ(reply.size(), i == 0 ? 10u : diff_len);
      }
    });
    std::thread receiver([&] {
      bool gone = false;
      const std::string beat = receive_record(2, 127, 24, "");
      for (int i = 0; i < 400; ++i) {
        const std::string reply = receive_reply(h, beat);
        calls.fetch_add(1);
        if (reply == "rc=0") {
          gone = true;
          continue;
        }
        EXPECT_FALSE(gone);
        // Source 2 is not touched by the applying thread, so its text stays the same until the
        // free.
        EXPECT_EQ(reply, "D.AAECAwQF|k>a:b|");
      }
    });
    std::thread freer([&] {
      while (calls.load() < 20 + 10 * round) std::this_thread::yield();
      EXPECT_EQ(lx_fusion_state_free_v1(h), 1);
    });
    applier.join();
    receiver.join();
    freer.join();
    EXPECT_EQ(apply_reply(h, rec_a), "rc=0");
    EXPECT_EQ(lx_fusion_state_free_v1(h), 0);
  }
}

TEST(FusionStateConcurrency, CreateAndFreeRace) {
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 300;
  std::vector<std::uint64_t> handles(ROUNDS);
  for (auto& h : handles) h = lx_fusion_state_create_v1();

  // Every thread tries to free every handle; exactly one free of each wins.
  std::vector<std::vector<int>> won(THREADS, std::vector<int>(ROUNDS));
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::uint64_t fresh = lx_fusion_state_create_v1();
        EXPECT_NE(fresh, 0u);
        // Each thread writes only its own row, and the rows are read after the joins.
        won[t][i] = lx_fusion_state_free_v1(handles[i]);
        // This would give 0 if a new handle reused a number that another thread is still trying to
        // free.
        EXPECT_EQ(lx_fusion_state_free_v1(fresh), 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < ROUNDS; ++i) {
    int wins = 0;
    for (int t = 0; t < THREADS; ++t) wins += won[t][i];
    EXPECT_EQ(wins, 1) << "handle " << handles[i];
  }
}

}  // namespace
