// Signed 64-bit integers as base-62 text.
#include <cstring>

#include "abi/export.h"
#include "abi/lx_limits.h"
#include "lumbravexion_tessel.h"
#include "wire/wire.h"

LX_EXPORT std::int32_t lx_b62_encode_i64(std::int64_t number, char* out,
                                         std::size_t out_cap) noexcept {
  if (out == nullptr || out_cap < 2) return 0;
  char text[lx::B62_TEXT_CAP];
  const std::size_t n = lx::b62_format(number, text);
  // The terminator needs room as well: 3 characters need an out_cap of 4. On failure nothing is
  // written to out.
  if (n >= out_cap) return 0;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return 1;
}

// Returns 0 for a failure as well as for a real zero, so only ok_flag tells them apart.
LX_EXPORT std::int64_t lx_b62_decode_i64(const char* text, std::int32_t* ok_flag) noexcept {
  if (ok_flag != nullptr) *ok_flag = 0;
  if (text == nullptr || *text == '\0') return 0;
  const bool negative = *text == '-';
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text) + (negative ? 1 : 0);
  if (*p == '\0') return 0;
  std::uint64_t acc = 0;  // wraps modulo 2^64 for over-long texts, by design
  for (; *p != '\0'; ++p) {
    const int d = lx::b62_digit(*p);
    if (d < 0) return 0;
    acc = acc * 62 + static_cast<std::uint64_t>(d);
  }
  if (ok_flag != nullptr) *ok_flag = 1;
  // Negating while still unsigned covers the lowest value too: a magnitude of 2^63 becomes -2^63
  // without signed overflow.
  return static_cast<std::int64_t>(negative ? 0 - acc : acc);
}
