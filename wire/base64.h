// Strict base64 forms used on the wire and in files.
#ifndef LX_WIRE_BASE64_H
#define LX_WIRE_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lx {

// A packet timestamp: 6 bytes, whose text form is exactly 8 characters of
// unpadded base64url.
inline constexpr std::size_t TIMESTAMP_LEN = 6;
inline constexpr std::size_t TIMESTAMP_TEXT_LEN = 8;

// Unpadded base64url (RFC 4648 section 5 alphabet, no '=').
void b64url_encode(const std::uint8_t* data, std::size_t len, std::string& out);
// Fails on any character outside the alphabet, '=' included, and on a
// length that leaves bits over (len % 4 == 1) or non-zero padding bits.
bool b64url_decode(std::string_view text, std::string& out);  // appends only on success

// Standard base64 (RFC 4648 section 4) with '=' padding.
void b64_encode(std::string_view data, std::string& out);
// Requires exact padding and zero unused bits; no white space. Appends the
// bytes to `out` only on success.
bool b64_decode(std::string_view text, std::string& out);

// The 6 bytes of a timestamp to their 8-character token, as b64url_encode
// writes it.
void encode_timestamp_token(const std::uint8_t in[TIMESTAMP_LEN], char out[TIMESTAMP_TEXT_LEN]);
// The 8-character token to its 6 bytes; false for anything else.
bool decode_timestamp_token(std::string_view token, std::uint8_t out[TIMESTAMP_LEN]);

}  // namespace lx

#endif
