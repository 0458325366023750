// Compressor configuration blobs, and fact records to compact text. No
// exports live here, so the tool may link it to explain a refusal.
#include <bit>
#include <cmath>

#include "abi/abi.h"
#include "abi/lx_limits.h"
#include "abi/text.h"
#include "decompose/decompose.h"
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
  char token[TIMESTAMP_TEXT_LEN];
  encode_timestamp_token(bytes, token);
  out.append(token, TIMESTAMP_TEXT_LEN);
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

std::string_view fact_field_name(FactField f) {
  switch (f) {
    case FactField::record: return "record";
    case FactField::id: return "id";
    case FactField::device_state: return "state";
    case FactField::sensor_id: return "sensor id";
    case FactField::sensor_state: return "sensor state";
    case FactField::unit: return "unit";
    case FactField::geohash: return "geohash";
    case FactField::url: return "url";
  }
  return "record";
}

// The bytes come from the receiving side's grammar: '|' ends an item and
// '@' starts the message for the compact reader, while fusion takes the
// text up to the first ';' as a source prefix and 0x01 outside a value as
// a value slot.
// Within an item, the reader ends the device id and state at '.', the
// sensor id at '>' (and takes an item that begins with '#' or '&' for a
// URL or geohash) and the sensor state at '.'; a unit ends at the last
// ':', which the base-62 value after it never holds. Rebuilding puts the
// timestamp at the first "{TS}", which must be the head's own.
std::string_view fact_text_problem(FactField f, std::string_view text) {
  if (f == FactField::url) {
    return text.starts_with(fact_detail::HTTPS)
               ? std::string_view{}
               : "does not begin with \"https://\", which receivers put before every URL";
  }
  const bool header = f == FactField::id || f == FactField::device_state;
  for (const char ch : text) {
    switch (ch) {
      case '|': return "holds '|', which ends an item of compact text";
      case '@': return "holds '@', which begins the message of compact text";
      case ';': return "holds ';', which ends the source prefix of a reading";
      case VALUE_SLOT:
        // The sensor state and unit travel inside a value, where the byte is
        // text like any other.
        if (f != FactField::sensor_state && f != FactField::unit) {
          return "holds the byte 0x01, which stands for a value in a template";
        }
        break;
      case '.':
        if (header || f == FactField::sensor_state) return "holds '.', which ends this field";
        break;
      case '>':
        if (f == FactField::sensor_id) return "holds '>', which ends a sensor id";
        break;
      default: break;
    }
  }
  if (header && text.find(TS_PLACEHOLDER) != std::string_view::npos) {
    return "holds \"{TS}\", which stands for the timestamp in a template";
  }
  if (f == FactField::sensor_id && (text.starts_with('#') || text.starts_with('&'))) {
    return "begins with '#' or '&', which mark a URL or geohash item";
  }
  if (f == FactField::unit && !valid_utf8(text)) {
    return "is not UTF-8 (a unit name cut inside a character)";
  }
  return {};
}

namespace {

// Records the first refused field; false when `text` is refused.
bool check_field(FactField f, std::uint32_t sensor, std::string_view text, FactRefusal* refusal) {
  const std::string_view why = fact_text_problem(f, text);
  if (why.empty()) return true;
  if (refusal != nullptr) *refusal = FactRefusal{f, sensor, why};
  return false;
}

constexpr std::size_t BLOB_HEADER_LEN = 9;  // precision, flag, unit count

// Reads a list of codes, each of which must come back as written in the
// field `written_as`.
bool read_code_list(ByteReader& r, CodeMap& codes, FactField written_as) {
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    const std::string_view key = r.lv32();
    const std::string_view value = r.lv32();
    if (!r.ok() || !valid_utf8(key) || !valid_utf8(value) ||
        !fact_text_problem(written_as, value).empty()) {
      return false;
    }
    std::string lower(key);
    for (char& ch : lower) ch = ascii_lower(ch);
    codes.insert_or_assign(std::move(lower), std::string(value));
  }
  return r.ok();
}

}  // namespace

std::optional<FactCompressor> read_compressor_blob(const std::uint8_t* in, std::size_t len) {
  if (in == nullptr || len <= 4) return std::nullopt;
  ByteReader r(in, len);
  const std::uint32_t precision = r.u32();
  if (precision > MAX_PRECISION || len < BLOB_HEADER_LEN) return std::nullopt;
  FactCompressor c;
  c.ts_seconds_to_ms = r.u8() != 0;
  // A state code is written for devices and sensors; the device's field
  // refuses every byte that the sensor's does.
  if (!read_code_list(r, c.unit_codes, FactField::unit) ||
      !read_code_list(r, c.state_codes, FactField::device_state) || !r.done()) {
    return std::nullopt;
  }
  for (std::uint32_t i = 0; i < precision; ++i) c.scale *= 10;
  return c;
}

bool compress_fact(const FactCompressor& c, const std::uint8_t* in, std::size_t len,
                   std::string& out, FactRefusal* refusal) {
  using namespace fact_detail;
  if (refusal != nullptr) *refusal = FactRefusal{};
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

  // Each text field is checked as written, after its code lookup.
  const auto written_since = [&out](std::size_t at) { return std::string_view(out).substr(at); };
  bool readable = check_field(FactField::id, 0, id, refusal);
  out.append(id);
  out.push_back('.');
  std::size_t at = out.size();
  append_code(out, c.state_codes, state);
  readable = readable && check_field(FactField::device_state, 0, written_since(at), refusal);
  out.push_back('.');
  append_timestamp(out, timestamp, c.ts_seconds_to_ms);
  out.push_back('|');
  for (std::uint32_t i = 0; i < sensors && ok; ++i) {
    const std::string_view sensor_id = read_text(r, ok);
    const std::string_view sensor_state = read_text(r, ok);
    const double value = read_f64(r);
    const std::string_view unit = read_text(r, ok);
    if (!ok || !r.ok()) {
      if (refusal != nullptr) *refusal = FactRefusal{};
      return false;
    }
    readable = readable && check_field(FactField::sensor_id, i + 1, sensor_id, refusal);
    out.append(sensor_id);
    out.push_back('>');
    at = out.size();
    append_code(out, c.state_codes, sensor_state);
    readable =
        readable && check_field(FactField::sensor_state, i + 1, written_since(at), refusal);
    out.push_back('.');
    at = out.size();
    append_unit(out, c, unit);
    readable = readable && check_field(FactField::unit, i + 1, written_since(at), refusal);
    out.push_back(':');
    char digits[B62_TEXT_CAP];
    out.append(digits, b62_format(scaled_integer(value, c.scale), digits));
    out.push_back('|');
  }
  const auto geohash = read_optional_text(r, ok);
  auto url = read_optional_text(r, ok);
  const auto msg = read_optional_text(r, ok);
  if (!ok || !r.done()) {
    if (refusal != nullptr) *refusal = FactRefusal{};
    return false;
  }
  if (!readable) return false;
  if ((geohash && !check_field(FactField::geohash, 0, *geohash, refusal)) ||
      (url && !check_field(FactField::url, 0, *url, refusal))) {
    return false;
  }
  if (geohash) {
    out.push_back('&');
    out.append(*geohash);
    out.push_back('|');
  }
  if (url) {
    url->remove_prefix(HTTPS.size());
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
