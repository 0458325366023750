#include "fusion/context_cache.h"

#include <time.h>

#include <atomic>
#include <iterator>
#include <vector>

namespace lx {

namespace {

std::uint64_t next_version() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

ContextSource* Context::lookup_locked(std::uint32_t aid, bool make) {
  std::atomic<ContextSource*>& direct = direct_[direct_at(aid)];
  std::lock_guard lock(mu_);
  auto it = sources_.find(aid);
  if (it == sources_.end()) {
    if (!make) return nullptr;
    it = sources_.emplace(aid, std::make_unique<ContextSource>(aid, key_)).first;
  }
  ContextSource* const source = it->second.get();
  if (direct.load(std::memory_order_relaxed) == nullptr) {
    direct.store(source, std::memory_order_release);
  }
  return source;
}

bool Context::try_evict() {
  evicted_.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(mu_);
  for (const auto& [aid, source] : sources_) {
    // A held lock is a call at work (SourceHold). A registration made
    // under a hold that has ended is seen once its lock is taken here.
    bool busy = !source->mu.try_lock();
    if (!busy) {
      busy = source->calls.load(std::memory_order_seq_cst) != 0;
      source->mu.unlock();
    }
    if (busy) {
      evicted_.store(false, std::memory_order_seq_cst);
      return false;
    }
  }
  return true;
}

bool Context::clear() {
  std::lock_guard lock(mu_);
  bool was_empty = true;
  for (const auto& [aid, source] : sources_) was_empty &= source->state.sources().empty();
  for (auto& direct : direct_) direct.store(nullptr, std::memory_order_relaxed);
  sources_.clear();
  return was_empty;
}

ContextCache::ContextCache(Clock clock) : clock_(clock), version_(next_version()) {}

void ContextCache::changed() { version_.store(next_version(), std::memory_order_release); }

ContextCache::Entry* ContextCache::find(std::uint64_t key) {
  if (last_entry_ != nullptr && last_key_ == key) return last_entry_;
  const auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  last_key_ = key;
  last_entry_ = &it->second;
  return last_entry_;
}

ContextCache::UseOrder::iterator ContextCache::drop(
    UseOrder::iterator at, std::vector<std::shared_ptr<Context>>& dropped) {
  const auto it = entries_.find(at->second);
  // Room first: an eviction marked and then not carried out would leave a
  // context that every call finds evicted and asks the cache for again.
  dropped.reserve(dropped.size() + 1);
  if (!it->second.ctx->try_evict()) return std::next(at);
  changed();
  if (&it->second == last_entry_) last_entry_ = nullptr;
  dropped.push_back(std::move(it->second.ctx));
  entries_.erase(it);
  return by_use_.erase(at);
}

std::shared_ptr<Context> ContextCache::get(std::uint64_t ctx_id) {
  bool steady;
  std::uint64_t version;
  return get_at(ctx_id == 0 ? 1 : ctx_id, clock_(), steady, version);
}

std::shared_ptr<Context> ContextCache::get_at(std::uint64_t key, std::uint64_t now, bool& steady,
                                              std::uint64_t& version) {
  // Dropped contexts are released after the cache is unlocked.
  std::vector<std::shared_ptr<Context>> dropped;
  std::lock_guard lock(mu_);

  // Entries ordered by last use: the idle ones form a prefix. A context
  // some call is working on stays until a later call finds it free.
  for (auto at = by_use_.begin(); at != by_use_.end();) {
    const std::uint64_t used = at->first;
    if (used >= now || now - used <= IDLE_LIMIT_SECS) break;
    at = drop(at, dropped);
  }

  Entry* e = find(key);
  if (e != nullptr) {
    // Use is kept in whole seconds, and entries of the same second may be
    // dropped in any order: an entry used again within its second keeps its
    // place, so the cache changes at most once a second per context and
    // threads on other contexts keep their lock-free path.
    if (e->use->first != now) {
      changed();
      auto node = by_use_.extract(e->use);
      node.key() = now;
      e->use = by_use_.insert(std::move(node));
    }
  } else {
    // The least recently used context no call is working on makes room;
    // when calls work on every one, the cache holds one more for a while.
    for (auto at = by_use_.begin(); entries_.size() >= MAX_CONTEXTS && at != by_use_.end();) {
      at = drop(at, dropped);
    }
    changed();
    auto ctx = std::make_shared<Context>(key);
    const auto use = by_use_.emplace(now, key);
    try {
      e = &entries_.emplace(key, Entry{std::move(ctx), use}).first->second;
    } catch (...) {
      // Every use entry names an entry of the map.
      by_use_.erase(use);
      throw;
    }
  }
  steady = e->use->first == now;
  version = version_.load(std::memory_order_relaxed);
  return e->ctx;
}

Context& ContextCache::use(std::uint64_t ctx_id) {
  struct Last {
    std::uint64_t version = 0, key = 0, second = 0;  // version 0: nothing to reuse
    std::shared_ptr<Context> ctx;
  };
  thread_local Last last;
  const std::uint64_t now = clock_();
  const std::uint64_t key = ctx_id == 0 ? 1 : ctx_id;
  // An unchanged version means no entry moved, came or went, so with the
  // same second the locked path would find the same steady entry.
  if (last.version != 0 && last.version == version_.load(std::memory_order_acquire) &&
      last.key == key && last.second == now) {
    return *last.ctx;
  }
  bool steady;
  std::uint64_t version;
  last.ctx = get_at(key, now, steady, version);
  last.version = steady ? version : 0;
  last.key = key;
  last.second = now;
  return *last.ctx;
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

namespace {

ContextCache& process_cache() {
  // Never destroyed: calls may still arrive while the process exits.
  static auto* cache = new ContextCache(wall_clock_seconds);
  return *cache;
}

}  // namespace

std::shared_ptr<Context> context_get(std::uint64_t ctx_id) { return process_cache().get(ctx_id); }

Context& context_use(std::uint64_t ctx_id) { return process_cache().use(ctx_id); }

}  // namespace lx
