// Random series of readings from several sources, with what a receiver must
// make of each: readings with values holding any byte, empty values, none
// at all, values past 255 bytes, templates of more than 128 values and
// hundreds of distinct literal segments per source; now and then a reading
// whose text a receiver would take for a placeholder.
//
// The choices come from a Choices object, so that a seeded generator and a
// fuzzer's input can drive the same series.
#ifndef LX_TESTS_SUPPORT_READING_SERIES_H
#define LX_TESTS_SUPPORT_READING_SERIES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lx_test {

class Choices {
 public:
  virtual ~Choices() = default;
  // A number below n (n > 0).
  virtual std::size_t below(std::size_t n) = 0;
  bool chance(unsigned percent) { return below(100) < percent; }
  template <std::size_t N>
  char pick(const char (&alphabet)[N]) {
    return alphabet[below(N - 1)];
  }
};

class SeededChoices : public Choices {
 public:
  explicit SeededChoices(std::uint64_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) override {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

 private:
  std::mt19937_64 rng_;
};

// Takes its choices from bytes; once they run out every choice is the
// largest, so that nothing repeats "by chance" forever.
class ByteChoices : public Choices {
 public:
  ByteChoices(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  std::size_t below(std::size_t n) override {
    if (n_ == 0) return n - 1;
    std::size_t v = 0;
    for (std::size_t range = 1; range < n && n_ > 0; range <<= 8, --n_) v = v << 8 | *p_++;
    return v % n;
  }
  bool empty() const { return n_ == 0; }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

struct Reading {
  std::uint32_t aid;
  std::string text;       // as sent: "aid;" then the reading
  std::string token;      // its timestamp token
  std::string canonical;  // as a receiver rebuilds it: no prefix, no empty segments
  // False when text outside the values holds a slot byte or the device part
  // a "{TS}": the sender must refuse it.
  bool rebuildable;
};

class ReadingSeries {
 public:
  explicit ReadingSeries(std::size_t max_shapes_per_source = 300) : max_shapes_(max_shapes_per_source) {}

  // How many templates the series gave the busiest source so far.
  std::size_t most_templates() const {
    std::size_t most = 0;
    for (const auto& [aid, src] : sources_) most = std::max(most, src.shapes.size());
    return most;
  }

  Reading next(Choices& c) {
    static constexpr std::uint32_t AIDS[] = {3, 7, 100000};
    const std::uint32_t aid = AIDS[c.below(std::size(AIDS))];
    Source& src = sources_[aid];
    if (src.shapes.empty() || (src.shapes.size() < max_shapes_ && c.chance(30))) {
      src.shapes.push_back(shape(c, src.shapes.size()));
      src.current = src.shapes.size() - 1;
    } else if (c.chance(25)) {
      src.current = c.below(src.shapes.size());
    }
    Shape& s = src.shapes[src.current];
    change_values(c, s);
    if (src.token.empty() || !c.chance(20)) src.token = token(c);

    Reading r{aid, std::to_string(aid) + ";" + s.device + "." + src.token + "|", src.token,
              s.device + "." + src.token + "|", s.rebuildable};
    std::size_t k = 0;
    for (const Segment& seg : s.segments) {
      std::string text = seg.text;
      if (seg.slotted) {
        text += ">" + s.values[k] + ":" + s.values[k + 1];
        k += 2;
      }
      while (c.chance(8)) r.text += "|";
      r.text += text + "|";
      r.canonical += text + "|";
    }
    if (!s.segments.empty() && c.chance(30)) r.text.pop_back();
    return r;
  }

 private:
  struct Segment {
    bool slotted;
    std::string text;  // the key of a slotted segment, else the whole segment
  };
  struct Shape {
    std::string device;
    std::vector<Segment> segments;
    std::vector<std::string> values;
    bool rebuildable = true;
  };
  struct Source {
    std::vector<Shape> shapes;
    std::size_t current = 0;
    std::string token;
  };

  static std::string word(Choices& c, std::size_t max_len) {
    static constexpr char ALNUM[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string w;
    for (std::size_t n = 1 + c.below(max_len); n > 0; --n) w += c.pick(ALNUM);
    return w;
  }

  Shape shape(Choices& c, std::size_t serial) {
    Shape s;
    static constexpr char DEVICE_EXTRA[] = ".-@;&#";
    s.device = word(c, 6);
    if (c.chance(30)) s.device += std::string(1, c.pick(DEVICE_EXTRA)) + word(c, 3);
    if (c.chance(5)) s.device.clear();
    std::size_t sensors = c.below(6);
    if (c.chance(4)) sensors = 65 + c.below(6);  // more than 128 values
    for (std::size_t i = 0; i < sensors; ++i) {
      s.segments.push_back({true, "k" + word(c, 3)});
      if (c.chance(10)) s.segments.push_back({false, literal(c)});
    }
    // A message, URL or geohash: most shapes of a source differ in it.
    static constexpr char LEADS[] = "@#&m";
    s.segments.push_back({false, std::string(1, c.pick(LEADS)) + std::to_string(serial) + word(c, 4)});
    if (c.chance(3)) {
      // Text a receiver would take for a placeholder.
      switch (c.below(4)) {
        case 0: s.device += "{TS}"; break;
        case 1: s.device += '\x01'; break;
        case 2: s.segments.push_back({false, "lit\x01"}); break;
        default: s.segments.front().text += '\x01'; break;
      }
      s.rebuildable = false;
    }
    std::size_t values = 0;
    for (const Segment& seg : s.segments) values += seg.slotted ? 2 : 0;
    for (std::size_t k = 0; k < values; ++k) s.values.push_back(value(c, k % 2 == 0));
    return s;
  }

  // A segment without a '>' followed by a ':', so it holds no values.
  static std::string literal(Choices& c) {
    static constexpr char CHARS[] = "abcXYZ019 .:@&#{}-";
    std::string l;
    for (std::size_t n = 1 + c.below(8); n > 0; --n) l += c.pick(CHARS);
    if (c.chance(10)) l += "{TS}";
    return l;
  }

  // A first value may hold ':' and '>', a second one '>' but no ':'.
  static std::string value(Choices& c, bool first) {
    static constexpr char PLAIN[] = "abcdefghijXYZ0123456789 -+_,%";
    static constexpr char SPECIAL[] = ".;@&#={}>\x01\x02\t\n\x7f";
    if (c.chance(3)) return std::string(256 + c.below(45), static_cast<char>('a' + c.below(26)));
    if (c.chance(2)) return "{TS}";
    std::string v;
    for (std::size_t n = c.below(10); n > 0; --n) {
      if (c.chance(12)) {
        v += first && c.chance(30) ? ':' : c.pick(SPECIAL);
      } else if (c.chance(2)) {
        v += "\xc3\xa9";  // a two-byte character
      } else {
        v += c.pick(PLAIN);
      }
    }
    return v;
  }

  static void change_values(Choices& c, Shape& s) {
    if (s.values.empty() || c.chance(40)) return;
    const unsigned percent = s.values.size() > 40 ? 2 : 30;
    for (std::size_t k = 0; k < s.values.size(); ++k) {
      if (c.chance(percent)) s.values[k] = c.chance(10) ? "" : value(c, k % 2 == 0);
    }
  }

  static std::string token(Choices& c) {
    static constexpr char B64URL[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string t;
    for (int i = 0; i < 8; ++i) t += c.pick(B64URL);
    return t;
  }

  std::size_t max_shapes_;
  std::map<std::uint32_t, Source> sources_;
};

}  // namespace lx_test

#endif
