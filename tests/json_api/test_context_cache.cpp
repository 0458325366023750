// The context cache on a clock the tests set by hand.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "fusion/context_cache.h"

namespace {

using lx::ContextCache;
using lx::IDLE_LIMIT_SECS;
using lx::MAX_CONTEXTS;
using lx::SharedFusionState;

std::uint64_t g_now = 0;
std::uint64_t fake_now() { return g_now; }

class ContextCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { g_now = 1'700'000'000; }
  ContextCache cache{fake_now};
};

TEST_F(ContextCacheTest, ZeroAndOneShareAContext) {
  const auto zero = cache.get(0);
  ASSERT_NE(zero, nullptr);
  zero->source(42);
  const auto one = cache.get(1);
  EXPECT_EQ(one, zero);
  EXPECT_NE(one->find(42), nullptr);

  const auto two = cache.get(2);
  EXPECT_NE(two, zero);
  EXPECT_EQ(two->find(42), nullptr);
  EXPECT_EQ(cache.get(2), two);
  EXPECT_EQ(cache.get(0xFFFFFFFFFFFFFFFFu), cache.get(0xFFFFFFFFFFFFFFFFu));
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(ContextCacheTest, IdleLimit) {
  const struct {
    std::uint64_t idle;
    bool kept;
  } cases[] = {{0, true}, {1, true}, {IDLE_LIMIT_SECS, true}, {IDLE_LIMIT_SECS + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle);
    const std::uint64_t key = 100 + c.idle;
    const auto first = cache.get(key);
    first->source(1);
    g_now += c.idle;
    const auto again = cache.get(key);
    EXPECT_EQ(again == first, c.kept);
    EXPECT_EQ(again->find(1) != nullptr, c.kept);
    // Whatever came back was refreshed just now.
    g_now += IDLE_LIMIT_SECS;
    EXPECT_EQ(cache.get(key), again);
  }
}

TEST_F(ContextCacheTest, ClockSteppingBackDropsNothing) {
  const std::uint64_t t0 = g_now;
  const auto a = cache.get(10);
  g_now = t0 - 100000;  // far back
  const auto b = cache.get(11);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get(10), a);  // refreshed to the earlier time

  // Both now age from t0 - 100000.
  g_now = t0 - 100000 + IDLE_LIMIT_SECS;
  EXPECT_EQ(cache.get(12), cache.get(12));
  EXPECT_EQ(cache.size(), 3u);
  g_now += 1;
  cache.get(12);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(10), a);
  EXPECT_NE(cache.get(11), b);
}

TEST_F(ContextCacheTest, EntryFromTheFutureAgesOnceTheClockPassesIt) {
  const std::uint64_t t0 = g_now;
  const auto a = cache.get(10);
  g_now = t0 - 50;
  cache.get(11);
  g_now = t0 + IDLE_LIMIT_SECS;
  cache.get(11);
  EXPECT_EQ(cache.size(), 2u);
  g_now = t0 + IDLE_LIMIT_SECS + 1;
  cache.get(11);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.get(10), a);
}

TEST_F(ContextCacheTest, EveryCallDropsEveryIdleContext) {
  const struct {
    const char* what;
    std::uint64_t caller;
  } cases[] = {{"cached key", 4}, {"new key", 99}, {"idle key itself", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ContextCache local(fake_now);
    const std::uint64_t t0 = g_now;
    std::vector<std::weak_ptr<lx::Context>> idle;
    for (std::uint64_t key : {1u, 2u, 3u}) idle.push_back(local.get(key));
    g_now = t0 + 1000;
    const std::weak_ptr<lx::Context> recent = local.get(4);
    g_now = t0 + IDLE_LIMIT_SECS + 1;
    local.get(c.caller);
    for (const auto& w : idle) EXPECT_TRUE(w.expired());
    EXPECT_FALSE(recent.expired());
    EXPECT_EQ(local.size(), c.caller == 4 ? 1u : 2u);
  }
}

class FullContextCache : public ContextCacheTest {
 protected:
  // Keys 1..MAX_CONTEXTS, key k last used at t0 + k; then key 1 used again,
  // which makes key 2 the least recently used.
  void SetUp() override {
    ContextCacheTest::SetUp();
    t0 = g_now;
    for (std::uint64_t k = 1; k <= MAX_CONTEXTS; ++k) {
      g_now = t0 + k;
      watched.push_back(cache.get(k));
    }
    g_now = t0 + MAX_CONTEXTS + 1;
    cache.get(1);
    ASSERT_EQ(cache.size(), MAX_CONTEXTS);
  }
  std::vector<std::uint64_t> expired_keys() const {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].expired()) out.push_back(i + 1);
    }
    return out;
  }
  std::uint64_t t0 = 0;
  std::vector<std::weak_ptr<lx::Context>> watched;  // index k - 1 for key k
};

