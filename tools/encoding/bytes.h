// Byte-level helpers of the tool: JSON strings and human text for any
// bytes, base64 with optional padding, hex, and big-endian records. The
// encodings themselves are the library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessel {

// Appends `s` as a quoted JSON string. Invalid UTF-8 sequences become
// U+FFFD, so the result is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);

// Standard alphabet; padding may be present or left out.
std::optional<std::string> base64_decode(std::string_view text);

bool looks_hex(std::string_view text);
std::optional<std::string> hex_decode(std::string_view text);
// Lower-case hex; `sep` between bytes when non-zero.
std::string hex_encode(std::string_view bytes, char sep = 0);

// Text for a human, in double quotes: escaped as append_escaped does
// (Escape::Quoted), so that no byte of it reaches a terminal raw.
std::string printable(std::string_view bytes);

// printable() for a message: a text longer than MAX_SHOWN_BYTES is cut to
// them (at a character boundary) and its length added.
inline constexpr std::size_t MAX_SHOWN_BYTES = 40;
std::string printable_short(std::string_view bytes);

inline const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void put_u8(std::string& out, std::uint8_t v);
void put_u32(std::string& out, std::uint32_t v);
void put_u64(std::string& out, std::uint64_t v);
void put_f64(std::string& out, double v);
void put_text(std::string& out, std::string_view text);
void put_opt_text(std::string& out, const std::optional<std::string>& text);

std::uint32_t get_u32(std::string_view bytes, std::size_t at);

}  // namespace tessel
