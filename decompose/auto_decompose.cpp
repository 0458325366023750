// lx_auto_decompose_input: a reading's decomposition as a binary record,
// written straight into the caller's buffer once its length is known.
#include <simdjson.h>

#include <cstring>

#include "abi/abi.h"
#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

constexpr std::uint64_t FIELD_LIMIT = std::uint64_t{1} << 32;
constexpr std::size_t RECORD_HEADER_LEN = 12;

// An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
// Returns the position after the copied bytes, so that calls chain.
char* put(char* p, std::string_view bytes) {
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  return p + bytes.size();
}

std::int32_t auto_decompose(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                            std::size_t out_cap) {
  if (in == nullptr || in_len == 0 || in_len >= lx::MAX_REQUEST_LEN) return 0;
  const char* text = reinterpret_cast<const char*>(in);
  if (!simdjson::validate_utf8(text, in_len)) return 0;
  const lx::ThreadBufferTrim trim;
  std::string& sig = lx::decompose_scratch();
  const auto d = lx::decompose_input(std::string_view(text, in_len), sig);
  if (!d) return 0;

  const std::uint64_t token_len = d->timestamp_token.size();
  // Each length and the value count go into 4 bytes, so 2^32 or more would be cut off by the casts
  // below.
  if (token_len >= FIELD_LIMIT || sig.size() >= FIELD_LIMIT || d->values.size() >= FIELD_LIMIT) {
    return 0;
  }
  // The sum must match the writes below byte for byte. A token of 8 bytes, a signature of 20 and
  // the values "ab" and "" give 12 + 8 + 20 + 6 + 4 = 50.
  std::uint64_t len = RECORD_HEADER_LEN + token_len + sig.size();
  for (std::string_view v : d->values) {
    if (v.size() >= FIELD_LIMIT) return 0;
    len += 4 + v.size();
  }
  if (len >= lx::MAX_REPLY_LEN) return 0;
  const auto n = static_cast<std::int32_t>(len);
  // A short buffer is left untouched and the needed size comes back negated: 49 bytes for that
  // record of 50 answer -50.
  if (out == nullptr || out_cap < len) return -n;

  // The token and values still borrow the input here, so out must not overlap it.
  char* p = reinterpret_cast<char*>(out);
  lx::store_be32(p, static_cast<std::uint32_t>(token_len));
  lx::store_be32(p + 4, static_cast<std::uint32_t>(sig.size()));
  lx::store_be32(p + 8, static_cast<std::uint32_t>(d->values.size()));
  p = put(p + RECORD_HEADER_LEN, d->timestamp_token);
  p = put(p, sig);
  // Values carry their own length prefix, as the header holds only their count.
  for (std::string_view v : d->values) {
    lx::store_be32(p, static_cast<std::uint32_t>(v.size()));
    p = put(p + 4, v);
  }
  return n;
}

}  // namespace

LX_EXPORT std::int32_t lx_auto_decompose_input(const std::uint8_t* in, std::size_t in_len,
                                               std::uint8_t* out, std::size_t out_cap) noexcept {
  return lx::contain([&] { return auto_decompose(in, in_len, out, out_cap); },
                     []() noexcept { return std::int32_t{0}; });
}
