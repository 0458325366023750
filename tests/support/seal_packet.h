// Finishing a packet a test builds by hand, as a sender does.
#ifndef LX_TESTS_SUPPORT_SEAL_PACKET_H
#define LX_TESTS_SUPPORT_SEAL_PACKET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lumbravexion_tessel.h"

namespace lx_test {

// Appends the CRC-8 of the body, which starts at `body_at`, and then the
// CRC-16 trailer over everything before the trailer.
inline std::string seal_packet(std::string p, std::size_t body_at) {
  const auto* d = reinterpret_cast<const std::uint8_t*>(p.data());
  p.push_back(static_cast<char>(lx_crc8(d + body_at, p.size() - body_at, 0x07, 0x00)));
  const std::uint16_t crc =
      lx_crc16_ccitt(reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), 0x1021, 0xFFFF);
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

}  // namespace lx_test

#endif