TEST_F(FullContextCache, NewKeyEvictsTheLeastRecentlyUsed) {
  const auto added = cache.get(MAX_CONTEXTS + 1);
  EXPECT_EQ(cache.size(), MAX_CONTEXTS);
  EXPECT_EQ(expired_keys(), std::vector<std::uint64_t>{2});

  g_now += 1;
  cache.get(MAX_CONTEXTS + 2);
  EXPECT_EQ(expired_keys(), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(cache.get(MAX_CONTEXTS + 1), added);
  EXPECT_EQ(cache.size(), MAX_CONTEXTS);
}

TEST_F(FullContextCache, ContextWithACallIsNotEvicted) {
  // Key 2 is the least recently used, idle or not; while a call is
  // registered on one of its sources, the next one goes in its place.
  g_now += IDLE_LIMIT_SECS + 1;
  const auto busy = watched[1].lock();
  lx::ContextSource* source = &busy->source(42);
  ASSERT_TRUE(busy->enter(*source));
  cache.get(MAX_CONTEXTS + 1);
  EXPECT_FALSE(watched[1].expired());
  EXPECT_TRUE(watched[2].expired());
  EXPECT_EQ(busy->find(42), source);

  // Once the call leaves, the context goes like any other, and a call that
  // comes to it late is told to ask the cache again.
  lx::Context::leave(*source);
  cache.get(MAX_CONTEXTS + 2);
  EXPECT_NE(cache.get(2), busy);
  EXPECT_FALSE(busy->enter(*source));
  EXPECT_TRUE(busy->evicted());
  EXPECT_EQ(source->calls.load(), 0u);
}

TEST_F(FullContextCache, ContextWithAHeldSourceIsNotEvicted) {
  // A call working within one hold of a source's lock is not registered:
  // the held lock alone keeps the context. A registration made under the
  // hold keeps it after the lock is released, until it is given back.
  g_now += IDLE_LIMIT_SECS + 1;
  const auto busy = watched[1].lock();
  lx::ContextSource* source = &busy->source(42);
  source->mu.lock();
  cache.get(MAX_CONTEXTS + 1);
  EXPECT_FALSE(watched[1].expired());
  EXPECT_TRUE(watched[2].expired());

  std::optional<lx::SourceCall> between(*source);
  source->mu.unlock();
  cache.get(MAX_CONTEXTS + 2);
  EXPECT_FALSE(watched[1].expired());
  EXPECT_TRUE(watched[3].expired());

  between.reset();
  cache.get(MAX_CONTEXTS + 3);
  EXPECT_TRUE(busy->evicted());
  EXPECT_EQ(source->calls.load(), 0u);
}

TEST_F(FullContextCache, CachedKeyEvictsNothing) {
  for (std::uint64_t k : {0u, 2u, 1000u, static_cast<unsigned>(MAX_CONTEXTS)}) {
    cache.get(k);
    EXPECT_TRUE(expired_keys().empty()) << k;
  }
  EXPECT_EQ(cache.size(), MAX_CONTEXTS);
}

TEST_F(FullContextCache, IdleSweepMakesRoomBeforeEviction) {
  // Keys up to 100 go idle; the new key then needs no eviction.
  g_now = t0 + 100 + IDLE_LIMIT_SECS + 1;
  cache.get(MAX_CONTEXTS + 1);
  const auto expired = expired_keys();
  ASSERT_FALSE(expired.empty());
  EXPECT_EQ(expired.front(), 2u);
  EXPECT_EQ(expired.back(), 100u);
  EXPECT_EQ(expired.size(), 99u);  // key 1 was used again later
  EXPECT_EQ(cache.size(), MAX_CONTEXTS - 99 + 1);
}

TEST_F(ContextCacheTest, DroppedContextStaysUsableForItsHolder) {
  auto held = cache.get(7);
  {
    SharedFusionState& source = held->source(42);
    std::lock_guard lock(source.mu);
    source.state.source_of(42).set_next_tid(99);
  }
  g_now += IDLE_LIMIT_SECS + 1;
  const auto fresh = cache.get(7);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->find(42), nullptr);

  // The holder finishes its work on the dropped context.
  {
    SharedFusionState& source = held->source(42);
    std::lock_guard lock(source.mu);
    EXPECT_EQ(source.state.find_source(42)->next_tid(), 99u);
    held->source(43);
    EXPECT_NE(held->find(43), nullptr);
  }
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(fresh->find(42), nullptr);
  EXPECT_EQ(fresh->find(43), nullptr);
}

