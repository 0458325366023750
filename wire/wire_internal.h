// Private to wire/: the slicing tables behind the checksums.
#ifndef LX_WIRE_INTERNAL_H
#define LX_WIRE_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace lx::wire_detail {

// Inputs shorter than this are checksummed bit by bit: finding the table
// costs more than it saves.
inline constexpr std::size_t CRC_TABLE_MIN_LEN = 4;

// Bytes taken in one step of the sliced checksums; any shorter run of
// bytes is taken in one step too.
inline constexpr int CRC_SLICE = 16;

// t[k][b]: the checksum register after feeding byte b into a zero register,
// followed by k zero bytes. Row 0 is the classic byte table.
struct Crc16Tables {
  std::uint16_t t[CRC_SLICE][256];
};
struct Crc8Tables {
  std::uint8_t t[CRC_SLICE][256];
};

void build_crc16_tables(std::uint16_t poly, Crc16Tables& out) noexcept;
void build_crc8_tables(std::uint8_t poly, Crc8Tables& out) noexcept;

// Tables for `poly` from a small process-wide cache filled on first use.
// Returns nullptr when every cache slot holds another polynomial; the caller
// then builds tables of its own.
const Crc16Tables* cached_crc16_tables(std::uint16_t poly) noexcept;
const Crc8Tables* cached_crc8_tables(std::uint8_t poly) noexcept;

}  // namespace lx::wire_detail

#endif
