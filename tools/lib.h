// The library calls the commands share, with request building and reply
// buffers handled once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFFERENCE = 170;

struct SendOptions {
  std::uint64_t ctx = 0;
  bool full = false;
  std::optional<std::uint32_t> aid;  // overrides the reading's prefix
  std::optional<std::string> registry;
};

struct SendResult {
  bool ok = false;
  std::string packet;  // when ok
  std::string reason;  // when not
};

// One reading through the sending call. The reason of a failure says what
// the library objected to.
SendResult send_reading(const SendOptions& opt, std::string_view reading);

struct ReceiveResult {
  std::string json;   // the reply; empty when the library gave none
  std::string error;  // the reply's "error" member, or a description
  bool ok() const { return error.empty(); }
};

ReceiveResult receive_packet(std::uint64_t ctx, const std::optional<std::string>& registry,
                             std::string_view packet_b64);

// A human explanation of a receiving error code, or "".
std::string_view receive_error_hint(std::string_view error);

const char* kind_name(std::uint8_t base_cmd);

// The context a command uses beside `ctx` (0 and 1 name the same one).
std::uint64_t other_context(std::uint64_t ctx);

}  // namespace tessel
