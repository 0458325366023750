/*
 * Reads facts and codes files from JSON into structs and writes them in the binary forms the
 * library takes. parse_fact and fact_record take one line to a record; load_codes and codes_blob
 * take a file to the blob from which Compressor makes its handle. Compressor keeps that blob so
 * that why_refused can run the library's compressor again on the same bytes and learn which field
 * it objected to. A bad fact is reported through an error text, while bad codes throw UsageError.
 */
#include "tools/library/facts.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "fact/fact.h"
#include "lumbravexion_tessel.h"
#include "tools/cli/args.h"
#include "tools/cli/report.h"
#include "tools/encoding/bytes.h"

namespace tessel {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Collects an object's members by name, rejecting unknown and repeated ones.
bool members(object obj, const std::set<std::string_view>& allowed,
             std::map<std::string_view, element>& out, std::string& error) {
  // The collected names and values point into the parser's document, so the map is of use until
  // the next parse with that parser.
  for (const auto field : obj) {
    if (!allowed.contains(field.key)) {
      error = "unknown member \"" + std::string(field.key) + "\"";
      return false;
    }
    if (!out.emplace(field.key, field.value).second) {
      error = "member \"" + std::string(field.key) + "\" appears twice";
      return false;
    }
  }
  return true;
}

bool get_text(const std::map<std::string_view, element>& m, std::string_view name, std::string& out,
              std::string& error) {
  const auto it = m.find(name);
  if (it == m.end()) {
    error = "missing member \"" + std::string(name) + "\"";
    return false;
  }
  std::string_view s;
  if (it->second.get_string().get(s) != simdjson::SUCCESS) {
    error = "member \"" + std::string(name) + "\" must be a string";
    return false;
  }
  out.assign(s);
  return true;
}

bool get_number(const std::map<std::string_view, element>& m, std::string_view name, double& out,
                std::string& error) {
  const auto it = m.find(name);
  if (it == m.end()) {
    error = "missing member \"" + std::string(name) + "\"";
    return false;
  }
  if (it->second.get_double().get(out) != simdjson::SUCCESS) {
    error = "member \"" + std::string(name) + "\" must be a number";
    return false;
  }
  return true;
}

bool get_optional_text(const std::map<std::string_view, element>& m, std::string_view name,
                       std::optional<std::string>& out, std::string& error) {
  const auto it = m.find(name);
  // Absent and null both leave out untouched, whereas an empty string is stored as a value.
  if (it == m.end() || it->second.is_null()) return true;
  std::string s;
  if (!get_text(m, name, s, error)) {
    error = "member \"" + std::string(name) + "\" must be a string or null";
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace

std::optional<Fact> parse_fact(simdjson::dom::parser& parser, std::string_view line,
                               std::string& error) {
  element doc;
  if (const auto e = parser.parse(line.data(), line.size(), true).get(doc);
      e != simdjson::SUCCESS) {
    // The parser refuses a number beyond binary64 as it refuses a malformed
    // one: name the likelier of the two first.
    if (e == simdjson::NUMBER_ERROR) {
      error = "a number is out of range (beyond binary64) or malformed";
    } else {
      error = std::string("not JSON: ") + simdjson::error_message(e);
    }
    return std::nullopt;
  }
  object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) {
    error = "a fact must be a JSON object";
    return std::nullopt;
  }
  std::map<std::string_view, element> m;
  if (!members(obj, {"aid", "id", "state", "timestamp", "sensors", "geohash", "url", "msg"}, m,
               error)) {
    return std::nullopt;
  }
  Fact fact;
  if (const auto it = m.find("aid"); it != m.end()) {
    // Read as 64 bits before the range test, so 4294967296 is refused instead of wrapping to 0 in
    // the cast below; a negative or fractional number already fails get_uint64.
    std::uint64_t aid = 0;
    if (it->second.get_uint64().get(aid) != simdjson::SUCCESS || aid > 0xFFFFFFFFu) {
      error = "member \"aid\" must be an integer from 0 to 4294967295";
      return std::nullopt;
    }
    fact.aid = static_cast<std::uint32_t>(aid);
  }
  // The || chain stops at the first failure, so error describes the first bad member in this
  // order, not in the order of the line.
  if (!get_text(m, "id", fact.id, error) || !get_text(m, "state", fact.state, error) ||
      !get_number(m, "timestamp", fact.timestamp, error) ||
      !get_optional_text(m, "geohash", fact.geohash, error) ||
      !get_optional_text(m, "url", fact.url, error) ||
      !get_optional_text(m, "msg", fact.msg, error)) {
    return std::nullopt;
  }
  simdjson::dom::array sensors;
  const auto it = m.find("sensors");
  if (it == m.end() || it->second.get_array().get(sensors) != simdjson::SUCCESS) {
    error = it == m.end() ? "missing member \"sensors\"" : "member \"sensors\" must be an array";
    return std::nullopt;
  }
  std::size_t index = 0;
  for (const element s : sensors) {
    ++index;
    const std::string where = "sensor " + std::to_string(index) + ": ";
    object sobj;
    if (s.get_object().get(sobj) != simdjson::SUCCESS) {
      error = where + "must be a JSON object";
      return std::nullopt;
    }
    std::map<std::string_view, element> sm;
    Sensor sensor;
    if (!members(sobj, {"id", "state", "value", "unit"}, sm, error) ||
        !get_text(sm, "id", sensor.id, error) || !get_text(sm, "state", sensor.state, error) ||
        !get_number(sm, "value", sensor.value, error) ||
        !get_text(sm, "unit", sensor.unit, error)) {
      error = where + error;
      return std::nullopt;
    }
    fact.sensors.push_back(std::move(sensor));
  }
  return fact;
}

// aid is not part of the record, so two facts that differ just in aid give the same bytes. The
// library reads these fields by position, so their order cannot change on this side alone.
std::string fact_record(const Fact& fact) {
  std::string r;
  put_text(r, fact.id);
  put_text(r, fact.state);
  put_f64(r, fact.timestamp);
  put_u32(r, static_cast<std::uint32_t>(fact.sensors.size()));
  for (const auto& s : fact.sensors) {
    put_text(r, s.id);
    put_text(r, s.state);
    put_f64(r, s.value);
    put_text(r, s.unit);
  }
  put_opt_text(r, fact.geohash);
  put_opt_text(r, fact.url);
  put_opt_text(r, fact.msg);
  return r;
}

Codes load_codes(const std::string& path) {
  // A directory can open as a stream and fail later at the read, so it is ruled out first with the
  // system's own wording.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw UsageError("codes file " + path + ": cannot open: " + std::strerror(EISDIR));
  }
  // A failed open need not set errno; clearing it keeps an older error out of the message, and 0
  // selects "cannot read".
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw UsageError("codes file " + path +
                     ": cannot open: " + (errno != 0 ? last_error() : std::string("cannot read")));
  }
  std::string text;
  // These iterators read the buffer directly and do not set badbit themselves, so an exception
  // from it is turned into the stream state tested below.
  try {
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    in.setstate(std::ios::badbit);
  }
  if (in.bad()) throw UsageError("codes file " + path + ": read error");
  const auto fail = [&](const std::string& why) {
    return UsageError("codes file " + path + ": " + why);
  };

