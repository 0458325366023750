/*
 * Turns compact fact text into the members a receiver should answer, then compares a JSON reply
 * with them. decode_compact starts from the library's own reader and overwrites with Unreadable
 * the members that cannot come back as written. compare_reply walks the reply once, noting which
 * expected names it met, then walks the expected members to find the missing ones. The alternative
 * held by the expected value decides how the reply's member is read, so a difference in type
 * counts as a difference.
 */
#include "tools/library/expected_reply.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <vector>

#include "fact/fact.h"
#include "tools/encoding/bytes.h"
#include "tools/library/facts.h"

namespace tessel {
namespace {

constexpr std::string_view HTTPS = "https://";

std::string show(const ReplyValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return printable(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* x = std::get_if<Unreadable>(&v)) return x->why;
  return fmt_number(std::get<double>(v));
}

bool is_unit_key(std::string_view key) { return key.starts_with('s') && key.ends_with("_u"); }
bool is_value_key(std::string_view key) { return key.starts_with('s') && key.ends_with("_v"); }

// The value text of each sensor item, in the order the library numbers the
// sensors: after the first non-empty item (the header), each item that is
// no URL ('#') or geohash ('&') and has a ':' after a '>', all before the
// first '@'.
std::vector<std::string_view> sensor_value_texts(std::string_view text) {
  std::vector<std::string_view> values;
  const std::string_view main = text.substr(0, text.find('@'));
  bool header = true;
  for (std::size_t start = 0;;) {
    const std::size_t bar = main.find('|', start);
    const std::string_view item =
        main.substr(start, bar == std::string_view::npos ? bar : bar - start);
    const bool sensor = !item.empty() && !header && item.front() != '#' && item.front() != '&';
    // Updated after the sensor test so that the first non-empty item, the header, is not counted
    // as a sensor itself; leading empty items keep the flag set.
    header = header && item.empty();
    if (sensor) {
      // The first '>' and the last ':' are what count: "a>b:c:7" yields "7", while "a:b>c" has its
      // colon before the '>' and takes no sensor number.
      const std::size_t gt = item.find('>'), colon = item.rfind(':');
      if (gt != std::string_view::npos && colon != std::string_view::npos && colon > gt) {
        values.push_back(item.substr(colon + 1));
      }
    }
    if (bar == std::string_view::npos) return values;
    start = bar + 1;
  }
}

// The library reads a value it cannot read as 0; a written 0 is "0", "-00"
// and the like.
bool written_zero(std::string_view text) {
  // A lone "-" is left empty here and does not count as a written zero.
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of('0') == std::string_view::npos;
}

ReplyValue reply_value(const lx::JsonValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return *u;
  return std::get<double>(v);
}

}  // namespace

ReplyObject decode_compact(std::string_view text) {
  const lx::JsonObject decoded = lx::decode_compact_fact(text);
  ReplyObject obj;
  for (const auto& [key, value] : decoded) obj[key] = reply_value(value);
  for (const auto& [sensor, value] : unreadable_values(text)) {
    obj["s" + std::to_string(sensor) + "_v"] =
        Unreadable{printable(value) + " (not a base-62 number)"};
  }
  // The url must hold a string of at least the prefix's 8 characters, or std::get or substr
  // throws. A "://" left after the cut shows that the text brought a scheme of its own.
  if (const auto it = obj.find("url"); it != obj.end()) {
    const std::string written = std::get<std::string>(it->second).substr(HTTPS.size());
    if (written.find("://") != std::string::npos) {
      it->second = Unreadable{printable(written) + " (receivers put https:// before it)"};
    }
  }
  return obj;
}

std::vector<UnreadableValue> unreadable_values(std::string_view text) {
  std::vector<UnreadableValue> found;
  const auto values = sensor_value_texts(text);
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Zero units alone is ambiguous: "000" gives 0 by right, and unreadable text gives 0 as a
    // fallback. The entries hold views into the caller's text, which must outlive them.
    if (lx::sensor_units(values[i]) == 0 && !written_zero(values[i])) {
      found.push_back({i + 1, values[i]});
    }
  }
  return found;
}

