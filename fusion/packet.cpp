// The fusion packet: cmd, route, 8-bit tid, 6 timestamp bytes, body,
// CRC-8 of the body and a CRC-16 trailer over everything before it.
#include <cstring>

#include "abi/export.h"
#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/wire.h"

namespace lx {

// The route count is fixed at one, so the body starts at 13 (1 + 1 + 4 + 1 + 6) and p needs room
// for 16 bytes plus the body. Only the low eight bits of tid are stored; append_packet holds the
// range check.
void write_packet(std::uint8_t* p, std::uint8_t cmd, std::uint32_t aid, std::uint32_t tid,
                  const std::uint8_t timestamp[TIMESTAMP_LEN], std::string_view body) {
  p[0] = cmd;
  p[1] = 1;
  store_be32(reinterpret_cast<char*>(p + 2), aid);
  p[6] = static_cast<std::uint8_t>(tid);
  std::memcpy(p + 7, timestamp, TIMESTAMP_LEN);
  if (!body.empty()) std::memcpy(p + 13, body.data(), body.size());
  const std::size_t crc8_at = 13 + body.size();
  p[crc8_at] = crc8(p + 13, body.size(), PACKET_CRC8_POLY, PACKET_CRC8_INIT);
  // The length crc8_at + 1 takes in the CRC-8 byte, so that byte has to be in place before this
  // runs.
  const std::uint16_t crc = crc16(p, crc8_at + 1, PACKET_CRC16_POLY, PACKET_CRC16_INIT);
  p[crc8_at + 1] = static_cast<std::uint8_t>(crc >> 8);
  p[crc8_at + 2] = static_cast<std::uint8_t>(crc);
}

bool append_packet(std::string& out, std::uint8_t cmd, std::uint32_t aid, std::uint32_t tid,
                   const std::uint8_t timestamp[TIMESTAMP_LEN], std::string_view body) {
  // Checked before the resize, so a refused tid leaves out as it was.
  if (tid > MAX_PACKET_TID) return false;
  const std::size_t at = out.size();
  out.resize(at + PACKET_OVERHEAD + body.size());
  write_packet(reinterpret_cast<std::uint8_t*>(out.data() + at), cmd, aid, tid, timestamp, body);
  return true;
}

// True means only that the lengths fit. A wrong trailer still parses and is reported through
// crc16_ok, and the body's CRC-8 is not compared here.
bool parse_packet_header(const std::uint8_t* data, std::size_t len, PacketMeta& meta) {
  if (data == nullptr || len < MIN_PACKET_LEN) return false;
  const std::size_t routes = data[1];
  // The route count comes from the packet itself, so the length is checked again before anything
  // past the routes is read.
  if (len < packet_min_len(routes)) return false;
  // Two leading bytes plus four per route: one route puts the tid at 6, as write_packet does, and
  // none puts it at 2.
  const std::size_t tid_at = 4 * routes + 2;
  meta.cmd = data[0];
  meta.base_cmd = cmd_normalize(data[0]);
  meta.secure = cmd_is_data(data[0]) && meta.base_cmd != data[0] ? 1 : 0;
  meta.route_count = routes;
  meta.tid_offset = tid_at;
  // With several routes, the last one, just before the tid, is the source.
  meta.source_aid = routes == 0 ? 0 : load_be32(data + tid_at - 4);
  meta.tid = data[tid_at];
  std::uint64_t ts = 0;
  for (std::size_t i = 0; i < TIMESTAMP_LEN; ++i) ts = (ts << 8) | data[tid_at + 1 + i];
  meta.timestamp_raw = ts;
  const std::uint16_t trailer =
      static_cast<std::uint16_t>((std::uint16_t{data[len - 2]} << 8) | data[len - 1]);
  meta.crc16_ok = crc16(data, len - 2, PACKET_CRC16_POLY, PACKET_CRC16_INIT) == trailer ? 1 : 0;
  return true;
}

}  // namespace lx

LX_EXPORT std::int32_t lx_parse_header_min(const std::uint8_t* data, std::size_t len,
                                           std::uint64_t* out, std::size_t out_slots) noexcept {
  if (out == nullptr || out_slots < lx::PACKET_META_SLOTS) return 0;
  lx::PacketMeta m;
  if (!lx::parse_packet_header(data, len, m)) return 0;
  // Callers read these by position, so the order is part of the interface. On failure out is left
  // untouched.
  const std::uint64_t slots[lx::PACKET_META_SLOTS] = {
      m.cmd, m.base_cmd, m.secure, m.route_count, m.tid_offset,
      m.source_aid, m.tid, m.timestamp_raw, m.crc16_ok};
  std::memcpy(out, slots, sizeof slots);
  return 1;
}
