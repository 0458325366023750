// Most-significant-bit-first CRC-8 and CRC-16 with run-time polynomial and
// initial value. The fast path is slicing-by-16 over tables derived from
// the polynomial; the tables of the first few polynomials seen are cached for
// the life of the process (the packet checksums use two fixed ones).
#include <atomic>

#include "abi/export.h"
#include "lumbravexion_tessel.h"
#include "wire/wire.h"
#include "wire/wire_internal.h"

namespace lx {
namespace wire_detail {
namespace {

inline constexpr int CACHE_SLOTS = 8;
inline constexpr std::uint32_t SLOT_BUILDING = 1;
inline constexpr std::uint32_t SLOT_READY = 2;

constexpr std::uint32_t slot_state(std::uint32_t poly, std::uint32_t phase) {
  return (poly << 2) | phase;
}

// A slot is claimed once for one polynomial and never given back, so a
// reader that saw it ready may use its tables without further checks.
template <class Tables>
struct Slot {
  std::atomic<std::uint32_t> state{0};
  Tables tables;
};

template <class Tables, class Build>
const Tables* cached(Slot<Tables>* slots, std::uint32_t poly, Build build) noexcept {
  const std::uint32_t ready = slot_state(poly, SLOT_READY);
  const std::uint32_t building = slot_state(poly, SLOT_BUILDING);
  for (int i = 0; i < CACHE_SLOTS; ++i) {
    Slot<Tables>& slot = slots[i];
    std::uint32_t s = slot.state.load(std::memory_order_acquire);
    if (s == 0) {
      if (slot.state.compare_exchange_strong(s, building, std::memory_order_acq_rel)) {
        build(slot.tables);
        slot.state.store(ready, std::memory_order_release);
        return &slot.tables;
      }
    }
    if (s == ready) return &slot.tables;
    if (s == building) return nullptr;  // another thread is filling it right now
  }
  return nullptr;
}

Slot<Crc16Tables> crc16_slots[CACHE_SLOTS];
Slot<Crc8Tables> crc8_slots[CACHE_SLOTS];

// Beyond this length a table built on the stack pays for itself.
inline constexpr std::size_t LOCAL_TABLE_MIN_LEN = 2048;

// Feeds n bytes (1 to CRC_SLICE) in one step: byte i is looked up in row
// n-1-i, the register's bytes folded into the first bytes, so all n lookups
// are independent of each other.
std::uint16_t crc16_step(const Crc16Tables& tb, const std::uint8_t* p, std::size_t n,
                         std::uint16_t crc) noexcept {
  const auto& t = tb.t;
  if (n == 1) return static_cast<std::uint16_t>((crc << 8) ^ t[0][(crc >> 8) ^ p[0]]);
  auto out = static_cast<std::uint16_t>(t[n - 1][p[0] ^ (crc >> 8)] ^
                                        t[n - 2][p[1] ^ (crc & 0xFF)]);
  for (std::size_t i = 2; i < n; ++i) out = static_cast<std::uint16_t>(out ^ t[n - 1 - i][p[i]]);
  return out;
}

std::uint16_t crc16_sliced(const Crc16Tables& tb, const std::uint8_t* p, std::size_t len,
                           std::uint16_t crc) noexcept {
  for (; len >= CRC_SLICE; p += CRC_SLICE, len -= CRC_SLICE) {
    crc = crc16_step(tb, p, CRC_SLICE, crc);
  }
  return len == 0 ? crc : crc16_step(tb, p, len, crc);
}

std::uint8_t crc8_step(const Crc8Tables& tb, const std::uint8_t* p, std::size_t n,
                       std::uint8_t crc) noexcept {
  const auto& t = tb.t;
  std::uint8_t out = t[n - 1][p[0] ^ crc];
  for (std::size_t i = 1; i < n; ++i) out = static_cast<std::uint8_t>(out ^ t[n - 1 - i][p[i]]);
  return out;
}

std::uint8_t crc8_sliced(const Crc8Tables& tb, const std::uint8_t* p, std::size_t len,
                         std::uint8_t crc) noexcept {
  for (; len >= CRC_SLICE; p += CRC_SLICE, len -= CRC_SLICE) {
    crc = crc8_step(tb, p, CRC_SLICE, crc);
  }
  return len == 0 ? crc : crc8_step(tb, p, len, crc);
}

}  // namespace

namespace {

constexpr Crc16Tables crc16_tables_of(std::uint16_t poly) {
  Crc16Tables out{};
  for (unsigned b = 0; b < 256; ++b) {
    auto crc = static_cast<std::uint16_t>(b << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ poly : crc << 1);
    }
    out.t[0][b] = crc;
  }
  for (int k = 1; k < CRC_SLICE; ++k) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::uint16_t prev = out.t[k - 1][b];
      out.t[k][b] = static_cast<std::uint16_t>((prev << 8) ^ out.t[0][prev >> 8]);
    }
  }
  return out;
}

