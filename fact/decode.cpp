// Compact text back into an object: header, sensors, geohash, URL, message.
#include <cstring>
#include <optional>
#include <vector>

#include "abi/text.h"
#include "fact/fact.h"
#include "fact/fact_internal.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace lx {
namespace {

constexpr double VALUE_DIVISOR = 10000.0;
// Longer texts are rendered without the calling thread's reused buffers,
// so that no thread keeps the memory of one long text.
constexpr std::size_t MAX_REUSED_TEXT = 4096;
// A thread keeps the renderings of this many streams, and a renderer that
// holds more than this many bytes starts again empty when it is reused.
constexpr std::size_t RENDERER_SLOTS = 8;
constexpr std::size_t MAX_KEPT_RENDERER_BYTES = 32 * 1024;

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

// The header is the first non-empty item before the first '@'; its third
// '.'-separated part holds the timestamp, absent when it has fewer parts.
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

// A sensor item "id>state.unit:value": the views into it, and the item
// itself, which alone decides the sensor's members.
struct Sensor {
  std::string_view item, id, state, unit, value;
};

// What one compact text holds: views into the text and the decoded texts.
// Reading into the same object again reuses its memory.
struct CompactFact {
  bool header = false;  // "id" and "s", and "t_raw" when `timestamp` decodes
  std::string_view id, state;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> geohash;
  bool has_url = false;
  std::string url;  // "https://" and the decoded text
  bool has_msg = false;
  std::string msg;
  std::vector<Sensor> sensors;  // sensor n at index n - 1
  std::string scratch;

  void read(std::string_view text);

 private:
  void read_header(std::string_view item);
  void read_url(std::string_view b64);
  void read_sensor(std::string_view item);
};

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

void CompactFact::read_sensor(std::string_view item) {
  const std::size_t gt = item.find('>');
  if (gt == std::string_view::npos) return;
  const std::string_view rest = item.substr(gt + 1);
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view head = rest.substr(0, colon);
  const std::size_t dot = head.find('.');
  sensors.push_back({item, item.substr(0, gt), head.substr(0, dot),
                     dot == std::string_view::npos ? "" : head.substr(dot + 1),
                     rest.substr(colon + 1)});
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

// Calls fn(n) for the sensor numbers 1..count in the byte order of their
// member names: "s10_id" < "s1_id" as '0' < '_', so a number comes after
// every number that extends its digits.
template <class Fn>
void sensors_in_name_order(std::size_t number, std::size_t count, Fn& fn) {
  for (std::size_t d = 0; d < 10 && number * 10 + d <= count; ++d) {
    sensors_in_name_order(number * 10 + d, count, fn);
  }
  fn(number);
}

template <class Fn>
void sensors_in_name_order(std::size_t count, Fn fn) {
  for (std::size_t d = 1; d < 10 && d <= count; ++d) sensors_in_name_order(d, count, fn);
}

void append_member(std::string& out, std::string_view lead, std::string_view value) {
  out += lead;
  append_json_string(out, value);
}

// Writes units / 10000 as append_json_double does. Below 10^15 units a
// value has at most 15 significant digits, so its shortest round-trip form
// is its own decimal text, which is written without formatting the double.
void append_sensor_value(std::string& out, std::int64_t units) {
  constexpr std::int64_t DIGITS_EXACT = 1'000'000'000'000'000;
  if (units <= -DIGITS_EXACT || units >= DIGITS_EXACT) {
    append_json_double(out, static_cast<double>(units) / VALUE_DIVISOR);
    return;
  }
  if (units < 0) out.push_back('-');
  const auto magnitude = static_cast<std::uint64_t>(units < 0 ? -units : units);
  char digits[MAX_DECIMAL_LEN];
  out.append(digits, write_decimal(digits, magnitude / 10000));
  out.push_back('.');
  std::uint64_t fraction = magnitude % 10000;
  if (fraction == 0) {
    out.push_back('0');
    return;
  }
  char places[4];
  std::size_t kept = 4;
  for (std::size_t i = 4; i-- > 0; fraction /= 10) places[i] = static_cast<char>('0' + fraction % 10);
  while (places[kept - 1] == '0') --kept;
  out.append(places, kept);
}

// The four members of sensor n, each led by ','.
void append_sensor_members(std::string& out, std::size_t n, const Sensor& s) {
  char key[3 + MAX_DECIMAL_LEN] = {',', '"', 's'};
  const auto len = static_cast<std::size_t>(write_decimal(key + 3, n) - key);
  const auto member = [&](std::string_view suffix) {
    out.append(key, len);
    out += suffix;
  };
  member("_id\":");
  append_json_string(out, s.id);
  member("_s\":");
  append_json_string(out, s.state);
  member("_u\":");
  append_json_string(out, s.unit);
  member("_v\":");
  append_sensor_value(out, sensor_units(s.value));
}

// An object's members in order, each led by ','; writing them turns the
// first ',' into '{' and closes the object, or gives "{}" for none.
struct Members {
  static constexpr std::size_t MAX = 6;
  std::string_view at[MAX];
  std::size_t count = 0;
  char digits[MAX_DECIMAL_LEN];

  void add(std::string_view piece) {
    if (!piece.empty()) at[count++] = piece;
  }
  std::size_t object_len() const {
    std::size_t len = 0;
    for (std::size_t i = 0; i < count; ++i) len += at[i].size();
    return len == 0 ? 2 : len + 1;
  }
  // Writes object_len() bytes.
  void write_object(char* out) const {
    if (count == 0) {
      std::memcpy(out, "{}", 2);
      return;
    }
    char* p = out;
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(p, at[i].data(), at[i].size());
      p += at[i].size();
    }
    out[0] = '{';
    *p = '}';
  }
};

// The last text rendered and its members but "t_raw". Heartbeats rebuild
// the same reading with a new timestamp, which only "t_raw" shows, so their
// members are copied instead of being decoded and formatted again. A
// difference changes a few sensors of the reading: each sensor's members are
// kept with the item they came from and formatted again only when it changed.
class Renderer {
 public:
  // A renderer for one text only keeps nothing for the next: a long text
  // then costs its members' text once, not also a copy per sensor.
  explicit Renderer(bool reused = true) : reused_(reused) {}