std::string difference_kind(std::string_view key) {
  if (key == "id") return "device id";
  if (key == "s") return "device state";
  if (key == "t_raw") return "timestamp";
  if (key == "url" || key == "msg" || key == "geohash") return std::string(key);
  if (key.starts_with('s') && key.ends_with("_v")) return "value";
  if (key.starts_with('s') && key.ends_with("_u")) return "unit";
  if (key.starts_with('s') && key.ends_with("_s")) return "state";
  if (key.starts_with('s') && key.ends_with("_id")) return "sensor id";
  // Also reached for the empty key that compare_reply gives when the reply is no object.
  return "members";
}

std::vector<Difference> compare_reply(const ReplyObject& expected, std::string_view reply_json,
                                      const CompareOptions& options) {
  std::vector<Difference> diffs;
  // Static so that its buffers are reused; a later call overwrites the document of the one before,
  // so the differences carry their own copies of the text.
  static simdjson::dom::parser parser;
  simdjson::dom::object reply;
  if (parser.parse(reply_json.data(), reply_json.size(), true).get_object().get(reply) !=
      simdjson::SUCCESS) {
    return {{"", "the reply is not a JSON object"}};
  }
  // The members of the reply that were expected: a lookup by name in the
  // reply object scans it, so the missing ones are found from these, which
  // keeps the check linear in the number of members.
  std::set<std::string, std::less<>> found;
  for (const auto field : reply) {
    const std::string key(field.key);
    if (key == "__packet_meta__" || (options.ignore_units && is_unit_key(key))) continue;
    const auto it = expected.find(key);
    if (it == expected.end()) {
      diffs.push_back({key, "unexpected member \"" + key + "\""});
      continue;
    }
    found.insert(key);
    bool same = false;
    ReplyValue got;
    if (std::holds_alternative<std::string>(it->second)) {
      std::string_view s;
      same = field.value.get_string().get(s) == simdjson::SUCCESS &&
             s == std::get<std::string>(it->second);
      got = std::string(s);
    } else if (std::holds_alternative<std::uint64_t>(it->second)) {
      std::uint64_t u = 0;
      same = field.value.get_uint64().get(u) == simdjson::SUCCESS &&
             u == std::get<std::uint64_t>(it->second);
      got = u;
    } else if (std::holds_alternative<Unreadable>(it->second)) {
      // same stays false here, so the member is reported whatever the reply holds; the reads just
      // supply the text for the message.
      std::string_view text;
      double d = 0;
      if (field.value.get_string().get(text) == simdjson::SUCCESS) {
        got = std::string(text);
      } else if (field.value.get_double().get(d) == simdjson::SUCCESS) {
        got = d;
      }
    } else {
      double d = 0;
      const double want = std::get<double>(it->second);
      // With an expected 21.5, absolute 0.05 and relative 0.01 the tolerance is 0.05 + 0.215 =
      // 0.265, so 21.7 passes and 21.8 does not. Other numbers, such as a timestamp, must match
      // exactly.
      const double tolerance = is_value_key(key) ? options.absolute_tolerance +
                                                       options.relative_tolerance * std::fabs(want)
                                                 : 0.0;
      same =
          field.value.get_double().get(d) == simdjson::SUCCESS && std::fabs(d - want) <= tolerance;
      got = d;
    }
    if (!same) diffs.push_back({key, key + " is " + show(got) + ", expected " + show(it->second)});
  }
  for (const auto& [key, value] : expected) {
    // Ignored units were not added to found, so without this test they would be reported as
    // missing.
    if (options.ignore_units && is_unit_key(key)) continue;
    if (!found.contains(key)) {
      diffs.push_back({key, "member \"" + key + "\" is missing (expected " + show(value) + ")"});
    }
  }
  return diffs;
}

}  // namespace tessel