  simdjson::dom::parser parser;
  element doc;
  if (const auto e = parser.parse(text).get(doc); e != simdjson::SUCCESS) {
    throw fail(std::string("not JSON: ") + simdjson::error_message(e));
  }
  object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) throw fail("must be a JSON object");
  std::map<std::string_view, element> m;
  std::string error;
  if (!members(obj, {"precision", "ts_seconds_to_ms", "units", "states"}, m, error)) {
    throw fail(error);
  }
  Codes codes;
  // Each member of the file may be left out and then keeps the default in Codes, precision 4 for
  // this one.
  if (const auto it = m.find("precision"); it != m.end()) {
    std::uint64_t p = 0;
    if (it->second.get_uint64().get(p) != simdjson::SUCCESS || p > 18) {
      throw fail("\"precision\" must be an integer from 0 to 18");
    }
    codes.precision = static_cast<std::uint32_t>(p);
  }
  if (const auto it = m.find("ts_seconds_to_ms"); it != m.end()) {
    if (it->second.get_bool().get(codes.ts_seconds_to_ms) != simdjson::SUCCESS) {
      throw fail("\"ts_seconds_to_ms\" must be true or false");
    }
  }
  // One loop fills both lists through pointers. Entries keep the file's order, and an empty object
  // gives an empty list, the same as leaving the member out.
  for (const auto& [name, list] :
       {std::pair{"units", &codes.units}, std::pair{"states", &codes.states}}) {
    const auto it = m.find(name);
    if (it == m.end()) continue;
    object map;
    if (it->second.get_object().get(map) != simdjson::SUCCESS) {
      throw fail("\"" + std::string(name) + "\" must be an object of strings");
    }
    for (const auto field : map) {
      std::string_view code;
      if (field.value.get_string().get(code) != simdjson::SUCCESS) {
        throw fail("\"" + std::string(name) + "\": the code of \"" + std::string(field.key) +
                   "\" must be a string");
      }
      list->emplace_back(std::string(field.key), std::string(code));
    }
  }
  return codes;
}

// Units come before states, each list led by its length. Two units and no states give the
// precision, the flag, 2, two name and code pairs, then 0.
std::string codes_blob(const Codes& codes) {
  std::string b;
  put_u32(b, codes.precision);
  put_u8(b, codes.ts_seconds_to_ms ? 1 : 0);
  for (const auto* list : {&codes.units, &codes.states}) {
    put_u32(b, static_cast<std::uint32_t>(list->size()));
    for (const auto& [name, code] : *list) {
      put_text(b, name);
      put_text(b, code);
    }
  }
  return b;
}

void check_precision(const Codes& codes, const std::string& path) {
  if (codes.precision == 4) return;
  const std::string why = "codes file " + path + ": precision " + std::to_string(codes.precision) +
                          ": receivers read values with 4 decimal places, so every value "
                          "comes back scaled by 10^" +
                          std::to_string(4 - static_cast<int>(codes.precision));
  if (session().strict) throw UsageError(why);
  reporter().warning(why);
}

