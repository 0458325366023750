// Fusion state kept across stateless JSON calls, per caller-chosen ctx_id.
#ifndef LX_FUSION_CONTEXT_CACHE_H
#define LX_FUSION_CONTEXT_CACHE_H

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fusion/fusion.h"

namespace lx {

// A context idle for more than this many seconds is dropped.
inline constexpr std::uint64_t IDLE_LIMIT_SECS = 3600;
// At this many contexts a new one first evicts the least recently used.
inline constexpr std::size_t MAX_CONTEXTS = 2048;

// One source of a context: its state and lock, and how many calls are
// working on it.
struct ContextSource : SharedFusionState {
  ContextSource(std::uint32_t id, std::uint64_t owner) : aid(id) { state.set_owner(owner); }
  const std::uint32_t aid;
  std::atomic<std::uint32_t> calls{0};
};

// A context: one fusion state per source, each behind its own lock, so that
// calls for different sources run in parallel while calls for one source
// run one at a time, in the order they take its lock. The context's own
// lock guards only its map of sources, for an insertion or a lookup that
// the table of first sources (direct_) does not answer.
//
// A source, once made, stays at the same address until the context is
// destroyed or cleared. A call registers on its source (SourceCall) before
// it takes the source's lock, and the cache evicts no context with a
// registered call: were it evicted, a later call would find a new context,
// load the source's registry file and work beside the first call on the
// old one, and one of the two changes would be lost.
class Context {
 public:
  // `key`: the context's id in its cache, which its sources' states carry
  // as their owner (FusionState::owner).
  explicit Context(std::uint64_t key = 0) : key_(key) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The source's state and lock, made empty on first use. Every call of a
  // source finds the same one.
  ContextSource& source(std::uint32_t aid) { return *lookup(aid, true); }
  // The source's state and lock, or null when none was made.
  ContextSource* find(std::uint32_t aid) { return lookup(aid, false); }

  // Registers a call on the source; false, with nothing registered, when
  // the context was evicted (the caller asks the cache again).
  bool enter(ContextSource& source) {
    // The call registers, then looks at the mark; try_evict marks, then
    // looks at the registrations. Both in one total order (seq_cst): at
    // least one of them sees the other, so no call works on a context the
    // cache evicted.
    source.calls.fetch_add(1, std::memory_order_seq_cst);
    if (!evicted()) return true;
    leave(source);
    return false;
  }
  static void leave(ContextSource& source) { source.calls.fetch_sub(1, std::memory_order_release); }
  bool evicted() const { return evicted_.load(std::memory_order_seq_cst); }
  // Marks the context evicted when no call is registered on it and no
  // source's lock is held; false (and nothing marked) otherwise.
  bool try_evict();

  // Drops every source; true when none held any state. Only while no
  // call uses the context, or holds a source of it: for tests and fuzzers
  // that start each input on an empty context.
  bool clear();

 private:
  ContextSource* lookup(std::uint32_t aid, bool make) {
    ContextSource* source = direct_[direct_at(aid)].load(std::memory_order_acquire);
    return source != nullptr && source->aid == aid ? source : lookup_locked(aid, make);
  }
  ContextSource* lookup_locked(std::uint32_t aid, bool make);

  // The first source made at each position (by a hash of its id), found
  // without the lock: sources never move or go, so a position once set
  // stays, and its cache line is only read, by every thread alike.
  static constexpr std::size_t DIRECT_BITS = 6;
  static std::size_t direct_at(std::uint32_t aid) {
    return (aid * std::uint32_t{0x9E3779B1}) >> (32 - DIRECT_BITS);
  }
  const std::uint64_t key_;
  std::atomic<bool> evicted_{false};
  std::array<std::atomic<ContextSource*>, std::size_t{1} << DIRECT_BITS> direct_{};
  StateMutex mu_;
  std::unordered_map<std::uint32_t, std::unique_ptr<ContextSource>> sources_;
};

class ContextCache {
 public:
  using Clock = std::uint64_t (*)();

  explicit ContextCache(Clock clock);
  ContextCache(const ContextCache&) = delete;
  ContextCache& operator=(const ContextCache&) = delete;

  // The context for `ctx_id` (0 and 1 name the same one), created empty
  // when absent. Every call first drops all contexts idle for more than
  // IDLE_LIMIT_SECS; a clock that went backwards counts as no idle time.
  std::shared_ptr<Context> get(std::uint64_t ctx_id);

  // The context `get` returns, for the calling thread's use until its next
  // call of `use` on any cache; the thread holds a reference meanwhile. A
  // thread that asks again for the context it got last, in the same second
  // and with the cache unchanged since, gets it without taking the cache's
  // lock: `get` would find it where it is and change nothing. An entry
  // changes only when its second does, so threads on different contexts
  // do not disturb each other within a second.
  Context& use(std::uint64_t ctx_id);