TEST_F(FullContextCache, EvictedContextStaysUsableForItsHolder) {
  auto held = watched[1].lock();  // key 2, the least recently used
  ASSERT_NE(held, nullptr);
  held->source(42);
  cache.get(MAX_CONTEXTS + 1);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_NE(held->find(42), nullptr);
  const auto fresh = cache.get(2);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(fresh->find(42), nullptr);
}

// `use` must give what `get` gives at every step, also where it skips the
// lock: each step changes the clock, the cache or both, and then compares
// the context `use` returns with the one `get` returns right after it.
TEST_F(ContextCacheTest, UseGivesWhatGetGives) {
  ContextCache other{fake_now};
  struct Step {
    const char* what;
    std::uint64_t advance;  // seconds added to the clock first
    std::uint64_t key;
    std::function<void()> meanwhile;
  };
  const std::uint64_t start = g_now;
  const Step steps[] = {
      {"first use creates", 0, 5, [] {}},
      {"again, same second", 0, 5, [] {}},
      {"0 and 1 are one key", 0, 0, [] {}},
      {"next second", 1, 5, [] {}},
      {"another key was created", 0, 5, [&] { cache.get(6); }},
      {"another key became most recent", 0, 5, [&] {
         g_now += 1;
         cache.get(6);
       }},
      {"another cache changed", 0, 5, [&] { other.get(5); }},
      {"dropped as idle by a call from a later second", 0, 5, [&] {
         g_now += IDLE_LIMIT_SECS + 1;
         cache.get(6);
         g_now -= IDLE_LIMIT_SECS + 1;
       }},
      {"idle itself", IDLE_LIMIT_SECS + 1, 5, [] {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    g_now += step.advance;
    step.meanwhile();
    lx::Context& used = cache.use(step.key);
    EXPECT_EQ(&used, cache.get(step.key).get());
    EXPECT_EQ(&cache.use(step.key), &used);
  }
  EXPECT_GT(g_now, start);
}

TEST_F(ContextCacheTest, UsedContextStaysUsableAfterItIsDropped) {
  lx::Context& used = cache.use(7);
  used.source(42);
  g_now += IDLE_LIMIT_SECS + 1;
  const auto fresh = cache.get(7);
  EXPECT_NE(&used, fresh.get());
  EXPECT_NE(used.find(42), nullptr);
  EXPECT_EQ(&cache.use(7), fresh.get());
}

TEST(ProcessContextCache, ZeroAndOneShareAContext) {
  const auto zero = lx::context_get(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(lx::context_get(1), zero);
  EXPECT_NE(lx::context_get(2), zero);
}

}  // namespace