  // The members of `text`, which stay valid until the next call.
  void members(std::string_view text, std::string_view packet_meta, const KnownTimestamp& known,
               Members& m);
  // About how many bytes of memory it holds.
  std::size_t kept_bytes() const;

 private:
  struct SensorMembers {
    std::string item, json;
  };

  bool same_but_timestamp(std::string_view text, std::string_view ts);
  std::optional<std::string_view> token_in_place(std::string_view text,
                                                 const KnownTimestamp& known) const;
  void render(std::string_view text, std::optional<std::string_view> ts);
  const std::string& sensor_members(std::size_t n);

  bool reused_;
  CompactFact fact_;
  bool known_ = false;  // text_ and the members below belong together
  std::string text_;
  std::size_t ts_at_ = 0, ts_len_ = 0;
  std::string leading_, trailing_;
  std::vector<SensorMembers> sensors_;  // sensor n at index n - 1
};

// The rest of a text decides every member but "t_raw": the timestamp part
// holds none of the separators '|', '@' and '.'. The remembered text takes
// the new timestamp first, so that one comparison covers the rest.
bool Renderer::same_but_timestamp(std::string_view text, std::string_view ts) {
  const auto at = static_cast<std::size_t>(ts.data() - text.data());
  if (!known_ || at != ts_at_ || ts.size() != ts_len_ || text.size() != text_.size()) {
    return false;
  }
  ts.copy(text_.data() + at, ts.size());
  return text == text_;
}

// The caller's token where the remembered text has its timestamp part. A
// token holds no separator, so it is the timestamp part whenever the rest
// of the text is the remembered one; this spares the header scan.
std::optional<std::string_view> Renderer::token_in_place(std::string_view text,
                                                         const KnownTimestamp& known) const {
  if (!known_ || known.token.size() != ts_len_ || text.size() != text_.size() ||
      text.substr(ts_at_, ts_len_) != known.token) {
    return std::nullopt;
  }
  return text.substr(ts_at_, ts_len_);
}

void Renderer::render(std::string_view text, std::optional<std::string_view> ts) {
  fact_.read(text);
  leading_.clear();
  trailing_.clear();
  // The members that sort before "t_raw", in name order.
  if (fact_.geohash) append_member(leading_, ",\"geohash\":", *fact_.geohash);
  if (fact_.header) append_member(leading_, ",\"id\":", fact_.id);
  if (fact_.has_msg) append_member(leading_, ",\"msg\":", fact_.msg);
  if (fact_.header) append_member(leading_, ",\"s\":", fact_.state);
  if (reused_ && sensors_.size() < fact_.sensors.size()) sensors_.resize(fact_.sensors.size());
  sensors_in_name_order(fact_.sensors.size(), [this](std::size_t n) {
    if (reused_) {
      leading_ += sensor_members(n);
    } else {
      append_sensor_members(leading_, n, fact_.sensors[n - 1]);
    }
  });
  if (fact_.has_url) append_member(trailing_, ",\"url\":", fact_.url);
  known_ = reused_ && ts.has_value();
  if (known_) {
    text_.assign(text);
    ts_at_ = static_cast<std::size_t>(ts->data() - text.data());
    ts_len_ = ts->size();
  }
}

std::size_t Renderer::kept_bytes() const {
  std::size_t n = text_.capacity() + leading_.capacity() + trailing_.capacity() +
                  fact_.url.capacity() + fact_.msg.capacity() + fact_.scratch.capacity() +
                  fact_.sensors.capacity() * sizeof(Sensor) +
                  sensors_.capacity() * sizeof(SensorMembers);
  for (const SensorMembers& s : sensors_) n += s.item.capacity() + s.json.capacity();
  return n;
}

const std::string& Renderer::sensor_members(std::size_t n) {
  const Sensor& s = fact_.sensors[n - 1];
  SensorMembers& kept = sensors_[n - 1];
  if (kept.json.empty() || kept.item != s.item) {
    kept.json.clear();
    append_sensor_members(kept.json, n, s);
    kept.item.assign(s.item);
  }
  return kept.json;
}

void Renderer::members(std::string_view text, std::string_view packet_meta,
                       const KnownTimestamp& known, Members& m) {
  std::optional<std::string_view> ts = token_in_place(text, known);
  if (!ts || !same_but_timestamp(text, *ts)) {
    ts = timestamp_part(text);
    if (!ts || !same_but_timestamp(text, *ts)) render(text, ts);
  }

  if (!packet_meta.empty()) {
    m.add(",\"__packet_meta__\":");
    m.add(packet_meta);
  }
  m.add(leading_);
  if (ts && !known.token.empty() && *ts == known.token) {
    m.add(",\"t_raw\":");
    m.add(known.digits);
  } else if (const std::optional<std::uint64_t> raw = ts ? timestamp_raw(*ts) : std::nullopt) {
    m.add(",\"t_raw\":");
    m.add({m.digits, write_decimal(m.digits, *raw)});
  }
  m.add(trailing_);
}

// A thread's renderers, one per stream of alike texts (a source's template)
// that it decoded last: streams of several sources interleave, and each
// text is best compared with the last one of its own stream.
class Renderers {
 public:
  Renderer& of(std::uint64_t stream) {
    Slot* pick = &slots_[0];
    for (Slot& s : slots_) {
      if (s.used != 0 && s.stream == stream) {
        pick = &s;
        break;
      }
      if (s.used < pick->used) pick = &s;
    }
    if (pick->used == 0 || pick->stream != stream) {
      pick->stream = stream;
      // A renderer that grew on a large reading gives its memory back.
      if (pick->renderer.kept_bytes() > MAX_KEPT_RENDERER_BYTES) pick->renderer = Renderer{};
    }
    pick->used = ++clock_;
    return pick->renderer;
  }

