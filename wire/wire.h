// The wire primitives as the rest of the library calls them.
//
// crc.cpp, xor.cpp, sha256.cpp and session_key.cpp are also compiled into
// kestrane, which links nothing but the C library: they use no C++ standard
// library beyond header-only pieces and take their libc needs from
// wire/kestrane_deps.h.
#ifndef LX_WIRE_WIRE_H
#define LX_WIRE_WIRE_H

#include <cstddef>
#include <cstdint>

namespace lx {

// Checksums, table-driven; identical to the bitwise forms below for every
// poly and init.
std::uint8_t crc8(const std::uint8_t* data, std::size_t len, std::uint8_t poly,
                  std::uint8_t init) noexcept;
std::uint16_t crc16(const std::uint8_t* data, std::size_t len, std::uint16_t poly,
                    std::uint16_t init) noexcept;

// The defining shift-register forms, eight conditional steps per byte.
std::uint8_t crc8_bitwise(const std::uint8_t* data, std::size_t len, std::uint8_t poly,
                          std::uint8_t init) noexcept;
std::uint16_t crc16_bitwise(const std::uint8_t* data, std::size_t len,
                            std::uint16_t poly, std::uint16_t init) noexcept;

// Fixed arguments of the fusion packet checksums.
inline constexpr std::uint8_t PACKET_CRC8_POLY = 0x07;
inline constexpr std::uint8_t PACKET_CRC8_INIT = 0x00;
inline constexpr std::uint16_t PACKET_CRC16_POLY = 0x1021;
inline constexpr std::uint16_t PACKET_CRC16_INIT = 0xFFFF;

// Base-62 alphabet shared by the integer codec and the compact fact text.
inline constexpr char B62_ALPHABET[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Digit value of a base-62 character, or -1.
constexpr int b62_digit(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 36;
  return -1;
}

// Writes the digits of `number` (sign first) to `out` without a NUL and
// returns their count (at most 12). `out` must hold 12 bytes. Inline, so
// that the tool can write compact text without linking the codec's exports.
inline std::size_t b62_format(std::int64_t number, char* out) noexcept {
  // The magnitude is taken in unsigned arithmetic so INT64_MIN does not overflow.
  std::uint64_t mag = number < 0 ? 0 - static_cast<std::uint64_t>(number)
                                 : static_cast<std::uint64_t>(number);
  char rev[11];
  std::size_t n = 0;
  do {
    rev[n++] = B62_ALPHABET[mag % 62];
    mag /= 62;
  } while (mag != 0);
  std::size_t w = 0;
  if (number < 0) out[w++] = '-';
  while (n) out[w++] = rev[--n];
  return w;
}

// Command bytes of the data packets; the secure variant is plain + 1.
inline constexpr std::uint8_t CMD_FULL = 63;
inline constexpr std::uint8_t CMD_HEARTBEAT = 127;
inline constexpr std::uint8_t CMD_DIFF = 170;

constexpr bool cmd_is_data(std::uint8_t c) noexcept {
  return c == CMD_FULL || c == CMD_FULL + 1 || c == CMD_HEARTBEAT ||
         c == CMD_HEARTBEAT + 1 || c == CMD_DIFF || c == CMD_DIFF + 1;
}
constexpr std::uint8_t cmd_normalize(std::uint8_t c) noexcept {
  return (c == CMD_FULL + 1 || c == CMD_HEARTBEAT + 1 || c == CMD_DIFF + 1)
             ? static_cast<std::uint8_t>(c - 1)
             : c;
}
constexpr std::uint8_t cmd_secure(std::uint8_t c) noexcept {
  return (c == CMD_FULL || c == CMD_HEARTBEAT || c == CMD_DIFF)
             ? static_cast<std::uint8_t>(c + 1)
             : c;
}

// SHA-256 (FIPS 180-4), incremental.
struct Sha256 {
  std::uint32_t h[8];
  std::uint8_t block[64];
  std::uint64_t total;  // bytes fed so far
  std::size_t fill;     // bytes waiting in `block`
};
inline constexpr std::size_t SHA256_LEN = 32;
void sha256_init(Sha256& s) noexcept;
void sha256_update(Sha256& s, const std::uint8_t* data, std::size_t len) noexcept;
void sha256_final(Sha256& s, std::uint8_t digest[SHA256_LEN]) noexcept;

void xor_payload(const std::uint8_t* in, std::size_t len, const std::uint8_t* key,
                 std::size_t key_len, std::uint32_t offset, std::uint8_t* out) noexcept;
void derive_session_key(std::uint64_t a, std::uint64_t b, std::uint8_t* out) noexcept;

}  // namespace lx

#endif
