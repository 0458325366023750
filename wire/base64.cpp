#include "wire/base64.h"

namespace lx {
namespace {

constexpr char STD_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int digit(unsigned char c, const char* alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == static_cast<unsigned char>(alphabet[62])) return 62;
  if (c == static_cast<unsigned char>(alphabet[63])) return 63;
  return -1;
}

void encode(const std::uint8_t* data, std::size_t len, const char* alphabet, bool pad,
            std::string& out) {
  out.reserve(out.size() + (len + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= len; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    out.push_back(alphabet[v >> 18]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = len - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[v >> 18]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(3 - rest, '=');
}

// Decodes unpadded digits; a final group of 2 or 3 characters must leave
// zero bits over.
bool decode_digits(std::string_view text, const char* alphabet, std::string& out) {
  if (text.size() % 4 == 1) return false;
  const std::size_t start = out.size();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int d = digit(c, alphabet);
    if (d < 0) {
      out.resize(start);
      return false;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

void b64url_encode(const std::uint8_t* data, std::size_t len, std::string& out) {
  encode(data, len, URL_ALPHABET, false, out);
}

bool b64url_decode(std::string_view text, std::string& out) {
  return decode_digits(text, URL_ALPHABET, out);
}

void b64_encode(std::string_view data, std::string& out) {
  encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), STD_ALPHABET, true,
         out);
}

bool b64_decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_digits(text.substr(0, text.size() - pad), STD_ALPHABET, out);
}

bool decode_timestamp_token(std::string_view token, std::uint8_t out[TIMESTAMP_LEN]) {
  if (token.size() != TIMESTAMP_TEXT_LEN) return false;
  std::uint64_t v = 0;
  for (unsigned char c : token) {
    const int d = digit(c, URL_ALPHABET);
    if (d < 0) return false;
    v = (v << 6) | static_cast<std::uint64_t>(d);
  }
  for (std::size_t i = 0; i < TIMESTAMP_LEN; ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * (TIMESTAMP_LEN - 1 - i)));
  }
  return true;
}

}  // namespace lx
