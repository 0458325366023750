// Compact text back into an object: header, sensors, geohash, URL, message.
#include "abi/text.h"
#include "fact/fact.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace lx {
namespace {

constexpr double VALUE_DIVISOR = 10000.0;
constexpr std::string_view HTTPS = "https://";

// Base-62 value text to its number / 10000; 0.0 for anything unreadable.
double sensor_value(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return 0.0;
  std::int64_t acc = 0;
  for (const unsigned char c : text) {
    const int d = b62_digit(c);
    if (d < 0 || acc > (INT64_MAX - d) / 62) return 0.0;
    acc = acc * 62 + d;
  }
  return static_cast<double>(negative ? -acc : acc) / VALUE_DIVISOR;
}

// Unpadded base64url that decodes to valid UTF-8.
std::optional<std::string> decode_text(std::string_view b64) {
  std::string bytes;
  if (!b64url_decode(b64, bytes) || !valid_utf8(bytes)) return std::nullopt;
  return bytes;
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

void read_header(std::string_view item, JsonObject& obj) {
  std::string_view parts[3];
  std::size_t n = 0;
  for_each_piece(item, '.', [&](std::string_view p) {
    if (n < 3) parts[n] = p;
    ++n;
  });
  if (n < 2) return;
  obj["id"] = std::string(parts[0]);
  obj["s"] = std::string(parts[1]);
  std::string ts;
  if (n >= 3 && b64url_decode(parts[2], ts) && ts.size() == TIMESTAMP_LEN) {
    std::uint64_t raw = 0;
    for (const char c : ts) raw = (raw << 8) | static_cast<unsigned char>(c);
    obj["t_raw"] = raw;
  }
}

void read_sensor(std::string_view item, int& number, JsonObject& obj) {
  const std::size_t gt = item.find('>');
  if (gt == std::string_view::npos) return;
  const std::string_view rest = item.substr(gt + 1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view head = rest.substr(0, colon);
  const std::size_t dot = head.find('.');
  const std::string_view state = head.substr(0, dot);
  const std::string_view unit = dot == std::string_view::npos ? "" : head.substr(dot + 1);
  std::string key = "s";
  key.append(std::to_string(number++));
  const auto member = [&key](std::string_view suffix) { return std::string(key).append(suffix); };
  obj[member("_id")] = std::string(item.substr(0, gt));
  obj[member("_s")] = std::string(state);
  obj[member("_u")] = std::string(unit);
  obj[member("_v")] = sensor_value(rest.substr(colon + 1));
}

}  // namespace

JsonObject decode_compact_fact(std::string_view text) {
  JsonObject obj;
  const std::size_t at = text.find('@');
  const std::string_view main = text.substr(0, at);
  std::optional<std::string_view> message;
  if (at != std::string_view::npos) {
    const std::string_view after = text.substr(at + 1);
    message = after.substr(0, after.find('@'));
    // A reading rebuilt from its template ends every segment with '|', the
    // message too; that bar is not part of the message.
    if (message->ends_with('|')) message->remove_suffix(1);
  }

  bool header = true;
  int sensor = 1;
  for_each_piece(main, '|', [&](std::string_view item) {
    if (item.empty()) return;
    if (header) {
      header = false;
      read_header(item, obj);
    } else if (item.front() == '#') {
      if (auto url = decode_text(item.substr(1))) obj["url"] = std::string(HTTPS) + *url;
    } else if (item.front() == '&') {
      obj["geohash"] = std::string(item.substr(1));
    } else {
      read_sensor(item, sensor, obj);
    }
  });
  if (header) return obj;  // no item at all: the message is ignored too
  if (message) {
    if (auto msg = decode_text(*message)) obj["msg"] = std::move(*msg);
  }
  return obj;
}

}  // namespace lx
