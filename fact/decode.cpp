// Compact text back into an object: header, sensors, geohash, URL, message.
// The reader keeps nothing between calls; fact/render.cpp writes the same
// objects as JSON text with per-thread memory of earlier texts.
#include <cstring>
#include <optional>
#include <vector>

#include "abi/text.h"
#include "fact/fact.h"
#include "fact/fact_internal.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace lx {
namespace fact_detail {
namespace {

double sensor_value(std::string_view text) {
  return static_cast<double>(sensor_units(text)) / VALUE_DIVISOR;
}

// Appends the text of unpadded base64url that decodes to valid UTF-8; false,
// with `out` as it was, for anything else.
bool append_decoded_text(std::string_view b64, std::string& out) {
  const std::size_t start = out.size();
  if (b64url_decode(b64, out) && valid_utf8(std::string_view(out).substr(start))) return true;
  out.resize(start);
  return false;
}

template <class Fn>
void for_each_piece(std::string_view text, char sep, Fn fn) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    fn(text.substr(start, at == std::string_view::npos ? text.npos : at - start));
    if (at == std::string_view::npos) return;
    start = at + 1;
  }
}

// The first three '.'-separated parts of a header item; returns how many
// parts there are in all.
std::size_t header_parts(std::string_view item, std::string_view (&parts)[3]) {
  std::size_t n = 0;
  for_each_piece(item, '.', [&](std::string_view p) {
    if (n < 3) parts[n] = p;
    ++n;
  });
  return n;
}

}  // namespace


// One pass over the header alone: the header is short, the text may not be.
std::optional<std::string_view> timestamp_part(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == '|') ++i;
  std::size_t dots = 0, start = 0;
  for (; i < text.size() && text[i] != '|' && text[i] != '@'; ++i) {
    if (text[i] != '.') continue;
    if (++dots == 2) start = i + 1;
    if (dots == 3) return text.substr(start, i - start);
  }
  if (dots < 2) return std::nullopt;
  return text.substr(start, i - start);
}

std::optional<std::uint64_t> timestamp_raw(std::string_view part) {
  std::uint8_t bytes[TIMESTAMP_LEN];
  if (!decode_timestamp_token(part, bytes)) return std::nullopt;
  std::uint64_t raw = 0;
  for (const std::uint8_t b : bytes) raw = (raw << 8) | b;
  return raw;
}

void CompactFact::read_header(std::string_view item) {
  std::string_view parts[3];
  const std::size_t n = header_parts(item, parts);
  if (n < 2) return;
  header = true;
  id = parts[0];
  state = parts[1];
  if (n >= 3) timestamp = parts[2];
}

// A URL that does not decode leaves an earlier one in place.
void CompactFact::read_url(std::string_view b64) {
  scratch.assign(fact_detail::HTTPS);
  if (!append_decoded_text(b64, scratch)) return;
  url.swap(scratch);
  has_url = true;
}

bool CompactFact::sensor_of(std::string_view item, Sensor& out) {
  const std::size_t gt = item.find('>');
  if (gt == std::string_view::npos) return false;
  const std::string_view rest = item.substr(gt + 1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view head = rest.substr(0, colon);
  const std::size_t dot = head.find('.');
  out = {item, item.substr(0, gt), head.substr(0, dot),
         dot == std::string_view::npos ? "" : head.substr(dot + 1), rest.substr(colon + 1)};
  return true;
}

void CompactFact::read_sensor(std::string_view item) {
  Sensor s;
  if (sensor_of(item, s)) sensors.push_back(s);
}

void CompactFact::read(std::string_view text) {
  header = false;
  timestamp.reset();
  geohash.reset();
  has_url = false;
  has_msg = false;
  sensors.clear();

  const std::size_t at = text.find('@');
  bool any_item = false;
  for_each_piece(text.substr(0, at), '|', [&](std::string_view item) {
    if (item.empty()) return;
    if (!any_item) {
      any_item = true;
      read_header(item);
    } else if (item.front() == '#') {
      read_url(item.substr(1));
    } else if (item.front() == '&') {
      geohash = item.substr(1);
    } else {
      read_sensor(item);
    }
  });
  // Without any item the message is ignored too.
  if (!any_item || at == std::string_view::npos) return;
  const std::string_view after = text.substr(at + 1);
  std::string_view message = after.substr(0, after.find('@'));
  // A reading rebuilt from its template ends every segment with a single
  // '|', the message too, where the text sent may have had none or several;
  // those bars are not part of the message.
  while (message.ends_with('|')) message.remove_suffix(1);
  msg.clear();
  has_msg = append_decoded_text(message, msg);
}

}  // namespace fact_detail

std::int64_t sensor_units(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  std::int64_t acc = 0;
  for (const unsigned char c : text) {
    const int d = b62_digit(c);
    if (d < 0 || acc > (INT64_MAX - d) / 62) return 0;
    acc = acc * 62 + d;
  }
  return negative ? -acc : acc;
}

JsonObject decode_compact_fact(std::string_view text) {
  using namespace fact_detail;
  CompactFact f;
  f.read(text);
  JsonObject obj;
  if (f.header) {
    obj["id"] = std::string(f.id);
    obj["s"] = std::string(f.state);
    if (const auto raw = f.timestamp ? timestamp_raw(*f.timestamp) : std::nullopt) {
      obj["t_raw"] = *raw;
    }
  }
  if (f.geohash) obj["geohash"] = std::string(*f.geohash);
  if (f.has_url) obj["url"] = f.url;
  if (f.has_msg) obj["msg"] = f.msg;
  for (std::size_t i = 0; i < f.sensors.size(); ++i) {
    const Sensor& s = f.sensors[i];
    const std::string key = "s" + std::to_string(i + 1);
    obj[key + "_id"] = std::string(s.id);
    obj[key + "_s"] = std::string(s.state);
    obj[key + "_u"] = std::string(s.unit);
    obj[key + "_v"] = sensor_value(s.value);
  }
  return obj;
}

}  // namespace lx
