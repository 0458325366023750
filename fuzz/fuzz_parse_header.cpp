// Reads arbitrary bytes as a fusion packet header and checks every slot
// against a direct reading of the bytes, at every slot count from 0 to 10,
// with null pointers, and once more with the trailer set to the correct
// CRC-16 so that both outcomes of the checksum comparison are covered.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"

namespace {

constexpr std::size_t SLOTS = 9;
// One past SLOTS, so a caller that offers more room than the header fills is tried as well.
constexpr std::size_t MAX_TRIED_SLOTS = 10;
constexpr std::uint64_t SENTINEL = 0xA5A5A5A5A5A5A5A5ULL;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

struct Expected {
  bool ok = false;
  std::uint64_t slot[SLOTS] = {};
};

// Serves as the model for check_packet: it works out each slot from the byte offsets alone and
// calls the library only for the CRC.
Expected read_header(const std::uint8_t* p, std::size_t len) {
  Expected e;
  // Must come before the read of p[1], which a packet of 0 or 1 bytes does not have.
  if (len < 5) return e;
  const std::size_t r = p[1];
  if (len < 4 * r + 12) return e;
  e.ok = true;
  const std::uint8_t cmd = p[0];
  const bool secure = cmd == 64 || cmd == 128 || cmd == 171;
  e.slot[0] = cmd;
  e.slot[1] = secure ? cmd - 1u : cmd;
  e.slot[2] = secure ? 1 : 0;
  e.slot[3] = r;
  e.slot[4] = 4 * r + 2;
  std::uint64_t aid = 0;
  // The last route entry ends just before the tid byte: with r = 2 it is p[6] to p[9], and the tid
  // is p[10]. Without a route the start index would wrap below zero, so aid stays 0.
  if (r > 0)
    for (std::size_t i = 4 * r - 2; i < 4 * r + 2; ++i) aid = (aid << 8) | p[i];
  e.slot[5] = aid;
  e.slot[6] = p[4 * r + 2];
  std::uint64_t ts = 0;
  for (std::size_t i = 4 * r + 3; i < 4 * r + 9; ++i) ts = (ts << 8) | p[i];
  e.slot[7] = ts;
  const std::uint16_t trailer = static_cast<std::uint16_t>((p[len - 2] << 8) | p[len - 1]);
  e.slot[8] = lx_crc16_ccitt(p, len - 2, 0x1021, 0xFFFF) == trailer ? 1 : 0;
  return e;
}

void check_packet(const std::uint8_t* p, std::size_t len) {
  const Expected e = read_header(p, len);

  for (std::size_t n = 0; n <= MAX_TRIED_SLOTS; ++n) {
    // One element more than the largest n, so that a write past the announced slots lands on a
    // sentinel and is seen.
    std::uint64_t out[MAX_TRIED_SLOTS + 1];
    for (auto& s : out) s = SENTINEL;
    const int32_t r = lx_parse_header_min(p, len, out, n);
    // Parsing is all or nothing: with n = 8 even a good packet must leave every slot untouched,
    // and with n = 10 slots 9 and 10 must keep the sentinel.
    const bool ok = e.ok && n >= SLOTS;
    check(r == (ok ? 1 : 0));
    for (std::size_t i = 0; i <= MAX_TRIED_SLOTS; ++i) {
      if (ok && i < SLOTS)
        check(out[i] == e.slot[i]);
      else
        check(out[i] == SENTINEL);
    }
  }

  check(lx_parse_header_min(p, len, nullptr, SLOTS) == 0);
  std::uint64_t out[SLOTS];
  for (auto& s : out) s = SENTINEL;
  check(lx_parse_header_min(nullptr, len, out, SLOTS) == 0);
  for (auto s : out) check(s == SENTINEL);

  // The C++ parser must agree with the same model, field by field in slot order.
  lx::PacketMeta meta{};
  const bool parsed = lx::parse_packet_header(p, len, meta);
  check(parsed == e.ok);
  if (parsed) {
    const std::uint64_t got[SLOTS] = {meta.cmd,         meta.base_cmd,      meta.secure,
                                      meta.route_count, meta.tid_offset,    meta.source_aid,
                                      meta.tid,         meta.timestamp_raw, meta.crc16_ok};
    for (std::size_t i = 0; i < SLOTS; ++i) check(got[i] == e.slot[i]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that any read past the packet is reported.
  std::unique_ptr<std::uint8_t[]> packet(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(packet.get(), data, size);
  check_packet(packet.get(), size);

  // Only the last two bytes change, and the CRC covers just those before them, so storing it does
  // not invalidate it.
  if (size >= 2) {
    const std::uint16_t crc = lx_crc16_ccitt(packet.get(), size - 2, 0x1021, 0xFFFF);
    packet[size - 2] = static_cast<std::uint8_t>(crc >> 8);
    packet[size - 1] = static_cast<std::uint8_t>(crc);
    check_packet(packet.get(), size);
    std::uint64_t out[SLOTS];
    // A packet too short for its route count is still refused here, hence the condition.
    if (lx_parse_header_min(packet.get(), size, out, SLOTS) == 1) check(out[8] == 1);
  }
  return 0;
}
