#include "abi/text.h"

#include <simdjson.h>

#include <bit>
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

// The eight digits of v < 10^8 as the bytes of one word, in memory order.
// Each step splits every lane of the word in two at once (4+4 digits, then
// 2+2, then 1+1), dividing by multiplying: x * 10486 >> 20 is x / 100 for
// x < 10^4, and x * 103 >> 10 is x / 10 for x < 100.
std::uint64_t eight_digits(std::uint32_t v) {
  static_assert(std::endian::native == std::endian::little);
  std::uint64_t w = v / 10000 | std::uint64_t{v % 10000} << 32;
  const std::uint64_t hundreds = (w * 10486 >> 20) & 0x0000'007F'0000'007F;
  w = hundreds | (w - hundreds * 100) << 16;
  const std::uint64_t tens = (w * 103 >> 10) & 0x000F'000F'000F'000F;
  w = tens | (w - tens * 10) << 8;
  return w | 0x3030'3030'3030'3030;
}

void put_eight(char* p, std::uint32_t v) {
  const std::uint64_t word = eight_digits(v);
  std::memcpy(p, &word, 8);
}

// "00" to "99": numbers of up to four digits, the common case, are
// written a pair of digits at a time.
struct DigitPairs {
  char at[200];
};

constexpr DigitPairs make_digit_pairs() {
  DigitPairs d{};
  for (int i = 0; i < 100; ++i) {
    d.at[2 * i] = static_cast<char>('0' + i / 10);
    d.at[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return d;
}

constexpr DigitPairs DIGIT_PAIRS = make_digit_pairs();

// v < 10^8 without leading zeros. Writes up to eight bytes at p: the
// digits, then bytes the caller overwrites or leaves past the end.
char* put_up_to_eight(char* p, std::uint32_t v) {
  if (v < 10) {
    *p = static_cast<char>('0' + v);
    return p + 1;
  }
  if (v < 100) {
    std::memcpy(p, DIGIT_PAIRS.at + 2 * v, 2);
    return p + 2;
  }
  if (v < 10000) {
    const std::uint32_t high = v / 100;
    const bool one = high < 10;
    // The high pair's leading '0' is written and then overwritten.
    std::memcpy(p, DIGIT_PAIRS.at + 2 * high + one, 2);
    std::memcpy(p + 2 - one, DIGIT_PAIRS.at + 2 * (v % 100), 2);
    return p + 4 - one;
  }
  const unsigned len = v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8);
  // Dropping the leading zeros drops the low bytes.
  const std::uint64_t word = eight_digits(v) >> (8 * (8 - len));
  std::memcpy(p, &word, 8);
  return p + len;
}

}  // namespace

char* write_decimal(char* out, std::uint64_t v) noexcept {
  constexpr std::uint64_t E8 = 100'000'000, E16 = E8 * E8;
  if (v < E8) return put_up_to_eight(out, static_cast<std::uint32_t>(v));
  if (v < E16) {
    out = put_up_to_eight(out, static_cast<std::uint32_t>(v / E8));
    put_eight(out, static_cast<std::uint32_t>(v % E8));
    return out + 8;
  }
  out = put_up_to_eight(out, static_cast<std::uint32_t>(v / E16));
  const std::uint64_t rest = v % E16;
  put_eight(out, static_cast<std::uint32_t>(rest / E8));
  put_eight(out + 8, static_cast<std::uint32_t>(rest % E8));
  return out + 16;
}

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
  char buf[MAX_DECIMAL_LEN];
  char* end = write_decimal(buf, v);
  const auto len = static_cast<int>(end - buf);
  if (width > len) out.append(static_cast<std::size_t>(width - len), '0');
  out.append(buf, end);
}

}  // namespace lx
