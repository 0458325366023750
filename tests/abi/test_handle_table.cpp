/*
 * Pins how lx::HandleTable numbers its objects and how long they live. Handles rise by one from
 * the constructor's start value, and a removed one names nothing, though a shared_ptr already
 * taken from it keeps the object alive. Two tests check this on one thread, one holds an object
 * across its removal, and the last has eight threads add, look up and remove in one table.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "abi/abi.h"

namespace {

struct Obj {
  explicit Obj(int v) : value(v) {}
  std::mutex mu;
  int value;
  int calls = 0;
};

TEST(HandleTable, IssuesFromStartValueAndNeverReuses) {
  lx::HandleTable<Obj> table(1'000'000);
  const std::uint64_t a = table.add(std::make_shared<Obj>(1));
  const std::uint64_t b = table.add(std::make_shared<Obj>(2));
  EXPECT_EQ(a, 1'000'000u);
  EXPECT_EQ(b, 1'000'001u);
  EXPECT_TRUE(table.remove(a));
  EXPECT_FALSE(table.remove(a));
  EXPECT_EQ(table.add(std::make_shared<Obj>(3)), 1'000'002u);
  // A drawn handle that was never inserted stays unused.
  EXPECT_EQ(table.draw(), 1'000'003u);
  EXPECT_EQ(table.get(1'000'003), nullptr);
  EXPECT_EQ(table.add(std::make_shared<Obj>(4)), 1'000'004u);
}

TEST(HandleTable, ZeroAndUnknownHandlesNameNothing) {
  lx::HandleTable<Obj> table(1);
  EXPECT_EQ(table.get(0), nullptr);
  EXPECT_FALSE(table.remove(0));
  EXPECT_EQ(table.get(1), nullptr);
  const std::uint64_t h = table.add(std::make_shared<Obj>(7));
  EXPECT_EQ(h, 1u);
  ASSERT_NE(table.get(h), nullptr);
  EXPECT_EQ(table.get(h)->value, 7);
  EXPECT_EQ(table.get(h + 1), nullptr);
}

TEST(HandleTable, ObjectFreedDuringUseLivesUntilTheUserIsDone) {
  lx::HandleTable<Obj> table(1);
  const std::uint64_t h = table.add(std::make_shared<Obj>(5));
  // A weak_ptr sees the object die without keeping it alive.
  std::weak_ptr<Obj> watch = table.get(h);

  // These flags fix the order: the worker holds the object before the removal, and lets go only
  // after the expiry check.
  std::atomic<bool> working{false}, freed{false};
  int seen = 0;
  std::thread user([&] {
    std::shared_ptr<Obj> obj = table.get(h);
    // Declared after obj, so the mutex is unlocked before its object can be destroyed.
    std::lock_guard lock(obj->mu);
    working = true;
    while (!freed) std::this_thread::yield();
    seen = obj->value;  // still valid after the handle went away
  });
  while (!working) std::this_thread::yield();
  EXPECT_TRUE(table.remove(h));
  EXPECT_EQ(table.get(h), nullptr);
  EXPECT_FALSE(watch.expired());
  freed = true;
  user.join();
  EXPECT_EQ(seen, 5);
  EXPECT_TRUE(watch.expired());
}

TEST(HandleTable, ConcurrentCreateUseFree) {
  lx::HandleTable<Obj> table(1'000'000);
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 2000;
  // Sized before the threads start; each thread then appends only to its own inner vector, so no
  // lock is needed.
  std::vector<std::vector<std::uint64_t>> issued(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::uint64_t h = table.add(std::make_shared<Obj>(i));
        issued[t].push_back(h);
        // Use a handle its owner may be freeing right now.
        const std::uint64_t other = h > 3 ? h - 3 : h;
        // Null is a normal result here: 1'000'000 - 3 was never issued, and other handles may
        // already be removed.
        if (auto obj = table.get(other)) {
          std::lock_guard lock(obj->mu);
          ++obj->calls;
        }
        if (i % 2 == 0) {
          EXPECT_TRUE(table.remove(h));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::uint64_t> all;
  for (const auto& v : issued) all.insert(v.begin(), v.end());
  // 16,000 distinct handles from 1'000'000 to 1'015'999 fill that range exactly, so none was
  // repeated or skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * ROUNDS));
  EXPECT_EQ(*all.begin(), 1'000'000u);
  EXPECT_EQ(*all.rbegin(), 1'000'000u + THREADS * ROUNDS - 1);
}

}  // namespace
