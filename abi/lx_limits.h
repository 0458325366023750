// Limits and fixed values of the library, in one place.
#ifndef LX_ABI_LIMITS_H
#define LX_ABI_LIMITS_H

#include <cstddef>
#include <cstdint>

namespace lx {

// Replies this long or longer cannot be reported in a signed 32-bit result.
inline constexpr std::size_t MAX_REPLY_LEN = std::size_t{1} << 31;

// Requests this long or longer are refused before they are read: their
// replies could not be reported, and their lengths would overflow the
// sizes of working copies.
inline constexpr std::size_t MAX_REQUEST_LEN = MAX_REPLY_LEN;

// Registry files longer than this are refused unread, as a damaged file
// is: whoever can write inside a root could otherwise make a call read
// without end (a link to /dev/zero, a growing file). Far above what 232
// templates of readings of some kilobytes take.
inline constexpr std::size_t MAX_REGISTRY_FILE_LEN = std::size_t{64} << 20;

// First handles issued by the process-wide handle tables.
inline constexpr std::uint64_t FIRST_FUSION_STATE_HANDLE = 1'000'000;
inline constexpr std::uint64_t FIRST_COMPRESSOR_HANDLE = 1;

// Longest base-62 text of a signed 64-bit value, sign and NUL included.
inline constexpr std::size_t B62_TEXT_CAP = 13;

// A thread keeps the spilled storage of its small lists for reuse up to
// this many bytes per element type; larger storage is freed.
inline constexpr std::size_t SMALL_LIST_SPARE_MAX_BYTES = 64 * 1024;

// A per-thread buffer that grew past this many bytes during a call gives
// its memory back when the call ends.
inline constexpr std::size_t KEPT_BUFFER_CAPACITY = std::size_t{1} << 16;

// Requests up to this long are read as a whole document, the quickest way
// for them; longer ones are read on demand, which keeps memory near the
// request's own size (a document takes many times it).
inline constexpr std::size_t MAX_DOCUMENT_REQUEST_LEN = std::size_t{1} << 14;

// Payload masking uses the low 5 bits of its offset.
inline constexpr std::uint32_t XOR_OFFSET_MASK = 0x1F;

}  // namespace lx

#endif
