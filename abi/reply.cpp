/*
 * Decides how a reply's length and the caller's buffer become one signed result, and hands out
 * process-wide version numbers.
 */
#include <atomic>
#include <cstring>

#include "abi/abi.h"
#include "abi/lx_limits.h"

namespace lx {

bool reply_fits(std::size_t len, const void* out, std::size_t out_cap,
                std::int32_t& result) noexcept {
  if (len >= MAX_REPLY_LEN) {
    result = 0;
    return false;
  }
  result = static_cast<std::int32_t>(len);
  if (out != nullptr && out_cap >= len) return true;
  // An empty reply gives 0 even for a null buffer.
  result = -result;
  return false;
}

std::int32_t write_reply(const void* reply, std::size_t len, void* out,
                         std::size_t out_cap) noexcept {
  std::int32_t result;
  if (reply_fits(len, out, out_cap, result) && len != 0) std::memcpy(out, reply, len);
  return result;
}

std::uint64_t next_table_version() noexcept {
  static std::atomic<std::uint64_t> next{1};
  // Relaxed order is enough, since only uniqueness is needed here.
  return next.fetch_add(1, std::memory_order_relaxed);
}

void trim_thread_buffer(std::string& buffer) noexcept {
  // Swapping releases the storage, which clear() would normally keep.
  if (buffer.capacity() > KEPT_BUFFER_CAPACITY) std::string().swap(buffer);
}

}  // namespace lx
