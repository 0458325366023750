// Creates a compressor from arbitrary configuration bytes and checks the
// result against a model of the blob kept here and against the internal
// reader. An accepted blob must give a handle whose compressor writes the
// device state through the model's state codes, answers the buffer rule,
// and is gone after one free.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact/fact.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

constexpr unsigned char SENTINEL = 0xA5;
constexpr std::uint32_t MAX_PRECISION = 18;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Pair {
  std::string key, value;  // as given
};

struct Config {
  std::uint32_t precision = 0;
  bool seconds_to_ms = false;
  std::vector<Pair> units, states;
  std::map<std::string, std::string> unit_codes, state_codes;  // lower-cased keys
};

// Whether a code comes back from compact text as written: no byte that
// ends an item, begins the message or ends the source prefix; a state code
// is also written as the device state, outside any value, which ends at
// '.', may not hold the timestamp placeholder and takes 0x01 for a value.
bool reads_back(std::string_view code, bool state) {
  if (code.find_first_of("|@;") != std::string_view::npos) return false;
  return !state || (code.find_first_of(std::string_view(".\x01", 2)) == std::string_view::npos &&
                    code.find("{TS}") == std::string_view::npos);
}

// Whether a unit name is written whole, so that the compressor cannot
// refuse the fact for it: a name without a code is written as it is, cut
// at a length that may fall inside a character.
bool plain_unit(std::string_view name) {
  for (const char ch : name) {
    if (static_cast<unsigned char>(ch) >= 0x80 || std::string_view("|@;\x01", 4).find(ch) !=
                                                      std::string_view::npos) {
      return false;
    }
  }
  return true;
}

std::optional<Config> model(const std::uint8_t* data, std::size_t size) {
  if (size <= 4) return std::nullopt;
  lx::ByteReader r(data, size);
  Config c;
  c.precision = r.u32();
  if (c.precision > MAX_PRECISION) return std::nullopt;
  c.seconds_to_ms = r.u8() != 0;
  for (int list = 0; list < 2; ++list) {
    auto& pairs = list == 0 ? c.units : c.states;
    auto& codes = list == 0 ? c.unit_codes : c.state_codes;
    const std::uint32_t count = r.u32();
    if (!r.ok()) return std::nullopt;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::string_view key = r.lv32();
      const std::string_view value = r.lv32();
      if (!r.ok() || !utf8(key) || !utf8(value) || !reads_back(value, list == 1)) {
        return std::nullopt;
      }
      pairs.push_back({std::string(key), std::string(value)});
      codes[lower(key)] = std::string(value);
    }
  }
  if (!r.done()) return std::nullopt;
  return c;
}

void append_text(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void append_f64(std::string& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  lx::append_be32(out, static_cast<std::uint32_t>(bits >> 32));
  lx::append_be32(out, static_cast<std::uint32_t>(bits));
}

// A fact whose device state is the first state name of the blob (or a
// fixed one) and whose sensors use the blob's names as states and units.
std::string fact_for(const Config& c, std::string& device_state) {
  device_state = c.states.empty() ? "Online" : c.states.front().key;
  std::string r;
  append_text(r, "D1");
  append_text(r, device_state);
  append_f64(r, 1700000000.0);
  std::vector<std::pair<std::string, std::string>> sensors;  // state, unit
  for (std::size_t i = 0; i < 4; ++i) {
    sensors.emplace_back(i < c.states.size() ? c.states[i].key : "ok",
                         i < c.units.size() && plain_unit(c.units[i].key) ? c.units[i].key
                                                                          : "Celsius");
  }
  sensors.emplace_back("ok", "1000m/s2");
  sensors.emplace_back("ok", "");
  lx::append_be32(r, static_cast<std::uint32_t>(sensors.size()));
  double v = -1.5;
  for (const auto& [state, unit] : sensors) {
    append_text(r, "s");
    append_text(r, state);
    append_f64(r, v);
    append_text(r, unit);
    v = v * 3.25 + 0.0001;
  }
  append_text(r, "u4pruydqqvj");
  append_text(r, "https://example.org/a");
  append_text(r, "hi");
  return r;
}

std::string code_of(const std::map<std::string, std::string>& codes, const std::string& name) {
  const auto it = codes.find(lower(name));
  return it == codes.end() ? name : it->second;
}

void check_buffer_rule(std::uint64_t h, const std::string& rec, const std::string& text) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(rec.data());
  const std::size_t n = text.size();
  const auto neg = -static_cast<std::int32_t>(n);
  check(lx_compress_fact_v1(h, in, rec.size(), nullptr, 0) == neg);
  check(lx_compress_fact_v1(h, in, rec.size(), nullptr, n) == neg);
  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
  check(lx_compress_fact_v1(h, in, rec.size(), exact.get(), n) == static_cast<std::int32_t>(n));
  check(std::memcmp(exact.get(), text.data(), n) == 0);
  std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[n - 1]);
  std::memset(small.get(), SENTINEL, n - 1);
  check(lx_compress_fact_v1(h, in, rec.size(), small.get(), n - 1) == neg);
  for (std::size_t i = 0; i + 1 < n; ++i) check(small[i] == SENTINEL);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so reads past the end are reported.
  std::unique_ptr<std::uint8_t[]> blob(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(blob.get(), data, size);

  const std::optional<Config> m = model(blob.get(), size);
  const std::optional<lx::FactCompressor> parsed = lx::read_compressor_blob(blob.get(), size);
  const std::uint64_t h = lx_compressor_create_v1(blob.get(), size);
  check(m.has_value() == parsed.has_value());
  check((h != 0) == m.has_value());
  if (!m) return 0;

  std::int64_t scale = 1;
  for (std::uint32_t i = 0; i < m->precision; ++i) scale *= 10;
  check(parsed->scale == scale);
  check(parsed->ts_seconds_to_ms == m->seconds_to_ms);
  check(parsed->unit_codes.size() == m->unit_codes.size());
  for (const auto& [k, v] : m->unit_codes) {
    const auto it = parsed->unit_codes.find(k);
    check(it != parsed->unit_codes.end() && it->second == v);
  }
  check(parsed->state_codes.size() == m->state_codes.size());
  for (const auto& [k, v] : m->state_codes) {
    const auto it = parsed->state_codes.find(k);
    check(it != parsed->state_codes.end() && it->second == v);
  }

  std::string device_state;
  const std::string rec = fact_for(*m, device_state);
  std::string text;
  check(lx::compress_fact(*parsed, reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size(),
                          text));
  check(!text.empty());
  const std::string head = "D1." + code_of(m->state_codes, device_state) + ".";
  check(text.compare(0, head.size(), head) == 0);
  check_buffer_rule(h, rec, text);

  check(lx_compressor_free_v1(h) == 1);
  check(lx_compressor_free_v1(h) == 0);
  check(lx_compress_fact_v1(h, reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size(),
                            nullptr, 0) == 0);
  return 0;
}
