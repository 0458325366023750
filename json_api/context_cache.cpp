#include "json_api/context_cache.h"

#include <time.h>

#include <iterator>
#include <vector>

namespace lx {

ContextCache::ContextCache(Clock clock) : clock_(clock) {}

std::shared_ptr<Context> ContextCache::get(std::uint64_t ctx_id) {
  const std::uint64_t now = clock_();
  const std::uint64_t key = ctx_id == 0 ? 1 : ctx_id;
  // Dropped contexts are released after the cache is unlocked.
  std::vector<std::shared_ptr<Context>> dropped;
  std::lock_guard lock(mu_);

  // Entries ordered by last use: the idle ones form a prefix.
  while (!by_use_.empty()) {
    const auto oldest = by_use_.begin();
    if (oldest->first >= now || now - oldest->first <= IDLE_LIMIT_SECS) break;
    const auto it = entries_.find(oldest->second);
    dropped.push_back(std::move(it->second.ctx));
    entries_.erase(it);
    by_use_.erase(oldest);
  }

  if (const auto it = entries_.find(key); it != entries_.end()) {
    // The most recent entry used again in the same second keeps its place;
    // any other moves its node to the end of its second's entries.
    if (it->second.use->first == now && it->second.use == std::prev(by_use_.end())) {
      return it->second.ctx;
    }
    auto node = by_use_.extract(it->second.use);
    node.key() = now;
    it->second.use = by_use_.insert(std::move(node));
    return it->second.ctx;
  }
  if (entries_.size() >= MAX_CONTEXTS) {
    const auto oldest = by_use_.begin();
    const auto it = entries_.find(oldest->second);
    dropped.push_back(std::move(it->second.ctx));
    entries_.erase(it);
    by_use_.erase(oldest);
  }
  auto ctx = std::make_shared<Context>();
  entries_.emplace(key, Entry{ctx, by_use_.emplace(now, key)});
  return ctx;
}

std::size_t ContextCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::uint64_t wall_clock_seconds() {
  // Whole seconds need no more than the coarse clock, which is read
  // without a system call and far cheaper than the precise one.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec);
}

std::shared_ptr<Context> context_get(std::uint64_t ctx_id) {
  // Never destroyed: calls may still arrive while the process exits.
  static auto* cache = new ContextCache(wall_clock_seconds);
  return cache->get(ctx_id);
}

}  // namespace lx
