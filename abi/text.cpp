#include "abi/text.h"

#include <simdjson.h>

#include <charconv>
#include <cstring>

namespace lx {
namespace {

// Length of the Unicode White_Space character starting at s[i], or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const std::size_t left = s.size() - i;
  const unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned c1 = b(i + 1), c2 = b(i + 2);
  // U+1680; U+2000..200A, 2028, 2029, 202F; U+205F; U+3000.
  if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
  if (c == 0xE2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    return 3;
  }
  if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
  if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  return 0;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  // Most texts here are ASCII, which a word-at-a-time check confirms for
  // less than the general validator's dispatch costs.
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    bits |= word;
  }
  for (; i < s.size(); ++i) bits |= static_cast<unsigned char>(s[i]);
  if ((bits & 0x8080'8080'8080'8080) == 0) return true;
  return simdjson::validate_utf8(s.data(), s.size());
}

std::string_view trim_unicode_space(std::string_view s) {
  // Text that starts and ends with a visible ASCII character has nothing
  // to trim, which is the common case.
  const auto visible = [](char c) { return c > ' ' && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return s;
  std::size_t n;
  while (!s.empty() && (n = space_at(s, 0)) != 0) s.remove_prefix(n);
  while (!s.empty()) {
    // Step back to the start of the last character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (space_at(s, start) != s.size() - start) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

bool parse_u32_decimal(std::string_view s, std::uint32_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return false;
  }
  out = static_cast<std::uint32_t>(v);
  return true;
}

void append_decimal(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  const auto len = static_cast<int>(end - buf);
  if (width > len) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, end);
}

}  // namespace lx
