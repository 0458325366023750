// Fact records to compact text.
#include <bit>
#include <cmath>

#include "abi/abi.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "abi/text.h"
#include "fact/fact.h"
#include "fact/fact_internal.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"
#include "wire/bytes.h"
#include "wire/wire.h"

namespace lx {
namespace fact_detail {
namespace {

constexpr std::uint32_t ABSENT_TEXT = 0xFFFFFFFF;
constexpr std::size_t MIN_SENSOR_LEN = 20;  // three empty texts and a float
constexpr std::size_t BASE_RESERVE = 256;
constexpr std::size_t RESERVE_PER_SENSOR = 28;
constexpr std::string_view HTTPS = "https://";

std::int64_t saturate(double v) {
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

std::int64_t plus_one(std::int64_t v) { return v == INT64_MAX ? v : v + 1; }

double read_f64(ByteReader& r) {
  const std::uint64_t hi = r.u32();
  const std::uint64_t lo = r.u32();
  return std::bit_cast<double>((hi << 32) | lo);
}

// A text that must be valid UTF-8; the reader fails otherwise.
std::string_view read_text(ByteReader& r, bool& ok) {
  const std::string_view t = r.lv32();
  ok = ok && r.ok() && valid_utf8(t);
  return t;
}

// An optional text: the length 0xFFFFFFFF marks it absent.
std::optional<std::string_view> read_optional_text(ByteReader& r, bool& ok) {
  const std::uint32_t len = r.u32();
  if (!r.ok() || len == ABSENT_TEXT) {
    ok = ok && r.ok();
    return std::nullopt;
  }
  const std::string_view t = r.bytes(len);
  ok = ok && r.ok() && valid_utf8(t);
  return t;
}

void append_b64url(std::string& out, std::string_view s) {
  b64url_encode(reinterpret_cast<const std::uint8_t*>(s.data()), s.size(), out);
}

}  // namespace

std::int64_t scaled_integer(double x, std::int64_t scale) {
  const double y = x * static_cast<double>(scale);
  if (!std::isfinite(y)) return 0;
  const double fl = std::floor(y);
  const std::int64_t f = saturate(fl);
  const double r = y - fl;
  if (r < 0.5 - TIE_BAND) return f;
  if (r > 0.5 + TIE_BAND) return plus_one(f);
  return f % 2 == 0 ? f : plus_one(f);
}

std::int64_t truncated_integer(double x) {
  if (std::isnan(x)) return 0;
  return saturate(std::trunc(x));
}

void append_timestamp(std::string& out, double t, bool seconds_to_ms) {
  if (seconds_to_ms && t < 1e11) t *= 1000;
  std::uint64_t ms;
  if (std::isnan(t) || t <= 0) {
    ms = 0;
  } else if (t >= 18446744073709551616.0) {
    ms = UINT64_MAX;
  } else {
    ms = static_cast<std::uint64_t>(t);
  }
  std::uint8_t bytes[TIMESTAMP_LEN];
  for (std::size_t i = 0; i < TIMESTAMP_LEN; ++i) {
    bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (TIMESTAMP_LEN - 1 - i)));
  }
  b64url_encode(bytes, TIMESTAMP_LEN, out);
}

void append_code(std::string& out, const CodeMap& codes, std::string_view name) {
  char stack[STACK_KEY_LEN] = {};
  std::string heap;
  char* key = stack;
  if (name.size() > STACK_KEY_LEN) {
    heap.resize(name.size());
    key = heap.data();
  }
  for (std::size_t i = 0; i < name.size(); ++i) key[i] = ascii_lower(name[i]);
  const auto it = codes.find(std::string_view(key, name.size()));
  out.append(it == codes.end() ? name : std::string_view(it->second));
}

}  // namespace fact_detail

bool compress_fact(const FactCompressor& c, const std::uint8_t* in, std::size_t len,
                   std::string& out) {
  using namespace fact_detail;
  ByteReader r(in, len);
  bool ok = true;
  out.clear();
  const std::string_view id = read_text(r, ok);
  const std::string_view state = read_text(r, ok);
  const double timestamp = read_f64(r);
  const std::uint32_t sensors = r.u32();
  if (!ok || !r.ok()) return false;
  // The count is trusted only as far as the remaining bytes can back it.
  const std::size_t backed = r.remaining() / MIN_SENSOR_LEN;
  out.reserve(BASE_RESERVE + RESERVE_PER_SENSOR * (sensors < backed ? sensors : backed));

  out.append(id);
  out.push_back('.');
  append_code(out, c.state_codes, state);
  out.push_back('.');
  append_timestamp(out, timestamp, c.ts_seconds_to_ms);
  out.push_back('|');
  for (std::uint32_t i = 0; i < sensors && ok; ++i) {
    const std::string_view sensor_id = read_text(r, ok);
    const std::string_view sensor_state = read_text(r, ok);
    const double value = read_f64(r);
    const std::string_view unit = read_text(r, ok);
    if (!ok || !r.ok()) return false;
    out.append(sensor_id);
    out.push_back('>');
    append_code(out, c.state_codes, sensor_state);
    out.push_back('.');
    append_unit(out, c, unit);
    out.push_back(':');
    char digits[B62_TEXT_CAP];
    out.append(digits, b62_format(scaled_integer(value, c.scale), digits));
    out.push_back('|');
  }
  const auto geohash = read_optional_text(r, ok);
  auto url = read_optional_text(r, ok);
  const auto msg = read_optional_text(r, ok);
  if (!ok || !r.done()) return false;
  if (geohash) {
    out.push_back('&');
    out.append(*geohash);
    out.push_back('|');
  }
  if (url) {
    if (url->starts_with(HTTPS)) url->remove_prefix(HTTPS.size());
    out.push_back('#');
    append_b64url(out, *url);
    out.push_back('|');
  }
  if (msg) {
    out.push_back('@');
    append_b64url(out, *msg);
  }
  return true;
}

}  // namespace lx

LX_EXPORT std::int32_t lx_compress_fact_v1(std::uint64_t handle, const std::uint8_t* in,
                                           std::size_t in_len, std::uint8_t* out,
                                           std::size_t out_cap) noexcept {
  if (handle == 0 || in == nullptr || in_len == 0 || in_len >= lx::MAX_REQUEST_LEN) return 0;
  const auto c = lx::compressor_table().get(handle);
  if (!c) return 0;
  std::string text;
  if (!lx::compress_fact(*c, in, in_len, text)) return 0;
  return lx::write_reply(text, out, out_cap);
}