  std::size_t size();

 private:
  using UseOrder = std::multimap<std::uint64_t, std::uint64_t>;  // last_used -> key
  struct Entry {
    std::shared_ptr<Context> ctx;
    UseOrder::iterator use;
  };

  // What `get` does, under the lock; `steady` tells whether another
  // call with this key at this time would change nothing, and `version`
  // is the cache's version when the lock is released.
  std::shared_ptr<Context> get_at(std::uint64_t key, std::uint64_t now, bool& steady,
                                  std::uint64_t& version);
  // Marks a change of the entries or their use order.
  void changed();
  Entry* find(std::uint64_t key);
  // Removes the entry at `at` unless a call is working on its context
  // (try_evict), its context going to `dropped`; the next entry in use
  // order either way.
  UseOrder::iterator drop(UseOrder::iterator at, std::vector<std::shared_ptr<Context>>& dropped);

  Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  UseOrder by_use_;
  // The entry found last: calls tend to come for the same context again.
  // Elements of the map keep their address until erased.
  std::uint64_t last_key_ = 0;
  Entry* last_entry_ = nullptr;
  // Takes a new value, unique across all caches, with every change.
  std::atomic<std::uint64_t> version_;
};

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t wall_clock_seconds();

// The process-wide cache on the wall clock: its `get` and its `use`.
std::shared_ptr<Context> context_get(std::uint64_t ctx_id);
Context& context_use(std::uint64_t ctx_id);

// A call's registration on one source of the context context_use gives for
// `ctx_id`: while it lives, that context stays in the cache and the source
// where it is. Without `make`, source() is null for a source the context
// never made.
class SourceCall {
 public:
  // Registers a call on a source whose lock the caller holds, in a context
  // that was not evicted when the lock was taken (SourceHold): the context
  // then stays after the lock is released, for a later hold.
  explicit SourceCall(ContextSource& held) : source_(&held) {
    held.calls.fetch_add(1, std::memory_order_relaxed);
  }
  SourceCall(std::uint64_t ctx_id, std::uint32_t aid, bool make = true) : source_(nullptr) {
    // An evicted context left the cache, so asking again gives its
    // successor; a context whose eviction was called off gives itself.
    for (;;) {
      Context& ctx = context_use(ctx_id);
      ContextSource* source = make ? &ctx.source(aid) : ctx.find(aid);
      if (source != nullptr ? ctx.enter(*source) : !ctx.evicted()) {
        source_ = source;
        return;
      }
    }
  }
  SourceCall(SourceCall&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  SourceCall(const SourceCall&) = delete;
  SourceCall& operator=(const SourceCall&) = delete;
  SourceCall& operator=(SourceCall&&) = delete;
  ~SourceCall() {
    if (source_ != nullptr) Context::leave(*source_);
  }

  ContextSource* source() const { return source_; }

 private:
  ContextSource* source_;
};

// A call's hold on one source of the context context_use gives for
// `ctx_id`: the source's lock, taken in a context that was not evicted. The
// cache evicts no context while a lock of one of its sources is held, so a
// call that does all its work within one hold needs no registration, and
// saves the two atomic updates a SourceCall costs. Without `make`, holds
// nothing (source() null) for a source the context never made.
class SourceHold {
 public:
  SourceHold(std::uint64_t ctx_id, std::uint32_t aid, bool make = true)
      : source_(nullptr) {
    for (;;) {
      Context& ctx = context_use(ctx_id);
      ContextSource* source = make ? &ctx.source(aid) : ctx.find(aid);
      if (source == nullptr) {
        if (!ctx.evicted()) return;
        continue;
      }
      // An eviction marks the context before it tries the sources' locks,
      // and one that found this lock free has marked it before this call
      // took it: the mark is seen here, and the call asks the cache again.
      source->mu.lock();
      if (!ctx.evicted()) {
        source_ = source;
        return;
      }
      source->mu.unlock();
    }
  }
  SourceHold(SourceHold&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
  SourceHold(const SourceHold&) = delete;
  SourceHold& operator=(const SourceHold&) = delete;
  SourceHold& operator=(SourceHold&&) = delete;
  ~SourceHold() {
    if (source_ != nullptr) source_->mu.unlock();
  }

  ContextSource* source() const { return source_; }

  // fn(source) under the hold. A source left by an exception is forgotten,
  // as ForgetOnUnwind does, before the lock is released. A catch costs
  // nothing unless something is thrown, where counting the exceptions in
  // flight costs two calls into the runtime on every hold.
  template <class Fn>
  decltype(auto) work(Fn&& fn) {
    try {
      return fn(static_cast<SharedFusionState&>(*source_));
    } catch (...) {
      source_->state.forget_source(source_->aid);
      throw;
    }
  }

 private:
  ContextSource* source_;
};

}  // namespace lx

#endif
