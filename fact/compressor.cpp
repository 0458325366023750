// The compressor handle table and the compressor exports.
#include <memory>

#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "fact/fact.h"
#include "lumbravexion_tessel.h"

namespace lx {

// Turns configuration blobs into shared, immutable compressors behind numeric handles and
// compresses fact records through them. Create parses a blob and adds the result to one
// process-wide table, compress looks the handle up there, and free removes it. The exports run
// their work inside contain, with 0 as the fallback result.
HandleTable<const FactCompressor>& compressor_table() {
  // Allocated on first use and never deleted, so no destructor runs at process exit while another
  // thread may still be in an export.
  static auto* table = new HandleTable<const FactCompressor>(FIRST_COMPRESSOR_HANDLE);
  return *table;
}

}  // namespace lx

LX_EXPORT std::uint64_t lx_compressor_create_v1(const std::uint8_t* in,
                                                std::size_t in_len) noexcept {
  // Only the upper bound is checked here; read_compressor_blob itself turns away null and anything
  // of 4 bytes or less.
  if (in_len >= lx::MAX_REQUEST_LEN) return 0;
  return lx::contain(
      [&]() -> std::uint64_t {
        auto c = lx::read_compressor_blob(in, in_len);
        if (!c) return 0;
        // The handle is drawn only now, so rejected blobs use up none.
        return lx::compressor_table().add(
            std::make_shared<const lx::FactCompressor>(std::move(*c)));
      },
      []() noexcept { return std::uint64_t{0}; });
}

LX_EXPORT std::int32_t lx_compressor_free_v1(std::uint64_t handle) noexcept {
  return lx::contain([&] { return lx::compressor_table().remove(handle) ? 1 : 0; },
                     []() noexcept { return 0; });
}

LX_EXPORT std::int32_t lx_compress_fact_v1(std::uint64_t handle, const std::uint8_t* in,
                                           std::size_t in_len, std::uint8_t* out,
                                           std::size_t out_cap) noexcept {
  // compress_fact hands the pointer to its reader without a null check, so null has to stop here.
  if (handle == 0 || in == nullptr || in_len == 0 || in_len >= lx::MAX_REQUEST_LEN) return 0;
  return lx::contain(
      [&]() -> std::int32_t {
        const auto c = lx::compressor_table().get(handle);
        if (!c) return 0;
        std::string text;
        // No refusal is passed, so a malformed record and a refused field both give 0; text may
        // then hold a partial result and must not be written out.
        if (!lx::compress_fact(*c, in, in_len, text)) return 0;
        return lx::write_reply(text, out, out_cap);
      },
      []() noexcept { return std::int32_t{0}; });
}
