/*
 * Decodes one packet per line from hex or base64 and prints its fields, its body and the result of
 * both checksums. describe() checks the length before it reads the fields, writes the report into
 * a string stream and returns the failure, if any, as text. The main loop prints the report and
 * passes the failure on as a line error, so a packet with a wrong checksum is still described in
 * full. For difference packets the mask width is not in the data and is found by trial.
 */
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "cli.h"
#include "codec.h"
#include "lib.h"
#include "lumbravexion_tessel.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel inspect [--format auto|hex|base64] [FILE...]

Describes fusion packets, one per input line, without any state: command
and kind (full, heartbeat, difference; secure flag), route, source id,
template id, timestamp (also as a UTC date and time when it reads as
milliseconds since 1970 between the years 2000 and 2100), body (text for a
full packet; hex, change mask and carried values for a difference packet)
and both checksums: the CRC-8 of the body and the CRC-16 of the packet.

Input comes from the FILEs in order, or standard input when there are none
("-" names standard input). Each line is hex when it holds only hex digits
and has an even length, else standard base64 (padding optional).

A difference packet does not say how many values its template has, so the
width of its change mask is found by trying 1 to 16 bytes; the report names
the width that accounts for the body exactly and any others that would.

Options:
  --format F   read every line as hex or as base64 instead of guessing
  -h, --help   show this help

Empty lines are skipped. A line that is neither hex nor base64, a packet
cut short, and a checksum mismatch are reported on standard error with the
file and line number.

Exit status: 0 every packet whole and both checksums right, 1 otherwise,
2 usage error.
)";

// Splits the time into whole days and the rest of the day: 1700000000123 gives
// 2023-11-14T22:13:20.123Z. The caller passes only times from 2000 up to 2100, so the year has
// four digits.
std::string utc_time(std::uint64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{ms}};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%03ldZ", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(hms.subseconds().count()));
  return buf;
}

// One value carried by a difference body. The text is a view into the body and is valid only as
// long as the packet's bytes are.
struct DiffEntry {
  unsigned index;
  std::string_view text;
};

// The entries of a difference body read with a mask of `width` bytes, or
// false when the body does not parse exactly with that width.
bool read_difference(std::string_view body, std::size_t width, std::vector<DiffEntry>& entries) {
  entries.clear();
  if (body.size() < width) return false;
  std::size_t at = width;
  for (std::size_t k = 0; k < width * 8; ++k) {
    // The mask is stored with its highest byte first: with a width of 2, bits 0 to 7 are in
    // body[1] and bits 8 to 15 in body[0].
    const auto mask_byte = static_cast<unsigned char>(body[width - 1 - k / 8]);
    if ((mask_byte >> (k % 8) & 1) == 0) continue;
    // Each set bit needs a length byte and that many bytes after it. Running out of either rules
    // this width out.
    if (at >= body.size()) return false;
    const std::size_t len = static_cast<unsigned char>(body[at++]);
    if (at + len > body.size()) return false;
    entries.push_back({static_cast<unsigned>(k), body.substr(at, len)});
    at += len;
  }
  // Left-over bytes rule the width out too. The body 05 01 41 02 42 43 fits width 1: mask 05 sets
  // bits 0 and 2, which take "A" and "BC" and end at byte 6.
  return at == body.size();
}

// Reports the smallest width that fits and lists the others, since a body can be ambiguous. The
// bytes 01 02 00 00 fit width 1, as value 0 with two zero bytes, and also width 2, as values 1 and
// 8, both empty.
void describe_difference(std::ostream& out, std::string_view body) {
  std::vector<DiffEntry> entries, first;
  std::size_t width = 0;
  std::vector<std::size_t> others;
  for (std::size_t w = 1; w <= 16; ++w) {
    if (!read_difference(body, w, entries)) continue;
    if (width == 0) {
      width = w;
      // Copied, because the next try clears entries.
      first = entries;
    } else {
      others.push_back(w);
    }
  }
  if (width == 0) {
    out << "  mask:        no width from 1 to 16 bytes fits the body\n";
    return;
  }
  out << "  mask:        " << hex_encode(body.substr(0, width)) << " (" << width << " byte"
      << (width == 1 ? "" : "s") << "), values ";
  for (std::size_t i = 0; i < first.size(); ++i) out << (i ? ", " : "") << first[i].index;
  if (first.empty()) out << "none";
  out << '\n';
  if (!others.empty()) {
    out << "               (widths that would also fit:";
    for (auto w : others) out << ' ' << w;
    out << ")\n";
  }
  for (const auto& e : first) {
    const std::string label = "value " + std::to_string(e.index) + ":";
    // Pads the label to 13 characters so that the values line up with the fields above: "value 0:"
    // gets 5 spaces, "value 127:" gets 3.
    out << "  " << label << std::string(label.size() < 13 ? 13 - label.size() : 1, ' ')
        << printable(e.text) << '\n';
  }
}

