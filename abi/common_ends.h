// The bytes two texts share at their start and at their end: where a text
// differs from the one before it.
#ifndef LX_ABI_COMMON_ENDS_H
#define LX_ABI_COMMON_ENDS_H

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace lx {

// The length of the longest common prefix of a and b. Eight bytes at a
// time; on a little-endian machine the first differing byte of a word is
// its lowest.
inline std::size_t common_prefix(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a.data() + i, 8);
      std::memcpy(&y, b.data() + i, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The length of the longest common suffix of a and b, at most `limit`,
// which is at most the length of either.
inline std::size_t common_suffix(std::string_view a, std::string_view b,
                                 std::size_t limit) noexcept {
  const char* const a_end = a.data() + a.size();
  const char* const b_end = b.data() + b.size();
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= limit; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a_end - i - 8, 8);
      std::memcpy(&y, b_end - i - 8, 8);
      if (x != y) return i + static_cast<std::size_t>(std::countl_zero(x ^ y)) / 8;
    }
  }
  while (i < limit && a_end[-1 - static_cast<std::ptrdiff_t>(i)] ==
                          b_end[-1 - static_cast<std::ptrdiff_t>(i)]) {
    ++i;
  }
  return i;
}

}  // namespace lx

#endif
