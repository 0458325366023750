#include "json_api/context_cache.h"

#include <chrono>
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
    by_use_.erase(it->second.use);
    it->second.use = by_use_.emplace(now, key);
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
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::shared_ptr<Context> context_get(std::uint64_t ctx_id) {
  // Never destroyed: calls may still arrive while the process exits.
  static auto* cache = new ContextCache(wall_clock_seconds);
  return cache->get(ctx_id);
}

}  // namespace lx
