// Repeating-key payload masking.
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "lumbravexion_tessel.h"
#include "wire/kestrane_deps.h"
#include "wire/wire.h"

namespace lx {

// Masks a payload by XORing each byte with a repeating key byte and a value taken from offset; a
// second call with the same key and offset restores it.
void xor_payload(const std::uint8_t* in, std::size_t len, const std::uint8_t* key,
                 std::size_t key_len, std::uint32_t offset, std::uint8_t* out) noexcept {
  if (out == nullptr || in == nullptr || len == 0) return;
  if (key == nullptr || key_len == 0) {
    // Without a key, offset is ignored too and the bytes pass through unchanged.
    if (out != in) LX_MEMCPY(out, in, len);
    return;
  }
  // s also picks the starting key byte: if s is 6 and key_len 4, key indexes run 2, 3, 0, 1.
  const std::uint8_t s = static_cast<std::uint8_t>(offset & XOR_OFFSET_MASK);
  // A running key index instead of a division per byte.
  std::size_t k = s % key_len;
  for (std::size_t i = 0; i < len; ++i) {
    out[i] = static_cast<std::uint8_t>(in[i] ^ s ^ key[k]);
    if (++k == key_len) k = 0;
  }
}

}  // namespace lx

LX_EXPORT void lx_xor_payload(const std::uint8_t* in, std::size_t len, const std::uint8_t* key,
                              std::size_t key_len, std::uint32_t offset,
                              std::uint8_t* out) noexcept {
  lx::xor_payload(in, len, key, key_len, offset, out);
}
