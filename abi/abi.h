// The frame every export stands on: delivering replies into caller buffers
// and keeping long-lived objects behind integer handles.
#ifndef LX_ABI_ABI_H
#define LX_ABI_ABI_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lx {

// Copies a finished reply into the caller's buffer. Returns its length when
// written, its negated length when `out` is null or too small (nothing is
// written), and 0 for a reply of MAX_REPLY_LEN bytes or more.
std::int32_t write_reply(const void* reply, std::size_t len, void* out,
                         std::size_t out_cap) noexcept;

inline std::int32_t write_reply(std::string_view reply, void* out, std::size_t out_cap) noexcept {
  return write_reply(reply.data(), reply.size(), out, out_cap);
}

// The same rule for a reply of `len` bytes that the caller writes into
// `out` itself: true when it fits there; `result` is the call's result
// either way.
bool reply_fits(std::size_t len, const void* out, std::size_t out_cap,
                std::int32_t& result) noexcept;

// Frees a per-thread buffer that grew past KEPT_BUFFER_CAPACITY, so that one
// large call does not pin its memory for the thread's life.
void trim_thread_buffer(std::string& buffer) noexcept;

// Fixed error replies of the JSON entry points.
inline constexpr std::string_view ERR_INVALID_JSON = "{\"error\":\"invalid_json\"}";
inline constexpr std::string_view ERR_AUTO_DECOMPOSE_FAILED =
    "{\"error\":\"auto_decompose_failed\"}";
inline constexpr std::string_view ERR_INVALID_PACKET_B64 = "{\"error\":\"invalid_packet_b64\"}";
inline constexpr std::string_view ERR_PACKET_TOO_SHORT = "{\"error\":\"Packet too short\"}";
inline constexpr std::string_view ERR_INCOMPLETE_HEADER =
    "{\"error\":\"Incomplete Binary Header\"}";
inline constexpr std::string_view ERR_UNKNOWN_COMMAND = "{\"error\":\"unknown_command\"}";
inline constexpr std::string_view ERR_RECEIVE_APPLY_FAILED =
    "{\"error\":\"fusion_receive_apply_failed\"}";
// A heartbeat or difference of a template that is unknown because the
// source's registry file was saved without a flush before the system last
// started, and so was not trusted.
inline constexpr std::string_view ERR_RECEIVE_UNVERIFIED =
    "{\"error\":\"fusion_receive_apply_failed\",\"reason\":\"registry file saved without sync "
    "before a system restart; awaiting a full packet\"}";
inline constexpr std::string_view ERR_JSON_ENCODE_FAILED = "{\"error\":\"json_encode_failed\"}";
// The receiving call's reply to a packet whose reading is longer than the
// request's max_reading_len.
inline constexpr std::string_view ERR_READING_TOO_LARGE = "{\"error\":\"reading_too_large\"}";
// The JSON calls' reply to a call that ran out of memory (contain.h).
inline constexpr std::string_view ERR_OUT_OF_MEMORY = "{\"error\":\"out_of_memory\"}";

// A value no handle table has had as its version before.
std::uint64_t next_table_version() noexcept;

// A process-wide map from issued handles to shared objects. Handles come
// from an atomic counter, are never reused, and 0 never names an object.
// The table's mutex is held only for the map operation itself: callers get
// their own reference and work on the object after the table is unlocked,
// so an object freed meanwhile lives until the last user drops it.
template <class T>
class HandleTable {
 public:
  explicit HandleTable(std::uint64_t first) : next_(first) {}
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Draws the next handle. A handle drawn and never inserted stays unused.
  std::uint64_t draw() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

  // Inserts under a drawn handle; an existing entry would be replaced.
  void insert(std::uint64_t handle, std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(handle, std::move(obj));
    version_.store(next_table_version(), std::memory_order_release);
  }

  // Draws a handle and inserts `obj` under it.
  std::uint64_t add(std::shared_ptr<T> obj) {
    const std::uint64_t handle = draw();
    insert(handle, std::move(obj));
    return handle;
  }

  // A new reference to the object, or null for 0 or an unknown handle.
  // Each thread remembers the handle it looked up last: while the table is
  // unchanged it finds it again without the table's lock, so threads on
  // different handles share nothing they write. What it remembers does not
  // keep a freed object alive.
  std::shared_ptr<T> get(std::uint64_t handle) {
    if (handle == 0) return nullptr;
    struct Last {
      const HandleTable* table = nullptr;
      std::uint64_t version = 0, handle = 0;
      std::weak_ptr<T> obj;
    };
    thread_local Last last;
    if (last.table == this && last.handle == handle &&
        last.version == version_.load(std::memory_order_acquire)) {
      if (std::shared_ptr<T> obj = last.obj.lock()) return obj;
    }
    std::lock_guard lock(mu_);
    auto it = map_.find(handle);
    if (it == map_.end()) return nullptr;
    last = Last{this, version_.load(std::memory_order_relaxed), handle, it->second};
    return it->second;
  }

  // Removes the entry; true when there was one. The object is destroyed
  // outside the lock, when its last reference goes.
  bool remove(std::uint64_t handle) {
    if (handle == 0) return false;
    std::shared_ptr<T> dropped;
    {
      std::lock_guard lock(mu_);
      auto it = map_.find(handle);
      if (it == map_.end()) return false;
      dropped = std::move(it->second);
      map_.erase(it);
      version_.store(next_table_version(), std::memory_order_release);
    }
    return true;
  }

 private:
  std::atomic<std::uint64_t> next_;
  // Takes a new value, unique across all tables, with every insertion and
  // removal.
  std::atomic<std::uint64_t> version_{next_table_version()};
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<T>> map_;
};

}  // namespace lx

#endif
