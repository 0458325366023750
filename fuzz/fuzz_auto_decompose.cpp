// Decomposes arbitrary bytes and checks the exported record against a direct
// model of the cutting rules, byte for byte; checks the record's own
// structure and that rebuilding the reading from it gives the reading back;
// checks the buffer conventions at the exact size, one byte short and with
// room to spare; and checks that the internal decomposition agrees with the
// export and leaves the caller's buffer alone on rejection.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

constexpr unsigned char SENTINEL = 0xA5;
constexpr std::size_t SPARE = 16;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t MIN_OF_LEN[] = {0, 0x80, 0x800, 0x10000};
    if (cp < MIN_OF_LEN[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

struct Model {
  std::string_view reading;
  std::string_view device;
  std::string token;
  std::string sig;
  std::vector<std::string> values;
  std::vector<std::string_view> segments;  // the kept ones
};

std::optional<Model> model_decompose(std::string_view text) {
  Model m;
  const std::size_t semi = text.find(';');
  m.reading = semi == std::string_view::npos ? text : text.substr(semi + 1);
  const std::size_t bar = m.reading.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view head = m.reading.substr(0, bar);
  const std::size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  m.device = head.substr(0, dot);
  m.token = head.substr(dot + 1);
  m.sig.append(m.device).append(".{TS}|");

  std::string_view rest = m.reading.substr(bar + 1);
  while (true) {
    const std::size_t end = rest.find('|');
    const std::string_view piece = rest.substr(0, end);
    if (!piece.empty()) {
      m.segments.push_back(piece);
      const std::size_t gt = piece.find('>');
      const std::size_t colon = piece.rfind(':');
      if (gt != std::string_view::npos && colon != std::string_view::npos && colon > gt) {
        m.values.emplace_back(piece.substr(gt + 1, colon - gt - 1));
        m.values.emplace_back(piece.substr(colon + 1));
        m.sig.append(piece.substr(0, gt)).append(">\x01:\x01|");
      } else {
        m.sig.append(piece).append("|");
      }
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return m;
}

std::string model_record(const Model& m) {
  std::string r;
  lx::append_be32(r, static_cast<std::uint32_t>(m.token.size()));
  lx::append_be32(r, static_cast<std::uint32_t>(m.sig.size()));
  lx::append_be32(r, static_cast<std::uint32_t>(m.values.size()));
  r += m.token;
  r += m.sig;
  for (const auto& v : m.values) {
    lx::append_be32(r, static_cast<std::uint32_t>(v.size()));
    r += v;
  }
  return r;
}

struct Record {
  std::string_view token, sig;
  std::vector<std::string_view> values;
};

// Reads the record as a host would; it must end exactly after the last value.
Record parse_record(const std::uint8_t* p, std::size_t n) {
  lx::ByteReader rd(p, n);
  const std::uint32_t t = rd.u32();
  const std::uint32_t s = rd.u32();
  const std::uint32_t count = rd.u32();
  Record rec;
  rec.token = rd.bytes(t);
  rec.sig = rd.bytes(s);
  for (std::uint32_t i = 0; i < count && rd.ok(); ++i) rec.values.push_back(rd.lv32());
  check(rd.done());
  check(rec.values.size() == count);
  return rec;
}

void replace_first_of(std::string& text, std::string_view pattern, std::string_view with) {
  const std::size_t at = text.find(pattern);
  check(at != std::string::npos);
  text.replace(at, pattern.size(), with);
}

// The record's own promises: the signature opens with the device part and
// the placeholder, holds two slots per value pair, and fills back into the
// reading without empty segments and with a '|' after each segment.
void check_structure(const Record& rec, const Model& m) {
  check(rec.values.size() % 2 == 0);
  check(rec.sig.substr(0, m.device.size()) == m.device);
  check(rec.sig.substr(m.device.size(), 6) == ".{TS}|");
  check(rec.sig.back() == '|');

  const bool escaped = m.reading.find('\x01') == std::string_view::npos &&
                       m.device.find("{TS}") == std::string_view::npos;
  if (!escaped) return;

  std::size_t slots = 0;
  for (char c : rec.sig) slots += c == '\x01';
  check(slots == rec.values.size());

  std::string rebuilt(rec.sig);
  replace_first_of(rebuilt, "{TS}", rec.token);
  for (std::string_view v : rec.values) replace_first_of(rebuilt, "\x01", v);

  std::string expected(m.reading.substr(0, m.reading.find('|') + 1));
  for (std::string_view seg : m.segments) expected.append(seg).append("|");
  check(rebuilt == expected);
}

void check_internal(std::string_view text, const std::optional<Model>& m) {
  const std::string before = "\x02previous signature\x01";
  std::string sig = before;
  const auto d = lx::decompose_input(text, sig);
  check(d.has_value() == m.has_value());
  if (!d) {
    check(sig == before);
    return;
  }
  check(sig == m->sig);
  check(d->timestamp_token == m->token);
  check(d->values.size() == m->values.size());
  const char* lo = text.data();
  const char* hi = text.data() + text.size();
  auto borrows = [&](std::string_view v) { return v.data() >= lo && v.data() + v.size() <= hi; };
  check(borrows(d->timestamp_token));
  for (std::size_t i = 0; i < d->values.size(); ++i) {
    check(d->values[i] == m->values[i]);
    check(borrows(d->values[i]));
  }

  // A buffer that already holds a signature is replaced, not appended to.
  const auto again = lx::decompose_input(text, sig);
  check(again.has_value());
  check(sig == m->sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that any read past the input is reported.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(in.get(), data, size);
  const std::string_view text(reinterpret_cast<const char*>(in.get()), size);

  const bool utf8 = valid_utf8(text);
  const std::optional<Model> m = utf8 ? model_decompose(text) : std::nullopt;
  const std::string want = m && size > 0 ? model_record(*m) : std::string();
  const auto n = static_cast<int32_t>(want.size());

  const int32_t probe = lx_auto_decompose_input(in.get(), size, nullptr, 0);
  check(probe == -n);
  check(lx_auto_decompose_input(in.get(), size, nullptr, 1u << 20) == -n);
  check(lx_auto_decompose_input(nullptr, size, nullptr, 0) == 0);
  std::uint8_t small[8];
  std::memset(small, SENTINEL, sizeof small);
  check(lx_auto_decompose_input(in.get(), 0, small, sizeof small) == 0);
  for (auto b : small) check(b == SENTINEL);

  if (utf8) check_internal(text, m);
  if (n == 0) return 0;

  {
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
    check(lx_auto_decompose_input(in.get(), size, exact.get(), static_cast<std::size_t>(n)) == n);
    check(std::memcmp(exact.get(), want.data(), want.size()) == 0);
    check_structure(parse_record(exact.get(), want.size()), *m);
  }
  {
    std::unique_ptr<std::uint8_t[]> shorter(new std::uint8_t[n - 1]);  // n is at least 18
    std::memset(shorter.get(), SENTINEL, n - 1);
    check(lx_auto_decompose_input(in.get(), size, shorter.get(), n - 1) == -n);
    for (int32_t i = 0; i < n - 1; ++i) check(shorter[i] == SENTINEL);
  }
  {
    std::vector<std::uint8_t> roomy(want.size() + SPARE, SENTINEL);
    check(lx_auto_decompose_input(in.get(), size, roomy.data(), roomy.size()) == n);
    check(std::memcmp(roomy.data(), want.data(), want.size()) == 0);
    for (std::size_t i = want.size(); i < roomy.size(); ++i) check(roomy[i] == SENTINEL);
  }
  return 0;
}
