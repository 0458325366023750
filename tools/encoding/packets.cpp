/*
 * Turns packets into raw records or text lines and back. write_packet leaves a text line open, so
 * end_packet must follow with the same format; read_packet undoes the encoding of one line or
 * record.
 */
#include "tools/encoding/packets.h"

#include "tools/cli/output.h"
#include "tools/encoding/bytes.h"

namespace tessel {

void write_packet(Format format, std::string_view packet) {
  switch (format) {
    case Format::Raw: {
      std::string head;
      put_u32(head, static_cast<std::uint32_t>(packet.size()));
      out() << head << packet;
      break;
    }
    default: {
      // In pieces, so that a long packet is never held a second time as
      // text; base64 pieces are whole groups of 3 bytes.
      constexpr std::size_t PIECE = 3 << 14;
      std::string text;
      for (std::size_t at = 0; at < packet.size(); at += PIECE) {
        const std::string_view piece = packet.substr(at, PIECE);
        text = format == Format::Hex ? hex_encode(piece) : base64_encode(piece);
        out() << text;
      }
    }
  }
}

void end_packet(Format format, const LineReader& reader, Progress* progress) {
  if (format != Format::Raw) {
    end_output_line(reader, progress);
    return;
  }
  // Flushed only when the reader has no input waiting, which spares a busy run one flush per
  // record.
  if (!reader.input_pending()) out().flush();
  if (progress != nullptr) progress->add();
}

std::optional<std::string> read_packet(Format format, std::string_view line) {
  if (format == Format::Raw) return std::string(line);
  std::string_view text = line;
  std::string compact;
  if (format != Format::Base64) {
    if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
    for (char c : text) {
      if (c != ' ' && c != ':' && c != '\t') compact.push_back(c);
    }
    // Separators only between whole bytes: "02 02 04", "02:02:04".
    const bool separated = compact.size() != text.size();
    // Auto prefers hex: "abcd" would decode as base64 too, but is read as two bytes.
    if (format == Format::Hex || looks_hex(compact)) {
      // n pairs with single separators take 3n - 1 characters: "02:02:04" has 8 and passes, "0202
      // 04" has 7 and is refused.
      if (separated && (text.size() + 1) % 3 != 0) return std::nullopt;
      return hex_decode(compact);
    }
  }
  return base64_decode(line);
}

}  // namespace tessel
