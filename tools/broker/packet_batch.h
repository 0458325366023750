// Many packets of one source in one message ("tessel publish --batch"), so
// that the broker's cost per message is shared by many readings. The body
// is the packets one after another, each preceded by its length as four
// bytes, most significant first; nothing else. The headers say what it is
// and where its packets stand in their source's sequence:
//   x-tessel-batch  the number of packets (decimal, 1 to BATCH_MAX_PACKETS)
//   x-tessel-epoch  the sender's epoch, as for a single packet
//   x-tessel-seq    the first packet's number; the others follow it by one
// A message without x-tessel-batch is one packet, as before.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

inline constexpr std::string_view BATCH_HEADER = "x-tessel-batch";
inline constexpr std::string_view BATCH_CONTENT_TYPE = "application/x-tessel-batch";
inline constexpr std::size_t BATCH_MAX_PACKETS = 65535;
inline constexpr std::size_t BATCH_LENGTH_BYTES = 4;

// Appends `packet` (1 byte to 4 GiB - 1) to a batch body.
void append_to_batch(std::string& body, std::string_view packet);

// The packets of a batch body, in order, as views into it; absent, with
// the reason in `error`, when the body does not hold exactly `count`
// packets of at least one byte each (a length that runs past the end,
// bytes after the last packet, an empty packet), or when `count` is 0 or
// more than BATCH_MAX_PACKETS.
std::optional<std::vector<std::string_view>> parse_batch(std::string_view body, std::size_t count,
                                                         std::string& error);

// The header's count, absent unless it is a decimal from 1 to
// BATCH_MAX_PACKETS without sign or leading zero.
std::optional<std::size_t> parse_batch_count(std::string_view text);

}  // namespace tessel
