#include "tools/encoding/bytes.h"

#include <algorithm>
#include <bit>

#include "abi/json_writer.h"
#include "abi/text.h"
#include "tools/cli/escape.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace tessel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none: the
// shortest piece from i that the library's check accepts, since no
// sequence has a valid proper prefix.
std::size_t utf8_seq(std::string_view s, std::size_t i) {
  constexpr std::size_t LONGEST = 4;
  for (std::size_t n = 1; n <= LONGEST && i + n <= s.size(); ++n) {
    if (lx::valid_utf8(s.substr(i, n))) return n;
  }
  return 0;
}

// The bytes the tool writes in its own way: \u0008 and \u000c where the
// library's writer has \b and \f, and \ufffd for a byte outside valid
// UTF-8 (`seq` 0); "" for the rest.
std::string_view own_escape(char c, std::size_t seq) {
  if (seq == 0) return "\\ufffd";
  if (c == '\b') return "\\u0008";
  if (c == '\f') return "\\u000c";
  return "";
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Valid UTF-8 without \b and \f is the library's text exactly, and the
  // commonest: a long reading then costs one pass and no copy.
  if (s.find('\b') == std::string_view::npos && s.find('\f') == std::string_view::npos &&
      lx::valid_utf8(s)) {
    lx::append_json_string(out, s);
    return;
  }
  std::string run;
  // Through the library's writer, without its quotes.
  const auto append_run = [&](std::string_view text) {
    run.clear();
    lx::append_json_string(run, text);
    out.append(run, 1, run.size() - 2);
  };
  out.push_back('"');
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const std::size_t seq = utf8_seq(s, i);
    const std::string_view escape = own_escape(s[i], seq);
    if (escape.empty()) {
      i += seq;
      continue;
    }
    append_run(s.substr(start, i - start));
    out += escape;
    i += seq == 0 ? 1 : seq;
    start = i;
  }
  append_run(s.substr(start));
  out.push_back('"');
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  lx::b64_encode(bytes, out);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // The library reads exact padding only; what a line leaves out is added.
  std::string padded;
  if (text.size() % 4 != 0 && !text.ends_with('=')) {
    padded.reserve(text.size() + 3);
    padded.append(text).append(4 - text.size() % 4, '=');
    text = padded;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  if (!lx::b64_decode(text, out)) return std::nullopt;
  return out;
}

bool looks_hex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string> hex_decode(std::string_view text) {
  if (!looks_hex(text)) return std::nullopt;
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

std::string printable(std::string_view bytes) {
  std::string out = "\"";
  append_escaped(out, bytes, Escape::Quoted);
  out.push_back('"');
  return out;
}

std::string printable_short(std::string_view bytes) {
  if (bytes.size() <= MAX_SHOWN_BYTES) return printable(bytes);
  std::size_t cut = 0;
  for (;;) {
    const std::size_t n = std::max<std::size_t>(utf8_seq(bytes, cut), 1);
    if (cut + n > MAX_SHOWN_BYTES) break;
    cut += n;
  }
  return printable(bytes.substr(0, cut)) + "... (" + std::to_string(bytes.size()) + " bytes)";
}

void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

void put_u32(std::string& out, std::uint32_t v) { lx::append_be32(out, v); }

void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}

void put_f64(std::string& out, double v) { put_u64(out, std::bit_cast<std::uint64_t>(v)); }

void put_text(std::string& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

void put_opt_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    put_text(out, *text);
  } else {
    put_u32(out, 0xFFFFFFFFu);
  }
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
  return lx::load_be32(bytes_of(bytes) + at);
}

}  // namespace tessel
