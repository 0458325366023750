// Random facts through the whole fact path: compress, then the batch call
// on one sending context and the run call on two more (the compact text
// behind "aid;", and alone with src_aid), each into decompress on a
// receiving context of its own. A
// fact must come back as it went in, or be refused by the compressor (and
// then get an empty entry from the batch call).
//
// "As it went in" is what the compact format documents: ids, sensor ids,
// geohash, URL and message exactly; states and units as their codes write
// them; a timestamp as the low 48 bits of its milliseconds; a value within
// half a unit of the fourth decimal place, 0 when its product with 10^4 is
// not finite or below the signed 64-bit range, the largest signed 64-bit
// number / 10^4 above it.
//
// The facts hold every separator of compact text and of fusion in every
// field, empty and absent optional texts, and extreme and non-finite
// numbers. The choices come from a Choices object, so a seeded generator
// and a fuzzer's input drive the same facts.
#ifndef LX_TESTS_SUPPORT_FACT_ROUND_TRIP_H
#define LX_TESTS_SUPPORT_FACT_ROUND_TRIP_H

#include <simdjson.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact/fact.h"
#include "fact/fact_internal.h"
#include "lumbravexion_tessel.h"
#include "tests/support/identity_check.h"
#include "tests/support/reading_series.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace lx_test {

struct RtSensor {
  std::string id, state;
  double value = 0;
  std::string unit;
};

struct RtFact {
  std::string id, state;
  double timestamp = 0;
  std::vector<RtSensor> sensors;
  std::optional<std::string> geohash, url, msg;
};

