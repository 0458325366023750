/*
 * Builds JSON text by appending to a string the caller owns, without clearing what it already
 * holds. Objects are written member by member, each value going to the string, integer or double
 * writer by the type it holds, while raw JSON is inserted unchecked and so must already be valid.
 */
#include "abi/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "abi/text.h"

namespace lx {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied in runs.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default: {
        const char u[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(u, sizeof u);
      }
    }
  }
  // After a final escape run equals s.size(), and this appends nothing.
  out.append(s, run);
  out.push_back('"');
}

void append_json_double(std::string& out, double v) {
  // JSON has no infinity or NaN; null is what every reader accepts.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Negative zero compares equal too and loses its sign.
  if (v == 0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e±xx.
  char sci[32];
  // The longest such text, as in -1.7976931348623157e+308, takes 24 characters, so the conversion
  // cannot run out of room.
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  std::string_view text(sci, static_cast<std::size_t>(end - sci));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e_at = std::min(text.find('e'), text.size());
  char digit_buf[sizeof sci];
  std::size_t n = 0;
  digit_buf[n++] = text[0];
  // Drops the point: 1.2345e+03 has its e at 6, and the four digits from index 2 make 12345.
  if (e_at > 2) {
    text.copy(digit_buf + n, e_at - 2, 2);
    n += e_at - 2;
  }
  const std::string_view digits(digit_buf, n);
  int exp = 0;
  // Starts past the exponent's sign because from_chars rejects a plus.
  if (e_at + 2 < text.size()) {
    std::from_chars(text.data() + e_at + 2, text.data() + text.size(), exp);
    if (text[e_at + 1] == '-') exp = -exp;
  }

  // Digits 12 with exponent -4 give 0.00012; 15 with exponent 3 is padded to 1500.0; 12345 with
  // exponent 3 is split into 1234.5.
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(exp) + 1);
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out += digits.substr(1);
  }
  out.push_back('e');
  out.push_back(exp < 0 ? '-' : '+');
  append_decimal(out, static_cast<std::uint64_t>(exp < 0 ? -exp : exp));
}

void append_json_object(std::string& out, const JsonObject& obj) {
  out.push_back('{');
  bool first = true;
  for (const auto& [name, value] : obj) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out.push_back(':');
    if (const auto* s = std::get_if<std::string>(&value)) {
      append_json_string(out, *s);
    } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      append_decimal(out, *u);
    } else if (const auto* d = std::get_if<double>(&value)) {
      append_json_double(out, *d);
    } else {
      out += std::get<RawJson>(value).text;
    }
  }
  out.push_back('}');
}

}  // namespace lx
