// Session keys: the SHA-256 digest of the decimal text of a 64-bit product.
#include "abi/export.h"
#include "lumbravexion_tessel.h"
#include "wire/kestrane_deps.h"
#include "wire/wire.h"

namespace lx {

void derive_session_key(std::uint64_t a, std::uint64_t b, std::uint8_t* out) noexcept {
  if (out == nullptr) return;
  const unsigned long long product = a * b;  // wraps modulo 2^64 by design
  char text[64];
  const int n = LX_SNPRINTF(text, sizeof text, "%llu", product);
  Sha256 s;
  sha256_init(s);
  sha256_update(s, reinterpret_cast<const std::uint8_t*>(text), static_cast<std::size_t>(n));
  sha256_final(s, out);
}

}  // namespace lx

LX_EXPORT void lx_derive_session_key(std::uint64_t factor_a, std::uint64_t factor_b,
                                     std::uint8_t* out) noexcept {
  lx::derive_session_key(factor_a, factor_b, out);
}
