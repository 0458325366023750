// Escapes arbitrary bytes as the tool does for a terminal and checks the
// result: nothing a terminal acts on is left (no C0 control but the line
// end in a message, no DEL, no C1 control, no bidi mark, only valid
// UTF-8), and a quoted text reads back to the exact bytes it came from, so
// that escaping never hides or changes what was there. The UTF-8 model
// here is written from the definition, apart from the tool's decoder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tools/cli/escape.h"

namespace {

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// Every valid UTF-8 sequence in `s` as code points; false at the first
// byte that starts none.
template <class Fn>
bool each_code_point(std::string_view s, Fn fn) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c >> 5 == 6 ? 2 : c >> 4 == 14 ? 3 : c >> 3 == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3F);
    }
    static constexpr char32_t SHORTEST[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < SHORTEST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    fn(cp);
    i += n;
  }
  return true;
}

bool acted_on(char32_t cp, bool newline_ok) {
  if (cp == '\n') return !newline_ok;
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bytes a quoted text stands for; false when it is no escaper output.
bool unescape(std::string_view s, std::string& out) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      if (s[i] == '"') return false;
      out.push_back(s[i]);
      continue;
    }
    if (++i == s.size()) return false;
    const char kind = s[i];
    if (kind == '\\' || kind == '"') {
      out.push_back(kind);
      continue;
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    if (digits == 0 || i + digits >= s.size()) return false;
    char32_t v = 0;
    for (std::size_t k = 1; k <= digits; ++k) {
      const int h = hex(s[i + k]);
      if (h < 0) return false;
      v = v << 4 | static_cast<char32_t>(h);
    }
    i += digits;
    if (kind == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      check(acted_on(v, true));
      append_utf8(out, v);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (const tessel::Escape how : {tessel::Escape::Message, tessel::Escape::Quoted}) {
    std::string out;
    tessel::append_escaped(out, in, how);
    const bool newline_ok = how == tessel::Escape::Message;
    check(each_code_point(out, [&](char32_t cp) { check(!acted_on(cp, newline_ok)); }));
    if (how == tessel::Escape::Quoted) {
      std::string back;
      check(unescape(out, back));
      check(back == in);
    }
  }
  check(tessel::terminal_text(in) == [&] {
    std::string s;
    tessel::append_escaped(s, in, tessel::Escape::Message);
    return s;
  }());
  return 0;
}
