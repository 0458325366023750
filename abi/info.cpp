// The version export and the placeholders that reserve the names of a
// larger node and transport interface. None reads its request.
#include <cstring>
#include <string_view>

#include "abi/abi.h"
#include "abi/export.h"
#include "lumbravexion_tessel.h"

namespace {

constexpr std::string_view VERSION_TEXT = "lumbravexion_tessel/" LX_VERSION_TEXT;

// The name is stringized and joined to its neighbours at compile time, so lx_transporter_send_v1
// answers {"ok":false,"error":"lx_transporter_send_v1_not_implemented"}.
#define LX_NOT_IMPLEMENTED(name) \
  "{\"ok\":false,\"error\":\"" #name "_not_implemented\"}"

// Defines a whole exported function that ignores its request and follows write_reply's length
// rule, so a null or short buffer gets the negated length.
#define LX_PLACEHOLDER(name)                                                           \
  LX_EXPORT std::int32_t name(const std::uint8_t*, std::size_t, std::uint8_t* out,     \
                              std::size_t out_cap) noexcept {                          \
    return lx::write_reply(std::string_view(LX_NOT_IMPLEMENTED(name)), out, out_cap); \
  }

}  // namespace

// Unlike the exports that go through write_reply, this one returns 1 or 0 rather than a length,
// and it ends the text with a NUL. A buffer without room for that NUL is left untouched.
LX_EXPORT std::int32_t lx_tessel_version(char* out, std::size_t out_cap) noexcept {
  if (out == nullptr || out_cap < VERSION_TEXT.size() + 1) return 0;
  std::memcpy(out, VERSION_TEXT.data(), VERSION_TEXT.size());
  out[VERSION_TEXT.size()] = '\0';
  return 1;
}

LX_EXPORT std::int32_t lx_standardize_json_v1(const std::uint8_t*, std::size_t,
                                              std::uint8_t* out, std::size_t out_cap) noexcept {
  return lx::write_reply(std::string_view("{}"), out, out_cap);
}

LX_PLACEHOLDER(lx_handshake_negotiate_v1)
LX_PLACEHOLDER(lx_node_dispatch_json_v1)
LX_PLACEHOLDER(lx_node_ensure_id_json_v1)
LX_PLACEHOLDER(lx_node_transmit_json_v1)
LX_PLACEHOLDER(lx_transporter_listen_v1)
LX_PLACEHOLDER(lx_transporter_send_v1)
