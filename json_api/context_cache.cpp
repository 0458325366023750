#include "json_api/context_cache.h"

#include <time.h>

#include <iterator>
#include <vector>

namespace lx {

ContextCache::ContextCache(Clock clock) : clock_(clock) {}

ContextCache::Entry* ContextCache::find(std::uint64_t key) {
  if (last_entry_ != nullptr && last_key_ == key) return last_entry_;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  last_key_ = key;
  last_entry_ = &it->second;
  return last_entry_;
}

void ContextCache::drop_oldest(std::vector<std::shared_ptr<Context>>& dropped) {
  const auto oldest = by_use_.begin();
  const auto it = entries_.find(oldest->second);
  if (&it->second == last_entry_) last_entry_ = nullptr;
  dropped.push_back(std::move(it->second.ctx));
  entries_.erase(it);
  by_use_.erase(oldest);
}

std::shared_ptr<Context> ContextCache::get(std::uint64_t ctx_id) {
  const std::uint64_t now = clock_();
  const std::uint64_t key = ctx_id == 0 ? 1 : ctx_id;
  // Dropped contexts are released after the cache is unlocked.
  std::vector<std::shared_ptr<Context>> dropped;
  std::lock_guard lock(mu_);

  // Entries ordered by last use: the idle ones form a prefix.
  while (!by_use_.empty()) {
    const std::uint64_t oldest = by_use_.begin()->first;
    if (oldest >= now || now - oldest <= IDLE_LIMIT_SECS) break;
    drop_oldest(dropped);
  }

  if (Entry* e = find(key)) {
    // The most recent entry used again in the same second keeps its place;
    // any other moves its node to the end of its second's entries.
    if (e->use->first != now || e->use != std::prev(by_use_.end())) {
      auto node = by_use_.extract(e->use);
      node.key() = now;
      e->use = by_use_.insert(std::move(node));
    }
    return e->ctx;
  }
  if (entries_.size() >= MAX_CONTEXTS) drop_oldest(dropped);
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
