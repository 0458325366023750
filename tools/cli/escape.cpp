#include "tools/cli/escape.h"

#include <cstdint>

namespace tessel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// The code point of the valid UTF-8 sequence at s[i] and its length, or a
// length of 0 when none starts there (overlong forms, surrogates and code
// points past U+10FFFF are not valid).
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Code points a terminal acts on, or that reorder the text around them.
bool acted_on(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_byte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 15]);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s, Escape how) {
  const bool quoted = how == Escape::Quoted;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    const std::size_t n = decode(s, i, cp);
    if (n == 0) {
      append_byte(out, c);
      ++i;
      continue;
    }
    if (c == '\n' && !quoted) {
      out.push_back('\n');
    } else if (quoted && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7F) {
      append_byte(out, c);
    } else if (acted_on(cp)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[cp >> shift & 15]);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
}

std::string terminal_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s, Escape::Message);
  return out;
}

}  // namespace tessel