constexpr Crc8Tables crc8_tables_of(std::uint8_t poly) {
  Crc8Tables out{};
  for (unsigned b = 0; b < 256; ++b) {
    auto crc = static_cast<std::uint8_t>(b);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ poly : crc << 1);
    }
    out.t[0][b] = crc;
  }
  for (int k = 1; k < CRC_SLICE; ++k) {
    for (unsigned b = 0; b < 256; ++b) out.t[k][b] = out.t[0][out.t[k - 1][b]];
  }
  return out;
}

// The packet checksums' tables are built at compile time: every packet
// needs them, and they need no cache lookup.
constexpr Crc16Tables PACKET_CRC16_TABLES = crc16_tables_of(PACKET_CRC16_POLY);
constexpr Crc8Tables PACKET_CRC8_TABLES = crc8_tables_of(PACKET_CRC8_POLY);

}  // namespace

void build_crc16_tables(std::uint16_t poly, Crc16Tables& out) noexcept {
  out = crc16_tables_of(poly);
}

void build_crc8_tables(std::uint8_t poly, Crc8Tables& out) noexcept { out = crc8_tables_of(poly); }

const Crc16Tables* cached_crc16_tables(std::uint16_t poly) noexcept {
  return cached(crc16_slots, poly, [poly](Crc16Tables& t) { build_crc16_tables(poly, t); });
}

const Crc8Tables* cached_crc8_tables(std::uint8_t poly) noexcept {
  return cached(crc8_slots, poly, [poly](Crc8Tables& t) { build_crc8_tables(poly, t); });
}

}  // namespace wire_detail

std::uint8_t crc8_bitwise(const std::uint8_t* data, std::size_t len, std::uint8_t poly,
                          std::uint8_t init) noexcept {
  std::uint8_t crc = init;
  if (data == nullptr) return crc;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x80) ? static_cast<std::uint8_t>((crc << 1) ^ poly)
                         : static_cast<std::uint8_t>(crc << 1);
    }
  }
  return crc;
}

std::uint16_t crc16_bitwise(const std::uint8_t* data, std::size_t len, std::uint16_t poly,
                            std::uint16_t init) noexcept {
  std::uint16_t crc = init;
  if (data == nullptr) return crc;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ poly)
                           : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t len, std::uint16_t poly,
                    std::uint16_t init) noexcept {
  using namespace wire_detail;
  if (data == nullptr || len < CRC_TABLE_MIN_LEN) return crc16_bitwise(data, len, poly, init);
  if (poly == PACKET_CRC16_POLY) return crc16_sliced(PACKET_CRC16_TABLES, data, len, init);
  if (const Crc16Tables* t = cached_crc16_tables(poly)) return crc16_sliced(*t, data, len, init);
  if (len < LOCAL_TABLE_MIN_LEN) return crc16_bitwise(data, len, poly, init);
  Crc16Tables local;
  build_crc16_tables(poly, local);
  return crc16_sliced(local, data, len, init);
}

std::uint8_t crc8(const std::uint8_t* data, std::size_t len, std::uint8_t poly,
                  std::uint8_t init) noexcept {
  using namespace wire_detail;
  if (data == nullptr || len < CRC_TABLE_MIN_LEN) return crc8_bitwise(data, len, poly, init);
  if (poly == PACKET_CRC8_POLY) return crc8_sliced(PACKET_CRC8_TABLES, data, len, init);
  if (const Crc8Tables* t = cached_crc8_tables(poly)) return crc8_sliced(*t, data, len, init);
  if (len < LOCAL_TABLE_MIN_LEN) return crc8_bitwise(data, len, poly, init);
  Crc8Tables local;
  build_crc8_tables(poly, local);
  return crc8_sliced(local, data, len, init);
}

}  // namespace lx

LX_EXPORT std::uint8_t lx_crc8(const std::uint8_t* data, std::size_t len, std::uint16_t poly,
                               std::uint8_t init) noexcept {
  return lx::crc8(data, len, static_cast<std::uint8_t>(poly), init);
}

LX_EXPORT std::uint16_t lx_crc16_ccitt(const std::uint8_t* data, std::size_t len,
                                       std::uint16_t poly, std::uint16_t init) noexcept {
  return lx::crc16(data, len, poly, init);
}

// The second name is one more symbol at the same address, not a wrapper.
LX_EXPORT std::uint16_t lx_crc16_ccitt_pub(const std::uint8_t* data, std::size_t len,
                                           std::uint16_t poly, std::uint16_t init) noexcept
    __attribute__((alias("lx_crc16_ccitt")));
