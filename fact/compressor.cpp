// Compressor configuration blobs and the compressor handle table.
#include <memory>

#include "abi/export.h"
#include "abi/lx_limits.h"
#include "abi/text.h"
#include "fact/fact.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace lx {
namespace {

constexpr std::size_t BLOB_HEADER_LEN = 9;  // precision, flag, unit count

bool read_code_list(ByteReader& r, CodeMap& codes) {
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    const std::string_view key = r.lv32();
    const std::string_view value = r.lv32();
    if (!r.ok() || !valid_utf8(key) || !valid_utf8(value)) return false;
    std::string lower(key);
    for (char& ch : lower) ch = ascii_lower(ch);
    codes.insert_or_assign(std::move(lower), std::string(value));
  }
  return r.ok();
}

}  // namespace

std::optional<FactCompressor> read_compressor_blob(const std::uint8_t* in, std::size_t len) {
  if (in == nullptr || len <= 4) return std::nullopt;
  ByteReader r(in, len);
  const std::uint32_t precision = r.u32();
  if (precision > MAX_PRECISION || len < BLOB_HEADER_LEN) return std::nullopt;
  FactCompressor c;
  c.ts_seconds_to_ms = r.u8() != 0;
  if (!read_code_list(r, c.unit_codes) || !read_code_list(r, c.state_codes) || !r.done()) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < precision; ++i) c.scale *= 10;
  return c;
}

HandleTable<const FactCompressor>& compressor_table() {
  static auto* table = new HandleTable<const FactCompressor>(FIRST_COMPRESSOR_HANDLE);
  return *table;
}

}  // namespace lx

LX_EXPORT std::uint64_t lx_compressor_create_v1(const std::uint8_t* in,
                                                std::size_t in_len) noexcept {
  if (in_len >= lx::MAX_REQUEST_LEN) return 0;
  auto c = lx::read_compressor_blob(in, in_len);
  if (!c) return 0;
  // The handle is drawn only now, so rejected blobs use up none.
  return lx::compressor_table().add(std::make_shared<const lx::FactCompressor>(std::move(*c)));
}

LX_EXPORT std::int32_t lx_compressor_free_v1(std::uint64_t handle) noexcept {
  return lx::compressor_table().remove(handle) ? 1 : 0;
}