 private:
  struct Slot {
    std::uint64_t stream = 0;
    std::uint64_t used = 0;  // 0: never
    Renderer renderer;
  };
  Slot slots_[RENDERER_SLOTS];
  std::uint64_t clock_ = 0;
};

// Calls fn(members) with the members of `text`, rendered by the calling
// thread's renderer of `stream` unless the text is too long for its reused
// buffers.
template <class Fn>
auto with_members(std::string_view text, std::string_view packet_meta,
                  const KnownTimestamp& known, std::uint64_t stream, Fn fn) {
  Members m;
  if (text.size() > MAX_REUSED_TEXT) {
    Renderer once(false);
    once.members(text, packet_meta, known, m);
    return fn(m);
  }
  thread_local Renderers renderers;
  renderers.of(stream).members(text, packet_meta, known, m);
  return fn(m);
}

}  // namespace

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

void append_compact_fact_json(std::string& out, std::string_view text,
                              std::string_view packet_meta) {
  with_members(text, packet_meta, {}, 0, [&out](const Members& m) {
    const std::size_t start = out.size();
    out.resize(start + m.object_len());
    m.write_object(out.data() + start);
  });
}

std::int32_t write_compact_fact_json(std::string_view text, std::string_view packet_meta,
                                     const KnownTimestamp& known, std::uint64_t stream,
                                     void* out, std::size_t out_cap) {
  return with_members(text, packet_meta, known, stream, [out, out_cap](const Members& m) {
    std::int32_t result;
    if (reply_fits(m.object_len(), out, out_cap, result)) {
      m.write_object(static_cast<char*>(out));
    }
    return result;
  });
}

}  // namespace lx
