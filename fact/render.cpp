// Compact text to the JSON text of its object, as append_json_object
// writes decode_compact_fact's object. Each thread keeps the renderings of
// its last streams, so a heartbeat or a difference formats again only what
// changed.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "abi/abi.h"
#include "abi/common_ends.h"
#include "abi/json_writer.h"
#include "abi/text.h"
#include "fact/fact.h"
#include "fact/fact_internal.h"
#include "wire/wire.h"

namespace lx {
namespace {

using namespace fact_detail;

// Longer texts are rendered without the calling thread's reused buffers,
// so that no thread keeps the memory of one long text.
constexpr std::size_t MAX_REUSED_TEXT = 4096;
// A thread keeps the renderings of this many streams, and a renderer that
// holds more than this many bytes starts again empty when it is reused.
constexpr std::size_t RENDERER_SLOTS = 8;
constexpr std::size_t MAX_KEPT_RENDERER_BYTES = 32 * 1024;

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
    std::size_t at = 0;       // where the item starts in text_
    std::size_t json_at = 0;  // where `json` starts in leading_
  };

  bool same_but_timestamp(std::string_view text, std::string_view ts);
  std::optional<std::string_view> token_in_place(std::string_view text,
                                                 const KnownTimestamp& known) const;
  void render(std::string_view text, std::optional<std::string_view> ts);
  bool render_changed_sensors(std::string_view text, std::string_view ts);
  const std::string& sensor_members(std::size_t n);

  bool reused_;
  CompactFact fact_;
  bool known_ = false;  // text_ and the members below belong together
  std::string text_;
  std::size_t ts_at_ = 0, ts_len_ = 0;
  std::string leading_, trailing_;
  std::vector<SensorMembers> sensors_;  // sensor n at index n - 1
  std::size_t sensor_count_ = 0;        // the sensors of text_
  std::vector<Sensor> changed_;
  std::string scratch_;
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

// A text that differs from the remembered one only inside a run of
// adjacent sensor items, and in its timestamp part at the same place, has
// the remembered text's members but those sensors': only they are read and
// formatted again, and their members replace the old ones in leading_. The
// run is found from the bytes the two texts share at their ends. False,
// with nothing changed, for any other text.
bool Renderer::render_changed_sensors(std::string_view text, std::string_view ts) {
  const auto ts_at = static_cast<std::size_t>(ts.data() - text.data());
  if (!known_ || sensor_count_ == 0 || ts_at != ts_at_ || ts.size() != ts_len_) return false;
  ts.copy(text_.data() + ts_at, ts.size());
  const std::string_view old = text_;
  const std::size_t head = common_prefix(old, text);
  const std::size_t tail = common_suffix(old, text, std::min(old.size(), text.size()) - head);
  const std::size_t old_end = old.size() - tail;  // the old text differs in [head, old_end)
  const auto end_of = [this](std::size_t k) { return sensors_[k].at + sensors_[k].item.size(); };

  // The sensors whose items, ends included, touch the difference.
  std::size_t first = 0;
  while (first < sensor_count_ && end_of(first) < head) ++first;
  if (first == sensor_count_ || sensors_[first].at > head) return false;
  std::size_t last = first;
  while (last + 1 < sensor_count_ && sensors_[last + 1].at <= old_end) {
    if (sensors_[last + 1].at != end_of(last) + 1) return false;  // another item between
    ++last;
  }
  if (old_end > end_of(last)) return false;

  // Their place in the new text must hold as many sensor items and no '@'.
  const std::size_t start = sensors_[first].at;
  const std::size_t new_end = end_of(last) + text.size() - old.size();
  const std::string_view run = text.substr(start, new_end - start);
  if (run.find('@') != std::string_view::npos) return false;
  changed_.clear();
  for (std::size_t from = 0;;) {
    const std::size_t bar = run.find('|', from);
    const std::string_view item = run.substr(from, bar == run.npos ? run.npos : bar - from);
    Sensor s;
    if (changed_.size() > last - first || item.empty() || item.front() == '#' ||
        item.front() == '&' || !CompactFact::sensor_of(item, s)) {
      return false;
    }
    changed_.push_back(s);
    if (bar == run.npos) break;
    from = bar + 1;
  }
  if (changed_.size() != last - first + 1) return false;

  for (std::size_t k = first; k <= last; ++k) {
    SensorMembers& kept = sensors_[k];
    const Sensor& s = changed_[k - first];
    kept.at = static_cast<std::size_t>(s.item.data() - text.data());
    if (kept.item == s.item) continue;
    scratch_.clear();
    append_sensor_members(scratch_, k + 1, s);
    leading_.replace(kept.json_at, kept.json.size(), scratch_);
    if (scratch_.size() != kept.json.size()) {
      const std::size_t grown = scratch_.size() - kept.json.size();  // modulo 2^64
      for (std::size_t o = 0; o < sensor_count_; ++o) {
        if (sensors_[o].json_at > kept.json_at) sensors_[o].json_at += grown;
      }
    }
    kept.json.swap(scratch_);
    kept.item.assign(s.item);
  }
  const std::size_t moved = text.size() - old.size();  // modulo 2^64
  for (std::size_t k = last + 1; k < sensor_count_; ++k) sensors_[k].at += moved;
  text_.assign(text);
  return true;
}

void Renderer::render(std::string_view text, std::optional<std::string_view> ts) {
  if (ts && render_changed_sensors(text, *ts)) return;
  fact_.read(text);
  leading_.clear();
  trailing_.clear();
  // The members that sort before "t_raw", in name order.
  if (fact_.geohash) append_member(leading_, ",\"geohash\":", *fact_.geohash);
  if (fact_.header) append_member(leading_, ",\"id\":", fact_.id);
  if (fact_.has_msg) append_member(leading_, ",\"msg\":", fact_.msg);
  if (fact_.header) append_member(leading_, ",\"s\":", fact_.state);
  if (reused_ && sensors_.size() < fact_.sensors.size()) sensors_.resize(fact_.sensors.size());
  sensor_count_ = fact_.sensors.size();
  sensors_in_name_order(fact_.sensors.size(), [this](std::size_t n) {
    if (reused_) {
      sensors_[n - 1].json_at = leading_.size();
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
    for (std::size_t k = 0; k < sensor_count_; ++k) {
      sensors_[k].at = static_cast<std::size_t>(fact_.sensors[k].item.data() - text.data());
    }
  }
}

std::size_t Renderer::kept_bytes() const {
  std::size_t n = text_.capacity() + leading_.capacity() + trailing_.capacity() +
                  fact_.url.capacity() + fact_.msg.capacity() + fact_.scratch.capacity() +
                  fact_.sensors.capacity() * sizeof(Sensor) +
                  sensors_.capacity() * sizeof(SensorMembers) +
                  changed_.capacity() * sizeof(Sensor) + scratch_.capacity();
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
  Renderers() = default;
  // last_ points into the object's own slots.
  Renderers(const Renderers&) = delete;
  Renderers& operator=(const Renderers&) = delete;

  Renderer& of(std::uint64_t stream) {
    // Most calls continue the stream of the call before.
    if (last_ != nullptr && last_->stream == stream) {
      last_->used = ++clock_;
      return last_->renderer;
    }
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
    last_ = pick;
    return pick->renderer;
  }

 private:
  struct Slot {
    std::uint64_t stream = 0;
    std::uint64_t used = 0;  // 0: never
    Renderer renderer;
  };
  Slot slots_[RENDERER_SLOTS];
  Slot* last_ = nullptr;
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
