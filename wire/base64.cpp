#include "wire/base64.h"

namespace lx {
namespace {

constexpr char STD_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_ALPHABET[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's digit value in an alphabet, -1 for bytes outside it.
struct Digits {
  std::int8_t of[256];
};

constexpr Digits digits_of(const char* alphabet) {
  Digits d{};
  for (int c = 0; c < 256; ++c) d.of[c] = -1;
  for (int i = 0; i < 64; ++i) {
    d.of[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return d;
}

constexpr Digits STD_DIGITS = digits_of(STD_ALPHABET);
constexpr Digits URL_DIGITS = digits_of(URL_ALPHABET);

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
bool decode_digits(std::string_view text, const Digits& digits, std::string& out) {
  if (text.size() % 4 == 1) return false;
  const std::size_t start = out.size();
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int d = digits.of[c];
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
  return decode_digits(text, URL_DIGITS, out);
}

void b64_encode(std::string_view data, std::string& out) {
  encode(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), STD_ALPHABET, true,
         out);
}

bool b64_decode(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_digits(text.substr(0, text.size() - pad), STD_DIGITS, out);
}

bool decode_timestamp_token(std::string_view token, std::uint8_t out[TIMESTAMP_LEN]) {
  if (token.size() != TIMESTAMP_TEXT_LEN) return false;
  std::uint64_t v = 0;
  int bad = 0;  // negative once any character is outside the alphabet
  for (const unsigned char c : token) {
    const int d = URL_DIGITS.of[c];
    bad |= d;
    v = (v << 6) | static_cast<std::uint64_t>(d & 63);
  }
  if (bad < 0) return false;
  for (std::size_t i = 0; i < TIMESTAMP_LEN; ++i) {
    out[i] = static_cast<std::uint8_t>(v >> (8 * (TIMESTAMP_LEN - 1 - i)));
  }
  return true;
}

}  // namespace lx
