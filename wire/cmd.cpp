// Command-byte helpers for hosts; the packet code uses the same inline rules.
#include "abi/export.h"
#include "lumbravexion_tessel.h"
#include "wire/wire.h"

LX_EXPORT std::uint8_t lx_cmd_is_data(std::uint8_t cmd) noexcept {
  return lx::cmd_is_data(cmd) ? 1 : 0;
}

LX_EXPORT std::uint8_t lx_cmd_normalize_data(std::uint8_t cmd) noexcept {
  return lx::cmd_normalize(cmd);
}

LX_EXPORT std::uint8_t lx_cmd_secure_variant(std::uint8_t cmd) noexcept {
  return lx::cmd_secure(cmd);
}
