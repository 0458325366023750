// Small text helpers shared by the subsystems.
#ifndef LX_ABI_TEXT_H
#define LX_ABI_TEXT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lx {

// Hashes std::string keys and lets std::string_view look them up without a
// temporary string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

bool valid_utf8(std::string_view s);

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` without the Unicode White_Space characters at either end.
std::string_view trim_unicode_space(std::string_view s);

// An optional '+' and one or more decimal digits, at most 4294967295.
bool parse_u32_decimal(std::string_view s, std::uint32_t& out);

// Room for any std::uint64_t in decimal.
inline constexpr std::size_t MAX_DECIMAL_LEN = 20;

// Writes `v` in decimal at `out`, which has room for MAX_DECIMAL_LEN
// characters; returns the end of the number. The bytes of that room after
// the number may be overwritten too.
char* write_decimal(char* out, std::uint64_t v) noexcept;

// Appends `v` in decimal, zero-padded to `width` digits.
void append_decimal(std::string& out, std::uint64_t v, int width = 0);

}  // namespace lx

#endif
