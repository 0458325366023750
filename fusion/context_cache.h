// Fusion state kept across stateless JSON calls, per caller-chosen ctx_id.
#ifndef LX_FUSION_CONTEXT_CACHE_H
#define LX_FUSION_CONTEXT_CACHE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fusion/fusion.h"

namespace lx {

// A context idle for more than this many seconds is dropped.
inline constexpr std::uint64_t IDLE_LIMIT_SECS = 3600;
// At this many contexts a new one first evicts the least recently used.
inline constexpr std::size_t MAX_CONTEXTS = 2048;

using Context = SharedFusionState;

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
  // Removes the least recently used entry; its context goes to `dropped`.
  void drop_oldest(std::vector<std::shared_ptr<Context>>& dropped);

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

}  // namespace lx

#endif