std::string fmt_number(double v) {
  char buf[32];
  // The shortest exact form of a double takes at most 24 characters, as in
  // -1.7976931348623157e+308, so the buffer suffices and r.ec is not looked at. to_chars writes no
  // terminator; the text ends at r.ptr.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// The bound is 2^48, itself excluded. NaN fails both comparisons and gives false.
bool timestamp_travels(double timestamp) { return timestamp >= 0 && timestamp < 281474976710656.0; }

// A constructor that throws runs no destructor, and with handle 0 there is nothing to free.
Compressor::Compressor(const Codes& codes) : blob_(codes_blob(codes)) {
  handle_ = lx_compressor_create_v1(bytes_of(blob_), blob_.size());
  if (handle_ != 0) return;
  // The library says no more than 0; its reader of the blob says which
  // code receivers could not read back.
  for (const auto& [list, field] : {std::pair{&codes.units, lx::FactField::unit},
                                    std::pair{&codes.states, lx::FactField::device_state}}) {
    for (const auto& [name, code] : *list) {
      const std::string_view why = lx::fact_text_problem(field, code);
      if (!why.empty()) {
        throw UsageError(std::string(list == &codes.units ? "unit" : "state") + " code " +
                         printable(code) + " (of " + printable(name) + ") " + std::string(why) +
                         ": receivers would not read it back");
      }
    }
  }
  throw UsageError("the library rejected the codes (lx_compressor_create_v1 gave 0)");
}

std::string Compressor::why_refused(const Fact& fact, std::string_view record) const {
  const auto c = lx::read_compressor_blob(bytes_of(blob_), blob_.size());
  std::string text;
  lx::FactRefusal refusal;
  // This second run is made for its refusal details. If the blob does not read, the run succeeds
  // after all, or the record as a whole is refused, there is no field to name.
  if (!c || lx::compress_fact(*c, bytes_of(record), record.size(), text, &refusal) ||
      refusal.field == lx::FactField::record) {
    return "the compressor rejected the fact";
  }
  using F = lx::FactField;
  // Sensors are numbered from 1, with 0 for a field of the fact itself. fact must be the one
  // record was made from, or the index may lie beyond its sensors; the sensor cases below count on
  // a number above 0.
  const Sensor* sensor = refusal.sensor > 0 ? &fact.sensors[refusal.sensor - 1] : nullptr;
  std::string given;
  switch (refusal.field) {
    case F::id:
      given = fact.id;
      break;
    case F::device_state:
      given = fact.state;
      break;
    case F::sensor_id:
      given = sensor->id;
      break;
    case F::sensor_state:
      given = sensor->state;
      break;
    case F::unit:
      given = sensor->unit;
      break;
    case F::geohash:
      given = fact.geohash.value_or("");
      break;
    case F::url:
      given = fact.url.value_or("");
      break;
    case F::record:
      break;
  }
  const bool coded = refusal.field == F::device_state || refusal.field == F::sensor_state ||
                     refusal.field == F::unit;
  return "refused: " +
         (sensor ? "sensor " + std::to_string(refusal.sensor) + ": " : std::string()) +
         std::string(lx::fact_field_name(refusal.field)) + " " + printable_short(given) +
         (coded ? " as written " : " ") + std::string(refusal.why) +
         "; receivers would read the fact back differently";
}

Compressor::~Compressor() { lx_compressor_free_v1(handle_); }

std::optional<std::string> Compressor::compress(std::string_view record) {
  // out_ stays allocated between calls, so later records reuse it; calls on one Compressor must
  // not overlap.
  if (out_.size() < 4096) out_.resize(4096);
  std::int32_t n = lx_compress_fact_v1(handle_, bytes_of(record), record.size(),
                                       reinterpret_cast<std::uint8_t*>(out_.data()), out_.size());
  // A negative result is the size needed, negated: -5000 makes the buffer 5000 bytes and the same
  // record is compressed again.
  if (n < 0) {
    out_.resize(static_cast<std::size_t>(-n));
    n = lx_compress_fact_v1(handle_, bytes_of(record), record.size(),
                            reinterpret_cast<std::uint8_t*>(out_.data()), out_.size());
  }
  // Zero is a refusal, for which why_refused looks up the reason; a second negative result ends
  // here too.
  if (n <= 0) return std::nullopt;
  return out_.substr(0, static_cast<std::size_t>(n));
}

std::uint32_t AidAssigner::aid(const Fact& fact) {
  // Returns before the map is touched, so a fact with its own aid takes up no number.
  if (fact.aid) return *fact.aid;
  // The size is read before the insertion, so devices a, b, a give 1, 2, 1: for the repeated id
  // emplace inserts nothing and the stored number is returned.
  const auto [it, inserted] =
      by_device_.emplace(fact.id, static_cast<std::uint32_t>(by_device_.size() + 1));
  return it->second;
}

}  // namespace tessel
