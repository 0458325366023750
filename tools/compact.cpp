/*
 * Turns a compact packet text into the members a JSON reply should hold for it, and compares a
 * reply with them. decode_compact fills a ReplyObject, with an Unreadable where a value cannot be
 * given; compare_reply walks the reply against it, then it against the reply. The sensor keys
 * built in decoding, such as "s1_v", are recognised by prefix and suffix in compare_reply and
 * difference_kind, so these patterns must change together.
 */
#include "compact.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include "codec.h"

namespace tessel {
namespace {

// The parts are views into the caller's text, which must outlive them. Empty parts are kept:
// "a||b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Base 62 over "0-9a-zA-Z" with an optional '-', divided by 10000.
ReplyValue base62_value(std::string_view text) {
  const Unreadable unreadable{printable(text) + " (not a base-62 number)"};
  bool negative = false;
  if (text.starts_with('-')) {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.empty()) return unreadable;
  std::int64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 36;
    } else {
      return unreadable;
    }
    // Tested before multiplying, because signed overflow is undefined; when this passes, v * 62 +
    // d is at most the maximum.
    if (v > (std::numeric_limits<std::int64_t>::max() - d) / 62) return unreadable;
    v = v * 62 + d;
  }
  // "1C" is 1 * 62 + 38 = 100 and yields 0.01; "-1C" yields -0.01.
  return static_cast<double>(negative ? -v : v) / 10000.0;
}

std::optional<std::string> utf8_base64url(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::string show(const ReplyValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return printable(*s);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* x = std::get_if<Unreadable>(&v)) return x->why;
  char buf[32];
  // 17 significant digits tell any two different doubles apart, so even a tiny difference shows in
  // the message.
  std::snprintf(buf, sizeof buf, "%.17g", std::get<double>(v));
  return buf;
}

bool is_unit_key(std::string_view key) { return key.starts_with('s') && key.ends_with("_u"); }
bool is_value_key(std::string_view key) { return key.starts_with('s') && key.ends_with("_v"); }

}  // namespace

ReplyObject decode_compact(std::string_view text) {
  ReplyObject obj;
  const std::size_t at = text.find('@');
  const std::string_view main = text.substr(0, at);
  std::optional<std::string_view> message;
  if (at != std::string_view::npos) {
    const std::string_view rest = text.substr(at + 1);
    message = rest.substr(0, rest.find('@'));
  }
  std::vector<std::string_view> items;
  for (const auto item : split(main, '|')) {
    if (!item.empty()) items.push_back(item);
  }
  // Without items the object stays empty, even if a message followed the '@'.
  if (items.empty()) return obj;

  const auto header = split(items[0], '.');
  if (header.size() >= 2) {
    obj["id"] = std::string(header[0]);
    obj["s"] = std::string(header[1]);
  }
  if (header.size() >= 3) {
    if (const auto ts = base64url_decode(header[2]); ts && ts->size() == 6) {
      std::uint64_t raw = 0;
      // Big-endian: the bytes 0 0 0 0 1 2 give 258. The cast keeps a byte of 0x80 or more from
      // being sign-extended over the higher bits.
      for (char c : *ts) raw = (raw << 8) | static_cast<unsigned char>(c);
      obj["t_raw"] = raw;
    }
  }
  int n = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    const std::string_view item = items[i];
    if (item.starts_with('#')) {
      if (const auto url = utf8_base64url(item.substr(1))) {
        if (url->find("://") == std::string::npos) {
          obj["url"] = "https://" + *url;
        } else {
          // compare_reply matches an Unreadable with nothing, so such an address is reported
          // whatever the reply holds.
          obj["url"] = Unreadable{printable(*url) + " (receivers put https:// before it)"};
        }
      }
      continue;
    }
    if (item.starts_with('&')) {
      obj["geohash"] = std::string(item.substr(1));
      continue;
    }
    const std::size_t gt = item.find('>');
    if (gt == std::string_view::npos) continue;
    const std::string_view rest = item.substr(gt + 1);
    // The last ':' starts the value and the first '.' ends the state, so a unit may contain both
    // characters. "t>ok.C:1C" gives s1_id "t", s1_s "ok", s1_u "C" and s1_v 0.01.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view head = rest.substr(0, colon);
    const std::size_t dot = head.find('.');
    // Counted only here, so links, geohashes and items without '>' or ':' take no sensor number.
    const std::string prefix = "s" + std::to_string(++n);
    obj[prefix + "_id"] = std::string(item.substr(0, gt));
    obj[prefix + "_s"] = std::string(head.substr(0, dot));
    obj[prefix + "_u"] = dot == std::string_view::npos ? "" : std::string(head.substr(dot + 1));
    obj[prefix + "_v"] = base62_value(rest.substr(colon + 1));
  }
  if (message) {
    if (const auto msg = utf8_base64url(*message)) obj["msg"] = *msg;
  }
  return obj;
}

// Sensors share labels: s1_v and s2_v both give "value". A key that fits no pattern, such as the
// empty one compare_reply uses for a reply that is no object, gives "members".
std::string difference_kind(std::string_view key) {
  if (key == "id") return "device id";
  if (key == "s") return "device state";
  if (key == "t_raw") return "timestamp";
  if (key == "url" || key == "msg" || key == "geohash") return std::string(key);
  if (key.starts_with('s') && key.ends_with("_v")) return "value";
  if (key.starts_with('s') && key.ends_with("_u")) return "unit";
  if (key.starts_with('s') && key.ends_with("_s")) return "state";
  if (key.starts_with('s') && key.ends_with("_id")) return "sensor id";
  return "members";
}

std::vector<Difference> compare_reply(const ReplyObject& expected, std::string_view reply_json,
                                      const CompareOptions& options) {
  std::vector<Difference> diffs;
  // Kept between calls to reuse its buffers. The parsed reply points into it and lasts until the
  // next parse, so calls must not overlap.
  static simdjson::dom::parser parser;
  simdjson::dom::object reply;
  if (parser.parse(reply_json.data(), reply_json.size(), true).get_object().get(reply) !=
      simdjson::SUCCESS) {
    return {{"", "the reply is not a JSON object"}};
  }
  for (const auto field : reply) {
    const std::string key(field.key);
    if (key == "__packet_meta__" || (options.ignore_units && is_unit_key(key))) continue;
    const auto it = expected.find(key);
    if (it == expected.end()) {
      diffs.push_back({key, "unexpected member \"" + key + "\""});
      continue;
    }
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
      // Here same stays false; the reply's value is read only to be shown in the message.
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
      // With an absolute tolerance of 0.01 and a relative one of 0.001, an expected 200 may be off
      // by 0.21. Numbers under other keys must be equal.
      const double tolerance = is_value_key(key) ? options.absolute_tolerance +
                                                       options.relative_tolerance * std::fabs(want)
                                                 : 0.0;
      same =
          field.value.get_double().get(d) == simdjson::SUCCESS && std::fabs(d - want) <= tolerance;
      got = d;
    }
    if (!same) diffs.push_back({key, key + " is " + show(got) + ", expected " + show(it->second)});
  }
  // The first pass sees only members the reply has; this one finds the expected ones it lacks.
  for (const auto& [key, value] : expected) {
    if (options.ignore_units && is_unit_key(key)) continue;
    simdjson::dom::element ignored;
    if (reply[key].get(ignored) != simdjson::SUCCESS) {
      diffs.push_back({key, "member \"" + key + "\" is missing (expected " + show(value) + ")"});
    }
  }
  return diffs;
}

}  // namespace tessel
