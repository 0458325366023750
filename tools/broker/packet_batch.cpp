/*
 * Packs packets into one message body and takes them out again. The sender calls append_to_batch
 * once per packet; the receiver turns the header text into a number with parse_batch_count and
 * gives it to parse_batch, which accepts the body only when lengths, bytes and count all agree.
 */
#include "tools/broker/packet_batch.h"

#include <cassert>
#include <cstdint>

namespace tessel {

void append_to_batch(std::string& body, std::string_view packet) {
  assert(!packet.empty() && packet.size() <= UINT32_MAX);
  const auto n = static_cast<std::uint32_t>(packet.size());
  // Most significant byte first: a packet of 300 bytes is preceded by 0, 0, 1, 44.
  for (int shift = 24; shift >= 0; shift -= 8)
    body.push_back(static_cast<char>((n >> shift) & 0xff));
  body.append(packet);
}

std::optional<std::vector<std::string_view>> parse_batch(std::string_view body, std::size_t count,
                                                         std::string& error) {
  if (count == 0 || count > BATCH_MAX_PACKETS) {
    error = "a batch of " + std::to_string(count) + " packets (1 to " +
            std::to_string(BATCH_MAX_PACKETS) + ")";
    return std::nullopt;
  }
  // The views point into the caller's body, which must outlive them.
  std::vector<std::string_view> packets;
  packets.reserve(count);
  std::size_t at = 0;
  while (at < body.size()) {
    if (packets.size() == count) {
      error = "bytes after the batch's " + std::to_string(count) + " packets";
      return std::nullopt;
    }
    if (body.size() - at < BATCH_LENGTH_BYTES) {
      error = "packet " + std::to_string(packets.size() + 1) + " of the batch has a cut length";
      return std::nullopt;
    }
    std::size_t n = 0;
    for (std::size_t i = 0; i < BATCH_LENGTH_BYTES; ++i) {
      n = (n << 8) | static_cast<unsigned char>(body[at + i]);
    }
    at += BATCH_LENGTH_BYTES;
    // Compared with what remains, not as at + n, so a huge length cannot overflow the sum. With 10
    // bytes left, a length of 11 is refused.
    if (n == 0 || n > body.size() - at) {
      error = "packet " + std::to_string(packets.size() + 1) + " of the batch has a length of " +
              std::to_string(n) + " bytes, where " + std::to_string(body.size() - at) +
              (n == 0 ? " remain and a packet has at least 1" : " remain");
      return std::nullopt;
    }
    packets.push_back(body.substr(at, n));
    at += n;
  }
  // Too few packets end up here, an empty body included, since the loop never runs for it.
  if (packets.size() != count) {
    error = "the batch holds " + std::to_string(packets.size()) + " packets, its header says " +
            std::to_string(count);
    return std::nullopt;
  }
  return packets;
}

std::optional<std::size_t> parse_batch_count(std::string_view text) {
  // Five digits keep n at 99999 or less, so it cannot overflow; a value such as 65536 still passes
  // here and is refused after the loop.
  if (text.empty() || text.size() > 5 || text[0] == '0') return std::nullopt;
  std::size_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > BATCH_MAX_PACKETS) return std::nullopt;
  return n;
}

}  // namespace tessel
