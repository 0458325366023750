#include <cstdint>

#include "abi/export.h"
#include "lumbravexion_tessel.h"

// Goes through the exported name, so a host that interposes the run call
// changes the relay too.
LX_EXPORT std::int32_t lx_fusion_relay_json_v1(const std::uint8_t* in, std::size_t in_len,
                                               std::uint8_t* out, std::size_t out_cap) noexcept {
  return lx_fusion_run_json_v1(in, in_len, out, out_cap);
}