// Writes the report of one packet; returns "" or the failure to report.
std::string describe(std::ostream& out, std::string_view p) {
  // Reading the route count in p[1] needs two bytes. Packets of 5 to 11 bytes pass here but fail
  // the next test, whose minimum is 12 even for an empty route.
  if (p.size() < 5)
    return "packet too short: " + std::to_string(p.size()) + " bytes, a packet has at least 12";
  const std::size_t r = static_cast<unsigned char>(p[1]);
  if (p.size() < 4 * r + 12) {
    return "packet cut short: " + std::to_string(p.size()) + " bytes, its route of " +
           std::to_string(r) + " needs at least " + std::to_string(4 * r + 12);
  }
  std::uint64_t slot[9];
  if (lx_parse_header_min(bytes_of(p), p.size(), slot, 9) != 1) {
    return "the library could not read the header";
  }
  // There are 9 + 4r bytes before the body and 3 checksum bytes after it. With a route of 2, a
  // 25-byte packet has its 5-byte body at offset 17. The length test above keeps this subtraction
  // from wrapping below zero.
  const std::string_view body = p.substr(9 + 4 * r, p.size() - 12 - 4 * r);
  const auto base = static_cast<std::uint8_t>(slot[1]);
  out << "  length:      " << p.size() << " bytes\n";
  out << "  command:     " << slot[0] << " (" << kind_name(base) << ")\n";
  out << "  secure:      " << (slot[2] ? "yes" : "no") << '\n';
  out << "  route:      ";
  for (std::size_t i = 0; i < r; ++i) out << ' ' << get_u32(p, 2 + 4 * i);
  if (r == 0) out << " (empty)";
  out << "\n  source aid:  " << slot[5] << "\n  tid:         " << slot[6] << '\n';
  out << "  timestamp:   " << slot[7];
  // The bounds are the starts of 2000 and 2100 in milliseconds; a timestamp outside them is
  // printed as a bare number.
  if (slot[7] >= 946684800000ull && slot[7] < 4102444800000ull) {
    out << " (" << utc_time(slot[7]) << ')';
  }
  out << "\n  body:        " << body.size() << " bytes\n";
  if (base == CMD_FULL) {
    out << "  text:        " << printable(body) << '\n';
  } else if (!body.empty()) {
    out << "  hex:         " << hex_encode(body, ' ') << '\n';
  }
  if (base == CMD_DIFFERENCE) describe_difference(out, body);

  std::string failure;
  const auto crc8 = static_cast<unsigned char>(p[p.size() - 3]);
  // The CRC-8 covers the body alone, so damage to the header shows up only in the CRC-16.
  const std::uint8_t want8 = lx_crc8(bytes_of(body), body.size(), 0x07, 0);
  out << "  crc-8:       " << hex_encode(p.substr(p.size() - 3, 1));
  if (crc8 == want8) {
    out << " ok\n";
  } else {
    out << " MISMATCH (body gives " << hex_encode(std::string(1, static_cast<char>(want8)))
        << ")\n";
    failure = "CRC-8 mismatch";
  }
  out << "  crc-16:      " << hex_encode(p.substr(p.size() - 2));
  if (slot[8] == 1) {
    out << " ok\n";
  } else {
    // The CRC-16 covers everything before its own two bytes, the CRC-8 included. It is worked out
    // again here only to show the expected value; the verdict came from the header parser in
    // slot[8].
    const std::uint16_t want = lx_crc16_ccitt(bytes_of(p), p.size() - 2, 0x1021, 0xFFFF);
    // High byte first, to match the order in the packet: 0x1234 becomes the bytes 12 34.
    const char w[2] = {static_cast<char>(want >> 8), static_cast<char>(want & 0xFF)};
    out << " MISMATCH (packet gives " << hex_encode(std::string_view(w, 2)) << ")\n";
    failure = failure.empty() ? "CRC-16 mismatch" : "CRC-8 and CRC-16 mismatch";
  }
  return failure;
}

int inspect_main(const Args& args) {
  const std::string format = args.get("--format").value_or("auto");
  if (format != "auto" && format != "hex" && format != "base64") {
    throw UsageError("--format must be auto, hex or base64, not '" + format + "'");
  }
  LineReader reader("inspect", args.files);
  Reporter report("inspect");
  Line line;
  bool first = true;
  while (reader.next(line)) {
    if (line.text.empty()) continue;
    // In auto mode hex is tried first, so a line such as "abcd", which is also valid base64, is
    // read as two bytes of hex.
    const bool hex = format == "hex" || (format == "auto" && looks_hex(line.text));
    const auto packet = hex ? hex_decode(line.text) : base64_decode(line.text);
    if (!first) std::cout << '\n';
    first = false;
    std::cout << line.file << ':' << line.number << ":\n";
    if (!packet) {
      std::cout << "  not a packet: the line is neither hex nor base64\n";
      report.line_error(line, hex ? "not hex" : "neither hex nor base64");
      continue;
    }
    std::ostringstream out;
    const std::string failure = describe(out, *packet);
    std::cout << out.str();
    if (!failure.empty()) {
      // An empty report means that describe() gave up before writing any field. The reason then
      // goes under the line's heading, which would otherwise stand alone; checksum failures
      // already appear in the report.
      if (out.str().empty()) std::cout << "  " << failure << '\n';
      report.line_error(line, failure);
    }
  }
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_inspect(const std::vector<std::string>& args) {
  return run_command("inspect", HELP, {{"--format", true}}, args, inspect_main);
}

}  // namespace tessel