inline void append_rt_text(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

inline void append_rt_f64(std::string& out, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  lx::append_be32(out, static_cast<std::uint32_t>(bits >> 32));
  lx::append_be32(out, static_cast<std::uint32_t>(bits));
}

inline std::string rt_record(const RtFact& f) {
  std::string r;
  append_rt_text(r, f.id);
  append_rt_text(r, f.state);
  append_rt_f64(r, f.timestamp);
  lx::append_be32(r, static_cast<std::uint32_t>(f.sensors.size()));
  for (const RtSensor& s : f.sensors) {
    append_rt_text(r, s.id);
    append_rt_text(r, s.state);
    append_rt_f64(r, s.value);
    append_rt_text(r, s.unit);
  }
  for (const auto& o : {f.geohash, f.url, f.msg}) {
    if (o) {
      append_rt_text(r, *o);
    } else {
      lx::append_be32(r, 0xFFFFFFFF);
    }
  }
  return r;
}

// Precision 4, seconds converted; codes that hold every byte their field
// may hold back ('.', ':', '>', '#', '&', "{TS}" in units, ':' '>' '#' '&'
// in states), and one for the empty unit name.
inline std::string rt_codes_blob() {
  std::string b;
  lx::append_be32(b, 4);
  b.push_back(1);
  const std::pair<const char*, const char*> units[] = {
      {"celsius", "C"}, {"km", "k.m:>#&{TS}"}, {"", "E"}, {"s", "/"}};
  const std::pair<const char*, const char*> states[] = {{"ok", "K"}, {"warn", "W:>#&"}, {"", "-"}};
  lx::append_be32(b, static_cast<std::uint32_t>(std::size(units)));
  for (const auto& [k, v] : units) {
    append_rt_text(b, k);
    append_rt_text(b, v);
  }
  lx::append_be32(b, static_cast<std::uint32_t>(std::size(states)));
  for (const auto& [k, v] : states) {
    append_rt_text(b, k);
    append_rt_text(b, v);
  }
  return b;
}

class FactGenerator {
 public:
  RtFact next(Choices& c) {
    RtFact f;
    f.id = text(c);
    f.state = c.chance(50) ? coded_state(c) : text(c);
    f.timestamp = timestamp(c);
    const std::size_t sensors = c.below(4);
    for (std::size_t i = 0; i < sensors; ++i) {
      f.sensors.push_back({text(c), c.chance(50) ? coded_state(c) : text(c), value(c),
                           c.chance(50) ? unit(c) : text(c)});
    }
    if (c.chance(40)) f.geohash = text(c);
    if (c.chance(40)) f.url = c.chance(75) ? "https://" + text(c) : text(c);
    if (c.chance(40)) f.msg = text(c);
    return f;
  }

 private:
  // Mostly plain texts, so that most facts pass; now and then one with a
  // separator, a placeholder or a multi-byte character.
  static std::string text(Choices& c) {
    static constexpr std::string_view PIECES[] = {
        "a", "Z", "7", " ", "\xC3\xA9", ".", "|", ">", ":", ";", "/", ",", "&", "#", "@",
        "{TS}", "{", "}", "\x01", "\"", "\\", "-", "_"};
    std::string s;
    const std::size_t len = c.below(5);
    for (std::size_t i = 0; i < len; ++i) {
      s += c.chance(80) ? std::string_view("x") : PIECES[c.below(std::size(PIECES))];
    }
    return s;
  }
  static std::string coded_state(Choices& c) {
    static constexpr std::string_view STATES[] = {"ok", "OK", "Warn", "", "online"};
    return std::string(STATES[c.below(std::size(STATES))]);
  }
  static std::string unit(Choices& c) {
    static constexpr std::string_view UNITS[] = {
        "Celsius", "", "unknown", "km", "1000m", "m/s", "2.5", "nanometer", "m2", "1e3m",
        " km / s ", "100ms", "inf", "1e400x"};
    return std::string(UNITS[c.below(std::size(UNITS))]);
  }
  static double value(Choices& c) {
    static constexpr double SPECIAL[] = {
        0.0, -0.0, 21.5, -1.5, 0.00005, 0.00015, 1e14, 9.2e14, 1e15, -1e15, 1e304, -1e304,
        1e305, -1e305, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
        5e-324};
    if (c.chance(40)) return SPECIAL[c.below(std::size(SPECIAL))];
    return (static_cast<double>(c.below(2'000'001)) - 1'000'000.0) / 997.0;
  }
  static double timestamp(Choices& c) {
    static constexpr double SPECIAL[] = {
        0.0, 1700000000.0, 1700000000000.0, 99999999999.0, 1e11, 281474976710655.0,
        281474976710656.0, -1.0, 1e20, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), 1700000000123.75};
    if (c.chance(50)) return SPECIAL[c.below(std::size(SPECIAL))];
    return 1.6e12 + static_cast<double>(c.below(1'000'000'000));
  }
};

// The 48-bit millisecond number receivers read for a timestamp.
inline std::uint64_t rt_expected_ms(double t) {
  if (t < 1e11) t *= 1000;
  std::uint64_t ms = 0;
  if (!(t > 0)) {
    ms = 0;
  } else if (t >= 18446744073709551616.0) {
    ms = UINT64_MAX;
  } else {
    ms = static_cast<std::uint64_t>(t);
  }
  return ms & 0xFFFF'FFFF'FFFFu;
}

class FactRoundTrip {
 public:
  // Contexts from first_ctx on; `handle` and `compressor` must be made from
  // the same blob.
  FactRoundTrip(std::uint64_t first_ctx, std::uint64_t handle, const lx::FactCompressor& compressor)
      : ctx_(first_ctx), handle_(handle), compressor_(compressor) {}

  // The contexts used, from first_ctx on.
  std::uint64_t contexts_end() const { return ctx_ + 6; }

  // Sends the facts as one batch (and each through run), as sources 1 to 3
  // in turn, and checks what comes back; an empty text, or what went wrong.
  std::string check(const std::vector<RtFact>& facts, const std::vector<bool>& force_full) {
    std::string req;
    lx::append_be32(req, static_cast<std::uint32_t>(handle_ >> 32));
    lx::append_be32(req, static_cast<std::uint32_t>(handle_));
    lx::append_be32(req, static_cast<std::uint32_t>(ctx_ >> 32));
    lx::append_be32(req, static_cast<std::uint32_t>(ctx_));
    lx::append_be32(req, static_cast<std::uint32_t>(facts.size()));
    lx::append_be32(req, 0);
    std::size_t cap = 4;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      const std::string rec = rt_record(facts[i]);
      lx::append_be32(req, aid(i));
      req.push_back(force_full[i] ? 1 : 0);
      append_rt_text(req, rec);
      cap += 64 + 8 * rec.size() + 4096;
    }
    const std::string reply = call_export(lx_pipeline_batch_v1, req, cap);
    if (reply.size() < 4) return "the batch call gave no reply";
    std::size_t at = 4;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      if (at + 4 > reply.size()) return "the batch reply ends early";
      const std::uint32_t len = lx::load_be32(reinterpret_cast<const std::uint8_t*>(reply.data()) + at);
      if (at + 4 + len > reply.size()) return "a batch entry runs past the reply";
      const std::string packet = reply.substr(at + 4, len);
      at += 4 + len;
      const std::string why = check_one(facts[i], i, force_full[i], packet);
      if (!why.empty()) return "fact " + std::to_string(i) + ": " + why;
    }
    return at == reply.size() ? "" : "bytes after the last batch entry";
  }

 private:
  static std::uint32_t aid(std::size_t i) { return 1 + static_cast<std::uint32_t>(i % 3); }

  std::string check_one(const RtFact& f, std::size_t i, bool force_full,
                        const std::string& batch_packet) {
    const std::string rec = rt_record(f);
    std::string compact;
    if (!lx::compress_fact(compressor_, reinterpret_cast<const std::uint8_t*>(rec.data()),
                           rec.size(), compact)) {
      return batch_packet.empty() ? "" : "a refused fact got a packet from the batch call";
    }
    if (batch_packet.empty()) return "the batch call gave no packet for " + compact;
    std::string why = compare(f, receive(ctx_ + 1, batch_packet, compact));
    if (!why.empty()) return "through batch: " + why + "\n  compact text " + compact;
    // The run call, with the source as the reading's prefix and as src_aid.
    for (const bool prefixed : {true, false}) {
      const std::uint64_t sender = ctx_ + (prefixed ? 2 : 4);
      std::string run = "{\"ctx_id\":" + std::to_string(sender) + ",\"raw_input\":" +
                        json_string(prefixed ? std::to_string(aid(i)) + ";" + compact : compact);
      if (!prefixed) run += ",\"src_aid\":" + std::to_string(aid(i));
      if (force_full) run += ",\"strategy\":\"full\"";
      run += "}";
      const std::string packet = call_export(lx_fusion_run_json_v1, run, compact.size() + 64);
      if (packet.empty() || packet.front() == '{') return "the run call refused " + compact;
      why = compare(f, receive(sender + 1, packet, compact));
      if (!why.empty()) {
        return std::string(prefixed ? "through run: " : "through run with src_aid: ") + why +
               "\n  compact text " + compact;
      }
    }
    return "";
  }

  static std::string receive(std::uint64_t ctx, std::string_view packet, std::string_view compact) {
    std::string b64;
    lx::b64_encode(packet, b64);
    const std::string req =
        "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 + "\"}";
    return call_export(lx_fusion_decompress_json_v1, req, 8 * compact.size() + 4096);
  }

  std::string written(void (*write)(std::string&, const lx::FactCompressor&, std::string_view),
                      std::string_view s) const {
    std::string out;
    write(out, compressor_, s);
    return out;
  }
  std::string state_code(std::string_view s) const {
    std::string out;
    lx::fact_detail::append_code(out, compressor_.state_codes, s);
    return out;
  }

  // Where the reply differs from what the fact must come back as.
  std::string compare(const RtFact& f, const std::string& reply) const {
    simdjson::dom::parser parser;
    simdjson::dom::object obj;
    if (parser.parse(reply).get_object().get(obj) != simdjson::SUCCESS) {
      return "the reply is no object: " + reply;
    }
    if (obj["error"].error() == simdjson::SUCCESS) return "the receiver failed: " + reply;
    std::size_t expected = 4 + 4 * f.sensors.size() + (f.geohash ? 1 : 0) + (f.url ? 1 : 0) +
                           (f.msg ? 1 : 0);
    std::size_t members = 0;
    for (const auto field : obj) {
      (void)field;
      ++members;
    }
    if (members != expected) return "members: " + reply;
    const auto text_is = [&obj](const std::string& key, std::string_view want) {
      std::string_view got;
      return obj[key].get_string().get(got) == simdjson::SUCCESS && got == want;
    };
    std::uint64_t t_raw = 0;
    if (!text_is("id", f.id) || !text_is("s", state_code(f.state)) ||
        obj["t_raw"].get_uint64().get(t_raw) != simdjson::SUCCESS ||
        t_raw != rt_expected_ms(f.timestamp)) {
      return "header: " + reply;
    }
    for (std::size_t n = 1; n <= f.sensors.size(); ++n) {
      const RtSensor& s = f.sensors[n - 1];
      const std::string k = "s" + std::to_string(n);
      double v = 0;
      if (!text_is(k + "_id", s.id) || !text_is(k + "_s", state_code(s.state)) ||
          !text_is(k + "_u", written(lx::fact_detail::append_unit, s.unit)) ||
          obj[k + "_v"].get_double().get(v) != simdjson::SUCCESS || !value_ok(s.value, v)) {
        return "sensor " + std::to_string(n) + ": " + reply;
      }
    }
    std::string_view url;
    if ((f.geohash && !text_is("geohash", *f.geohash)) || (f.msg && !text_is("msg", *f.msg)) ||
        (f.url && (obj["url"].get_string().get(url) != simdjson::SUCCESS || url != *f.url))) {
      return "optional texts: " + reply;
    }
    return "";
  }

  static bool value_ok(double value, double got) {
    const double y = value * 10000.0;
    if (!std::isfinite(y) || y <= -9223372036854775808.0) return got == 0.0;
    if (y >= 9223372036854775807.0) return got == 9223372036854775807.0 / 10000.0;
    return std::fabs(got - value) <= 0.5e-4 * (1 + 1e-9) + std::fabs(value) * 0x1p-50;
  }

  std::uint64_t ctx_;
  std::uint64_t handle_;
  const lx::FactCompressor& compressor_;
};

}  // namespace lx_test

#endif
