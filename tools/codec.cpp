/*
 * Converts between raw bytes and the text and binary forms the tool uses: JSON strings, base64,
 * hex, quoted text for messages, and big-endian fields. The text writers share utf8_seq to step
 * over whole characters, and both base64 decoders share decode64 with a different table. Decoders
 * return nullopt on malformed input instead of a partial result, while the put functions append to
 * a string the caller owns.
 */
#include "codec.h"

#include <array>
#include <bit>
#include <cstring>

namespace tessel {
namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte, narrowed below for four lead bytes; later bytes have the full
  // range 0x80 to 0xBF.
  unsigned lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are missing because they could only start overlong forms of ASCII characters.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After 0xE0 a smaller second byte would be an overlong form; after 0xED a larger one would
    // encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    // The same for four bytes: 0xF0 excludes overlong forms, 0xF4 excludes code points above
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would run past the end on a sequence that is cut off.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Maps a character to its 6-bit value, or to -1 when it is not in the alphabet, so decode64 finds
// bad input with one lookup.
std::array<int, 256> decode_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

// Decodes groups of 4 (the last one 2 to 4 characters) with `table`;
// rejects a lone last character and non-zero unused bits.
std::optional<std::string> decode64(std::string_view text, const std::array<int, 256>& table) {
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    const int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    // Bits of bytes already written are shifted out at the top of acc; at most 12 low bits are
    // still needed.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Two final characters leave 4 unused bits and three leave 2. "QQ" decodes to "A", but "QR" is
  // refused because its unused bits are not zero, so a byte string has one accepted spelling apart
  // from padding.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_seq(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = utf8_seq(s, i);
    if (n == 0) {
      // One replacement per bad byte, moving on by a single byte so that a valid character right
      // after it is kept.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out.push_back(HEX[c >> 4]);
          out.push_back(HEX[c & 15]);
      }
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto b = [&](std::size_t k) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += {B64[v >> 18], B64[(v >> 12) & 63], B64[(v >> 6) & 63], B64[v & 63]};
  }
  // One byte left over gives two characters and two pads, so "A" becomes "QQ=="; two bytes give
  // three characters and one pad.
  if (bytes.size() - i == 1) {
    const std::uint32_t v = b(i) << 16;
    out += {B64[v >> 18], B64[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out += {B64[v >> 18], B64[(v >> 12) & 63], B64[(v >> 6) & 63], '='};
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  static const auto table = decode_table(B64);
  // Padding is removed only where it completes a group of 4, so "QQ==" and "QQ" both decode, while
  // "QQ=" fails because "=" is not in the table.
  if (text.size() % 4 == 0 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(1);
  }
  return decode64(text, table);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  static const auto table =
      decode_table("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  // No padding is removed here, so a text with "=" is refused.
  return decode64(text, table);
}

bool looks_hex(std::string_view text) {
  // Empty text is not hex, and so hex_decode gives nullopt for it rather than an empty string.
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (!looks_hex(text)) return std::nullopt;
  // Relies on the looks_hex check above and on ASCII order: digits, then capitals, then small
  // letters. "4f" gives 4 * 16 + 15 = 79.
  const auto nibble = [](char c) {
    if (c <= '9') return c - '0';
    if (c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(text[i]) * 16 + nibble(text[i + 1])));
  }
  return out;
}

// A sep of 0 means no separator; with ':' the bytes 0x0A 0xFF give "0a:ff".
std::string hex_encode(std::string_view bytes, char sep) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (sep != 0 && i > 0) out.push_back(sep);
    const auto c = static_cast<unsigned char>(bytes[i]);
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 15]);
  }
  return out;
}

// Quotes bytes for messages. Unlike append_json_string it shows an invalid byte by its value, as
// \xNN, so the reader can see what was there.
std::string printable(std::string_view bytes) {
  std::string out = "\"";
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    const std::size_t n = utf8_seq(bytes, i);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (n == 0 || c < 0x20 || c == 0x7F) {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
      i += 1;
      continue;
    } else {
      out.append(bytes.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Most significant byte first: 0x01020304 is appended as 01 02 03 04. put_u64, put_f64 and the
// text functions build on this order, and get_u32 reads it back.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }

// The length takes 32 bits and 0xFFFFFFFF means "absent" in put_opt_text, so texts must be shorter
// than that.
void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void put_opt_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    // Keeps an absent text apart from an empty one, which is written with length 0.
    put_u32(out, 0xFFFFFFFFu);
  }
}

// Does no bounds check: the caller must make sure that at + 4 does not exceed the size.
std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(bytes[at + k]);
  return v;
}

}  // namespace tessel
