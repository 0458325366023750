/*
 * Turns bytes into base64 text and back in two alphabets, the standard one with '=' padding and
 * the URL one without. One encoder and one decoder serve both forms; the public functions pick the
 * alphabet or digit table and deal with the padding. Both append to the caller's string, and a
 * failed decode cuts it back to its old length. Timestamps have a fixed length, so their two
 * functions do the same conversion directly into a caller's array, with no string to grow.
 */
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

// With all 256 entries filled, any byte can be looked up without a range check. The index is cast
// to unsigned char, as a plain char may be negative.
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
  const std::size_t full = len / 3;
  const std::size_t rest = len - 3 * full;
  // Five bytes make one full group with 2 left over: the tail is then 4 characters with padding,
  // or 3 without.
  const std::size_t tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
  const std::size_t at = out.size();
  out.resize(at + 4 * full + tail);
  char* o = out.data() + at;
  for (std::size_t i = 0; i < 3 * full; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            data[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (rest == 0) return;
  // The missing bytes count as zero, which gives the zero spare bits that decode_digits insists
  // on.
  std::uint32_t v = std::uint32_t{data[3 * full]} << 16;
  if (rest == 2) v |= std::uint32_t{data[3 * full + 1]} << 8;
  *o++ = alphabet[v >> 18];
  *o++ = alphabet[(v >> 12) & 63];
  if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
  if (pad) {
    for (std::size_t k = rest; k < 3; ++k) *o++ = '=';
  }
}

// Decodes unpadded digits; a final group of 2 or 3 characters must leave
// zero bits over.
bool decode_digits(std::string_view text, const Digits& digits, std::string& out) {
  const std::size_t rest = text.size() % 4;
  // A single character left over carries 6 bits, too few for a byte.
  if (rest == 1) return false;
  const std::size_t quads = text.size() / 4;
  const std::size_t start = out.size();
  // Seven characters are one quad and 3 more, giving 3 + 2 = 5 bytes.
  out.resize(start + 3 * quads + (rest == 0 ? 0 : rest - 1));
  char* o = out.data() + start;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  int bad = 0;  // negative once any character is outside the alphabet
  const auto value = [&](unsigned char c) {
    const int d = digits.of[c];
    // Digits from 0 to 63 never set the sign bit, and OR never clears it, so one test at the end
    // covers the whole text.
    bad |= d;
    return static_cast<std::uint32_t>(d & 63);
  };
  // A quad's value is assembled from its digits as they are: one outside
  // the alphabet (-1) spoils it, but also sets `bad`, and then no byte
  // written counts.
  for (std::size_t q = 0; q < quads; ++q, in += 4) {
    const int d0 = digits.of[in[0]], d1 = digits.of[in[1]], d2 = digits.of[in[2]],
              d3 = digits.of[in[3]];
    bad |= d0 | d1 | d2 | d3;
    const std::uint32_t v = static_cast<std::uint32_t>(d0) << 18 |
                            static_cast<std::uint32_t>(d1) << 12 |
                            static_cast<std::uint32_t>(d2) << 6 | static_cast<std::uint32_t>(d3);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // A final group of 2 or 3 characters gives 1 or 2 bytes; the bits it
  // leaves over must be zero.
  bool spare_bits = false;
  if (rest == 2) {
    // "QQ" has the digits 16 and 16, so v is 1040: its top 8 bits give 65 and its low 4 are zero.
    // "QR" leaves 1 in those low bits and is refused, so two texts cannot decode to the same byte.
    const std::uint32_t v = (value(in[0]) << 6) | value(in[1]);
    *o = static_cast<char>(v >> 4);
    spare_bits = (v & 0xF) != 0;
  } else if (rest == 3) {
    const std::uint32_t v = (value(in[0]) << 12) | (value(in[1]) << 6) | value(in[2]);
    o[0] = static_cast<char>(v >> 10);
    o[1] = static_cast<char>(v >> 2);
    spare_bits = (v & 0x3) != 0;
  }
  if (bad < 0 || spare_bits) {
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
  // At most two '=' are dropped, so "QQ==" leaves "QQ", which gives one byte. Any other '='
  // reaches the decoder, which refuses it. Empty text succeeds and appends nothing.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return decode_digits(text.substr(0, text.size() - pad), STD_DIGITS, out);
}

void encode_timestamp_token(const std::uint8_t in[TIMESTAMP_LEN], char out[TIMESTAMP_TEXT_LEN]) {
  static_assert(TIMESTAMP_TEXT_LEN == 8 && TIMESTAMP_LEN == 6);
  // Six bytes are two whole groups of three, so there is no tail to handle. No terminator is
  // written after the 8 characters.
  const std::uint32_t high = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
  const std::uint32_t low = std::uint32_t{in[3]} << 16 | std::uint32_t{in[4]} << 8 | in[5];
  out[0] = URL_ALPHABET[high >> 18];
  out[1] = URL_ALPHABET[(high >> 12) & 63];
  out[2] = URL_ALPHABET[(high >> 6) & 63];
  out[3] = URL_ALPHABET[high & 63];
  out[4] = URL_ALPHABET[low >> 18];
  out[5] = URL_ALPHABET[(low >> 12) & 63];
  out[6] = URL_ALPHABET[(low >> 6) & 63];
  out[7] = URL_ALPHABET[low & 63];
}

bool decode_timestamp_token(std::string_view token, std::uint8_t out[TIMESTAMP_LEN]) {
  static_assert(TIMESTAMP_TEXT_LEN == 8 && TIMESTAMP_LEN == 6);
  if (token.size() != TIMESTAMP_TEXT_LEN) return false;
  const auto* c = reinterpret_cast<const unsigned char*>(token.data());
  const int d[8] = {URL_DIGITS.of[c[0]], URL_DIGITS.of[c[1]], URL_DIGITS.of[c[2]],
                    URL_DIGITS.of[c[3]], URL_DIGITS.of[c[4]], URL_DIGITS.of[c[5]],
                    URL_DIGITS.of[c[6]], URL_DIGITS.of[c[7]]};
  // A character outside the alphabet has digit -1, which sets the sign bit.
  if ((d[0] | d[1] | d[2] | d[3] | d[4] | d[5] | d[6] | d[7]) < 0) return false;
  // Each digit is now known to be 0 to 63, so the shifts stay within 24 bits. The first write to
  // out comes after the checks, so a refused token leaves it untouched.
  const auto high = static_cast<std::uint32_t>(d[0] << 18 | d[1] << 12 | d[2] << 6 | d[3]);
  const auto low = static_cast<std::uint32_t>(d[4] << 18 | d[5] << 12 | d[6] << 6 | d[7]);
  out[0] = static_cast<std::uint8_t>(high >> 16);
  out[1] = static_cast<std::uint8_t>(high >> 8);
  out[2] = static_cast<std::uint8_t>(high);
  out[3] = static_cast<std::uint8_t>(low >> 16);
  out[4] = static_cast<std::uint8_t>(low >> 8);
  out[5] = static_cast<std::uint8_t>(low);
  return true;
}

}  // namespace lx
