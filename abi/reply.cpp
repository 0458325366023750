#include <cstring>

#include "abi/abi.h"
#include "abi/lx_limits.h"

namespace lx {

std::int32_t write_reply(const void* reply, std::size_t len, void* out,
                         std::size_t out_cap) noexcept {
  if (len >= MAX_REPLY_LEN) return 0;
  const auto n = static_cast<std::int32_t>(len);
  if (out == nullptr || out_cap < len) return -n;
  if (len != 0) std::memcpy(out, reply, len);
  return n;
}

}  // namespace lx
