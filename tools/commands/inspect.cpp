/*
 * Turns each input line into a packet and explains its contents without needing any earlier
 * packet. inspect_main decodes a line and hands the bytes to describe, which reads the header,
 * body and checksums and passes difference bodies on to describe_difference. Both write into a
 * Report, which builds a text and a JSON rendering side by side, so one pass serves either output.
 * Problems are collected there in two groups, failures and defects, and inspect_main joins them
 * into one message for the shared error reporter, which also supplies the exit status.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/output.h"
#include "tools/cli/progress.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/encoding/packets.h"
#include "tools/library/calls.h"
#include "wire/wire.h"

namespace tessel {
namespace {

// This text states limits that the code below holds as literals: mask widths of 1 to 16 in
// describe_difference and the 2000 to 2100 window in describe. Change them together.
constexpr std::string_view HELP =
    R"(Usage: tessel inspect [--format auto|hex|base64|raw] [--json] [FILE...]

Describes fusion packets, one per input line, without any state: command
and kind (full, heartbeat, difference; secure flag), route, source id,
template id, timestamp (also as a UTC date and time when it reads as
milliseconds since 1970 between the years 2000 and 2100), body (text for a
full packet; hex, change mask and carried values for a difference packet),
both checksums (the CRC-8 of the body and the CRC-16 of the packet) and
every defect found.

Input comes from the FILEs in order, or standard input when there are none
("-" names standard input). Each line is hex when it holds only hex digits
(an even number, optionally after "0x" and with spaces or colons between
bytes, as this command prints them), else standard base64 (padding
optional).

A difference packet does not say how many values its template has, so the
width of its change mask is found by trying 1 to 16 bytes; the report names
the width that accounts for the body exactly and any others that would.

Options:
  --format F   read every line as hex or as base64 instead of guessing, or
               read raw records (a 4-byte big-endian length and the packet,
               as "tessel send --format raw" writes them)
  --json       one JSON object per packet instead of the text report
  -o, --output FILE, -q, --quiet, -v, --verbose, --progress, -h, --help:
               as for every command (see "tessel --help")

Empty lines are skipped. A line that is neither hex nor base64, a packet
cut short, a checksum mismatch and a defect (a heartbeat with a body, a
difference body that no mask width accounts for, bytes after the last
difference entry, a command that is not a data command, a full packet
without a reading a sender could make) are reported on
standard error with the file and line number.

Exit status: 0 every packet whole and sound, 1 otherwise (or output could
not be written), 2 usage error.
)";

// Splits the time into whole days, which give the calendar date, and the remainder, which gives
// the clock time. For example, 946684800000 becomes 2000-01-01T00:00:00.000Z. The caller passes
// only values inside its date window, so the year has four digits and the 24 characters fit the
// buffer.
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

// One packet's report, kept both as text lines and as JSON members.
class Report {
 public:
  // Adds one value to both renderings; json must already be valid JSON, since it is inserted as it
  // stands.
  void field(std::string_view name, const std::string& text, const std::string& json) {
    const std::string label = std::string(name) + ":";
    // The label with its colon is padded to 13 columns, so values start in column 16 after the
    // two-space indent: "tid:" gets 9 spaces. A label of 13 characters or more still gets one
    // space. The indents in note and text match this width.
    text_ +=
        "  " + label + std::string(label.size() < 13 ? 13 - label.size() : 1, ' ') + text + '\n';
    member(json_name(name), json);
  }
  void note(const std::string& text) { text_ += "               " + text + '\n'; }
  // Adds a member to the JSON only, with its name used unchanged. The first member opens the
  // object and later ones add a comma; json() supplies the closing brace.
  void member(const std::string& name, const std::string& json) {
    json_ += json_.empty() ? "{" : ",";
    append_json_string(json_, name);
    json_ += ':' + json;
  }
  void defect(const std::string& what) { defects_.push_back(what); }
  // Joins successive failures, so a packet with both checksums wrong reads "CRC-8 mismatch; CRC-16
  // mismatch".
  void failure(const std::string& what) {
    failure_ = failure_.empty() ? what : failure_ + "; " + what;
  }

  const std::string& failure() const { return failure_; }
  const std::vector<std::string>& defects() const { return defects_; }
  std::string text() const {
    std::string t = text_;
    for (const auto& d : defects_) t += "  defect:      " + d + '\n';
    return t;
  }
  // Call this once, after every other member has been added: it appends the defects list to the
  // stored members, so a second call would repeat that list.
  std::string json() {
    std::string list = "[";
    for (std::size_t i = 0; i < defects_.size(); ++i) {
      if (i) list += ',';
      append_json_string(list, defects_[i]);
    }
    member("defects", list + "]");
    return json_ + "}";
  }

 private:
  // Makes a label usable as a JSON key: "source aid" becomes "source_aid" and "crc-8" becomes
  // "crc_8".
  static std::string json_name(std::string_view name) {
    std::string n(name);
    for (char& c : n) {
      if (c == ' ' || c == '-') c = '_';
    }
    return n;
  }
  std::string text_, json_, failure_;
  std::vector<std::string> defects_;
};

std::string quoted(std::string_view s) {
  std::string j;
  append_json_string(j, s);
  return j;
}

// One carried value: its bit number in the mask and its bytes. The text is a view into the packet
// body, so it must not outlive the packet.
struct DiffEntry {
  unsigned index;
  std::string_view text;
};

// The entries of a difference body read with a mask of `width` bytes, and
// where they end; false when an entry runs past the body.
bool read_difference(std::string_view body, std::size_t width, std::vector<DiffEntry>& entries,
                     std::size_t& end) {
  entries.clear();
  if (body.size() < width) return false;
  std::size_t at = width;
  for (std::size_t k = 0; k < width * 8; ++k) {
    // The mask is big-endian: value 0 is the lowest bit of its last byte. With width 2 and mask
    // bytes 01 02, the set bits are 1 and 8.
    const auto mask_byte = static_cast<unsigned char>(body[width - 1 - k / 8]);
    if ((mask_byte >> (k % 8) & 1) == 0) continue;
    // Each set bit needs a length byte, followed by that many bytes of text. An entry may end
    // exactly at the end of the body, and a length of zero gives an empty value.
    if (at >= body.size()) return false;
    const std::size_t len = static_cast<unsigned char>(body[at++]);
    if (at + len > body.size()) return false;
    entries.push_back({static_cast<unsigned>(k), body.substr(at, len)});
    at += len;
  }
  end = at;
  return true;
}

// Tries every width and keeps the narrowest that uses up the whole body, listing the rest as
// alternatives. The body 01 03 00 00 00 fits twice: width 1 reads value 0 with three bytes, and
// width 2 reads values 0, 1 and 8, all empty.
void describe_difference(Report& report, std::string_view body) {
  std::vector<DiffEntry> entries, first;
  std::size_t width = 0, end = 0, prefix_width = 0, prefix_end = 0;
  std::vector<std::size_t> others;
  for (std::size_t w = 1; w <= 16; ++w) {
    if (!read_difference(body, w, entries, end)) continue;
    // The entries parsed but bytes are left over. The narrowest such width is remembered only to
    // word the defect when no width fits exactly.
    if (end != body.size()) {
      if (prefix_width == 0) {
        prefix_width = w;
        prefix_end = end;
      }
      continue;
    }
    if (width == 0) {
      width = w;
      first = entries;
    } else {
      others.push_back(w);
    }
  }
  // An empty body also ends here, because it is shorter than even a one-byte mask.
  if (width == 0) {
    report.field("mask", "no width from 1 to 16 bytes fits the body", "null");
    if (prefix_width != 0) {
      report.defect(std::to_string(body.size() - prefix_end) +
                    " bytes after the last difference entry (with a " +
                    std::to_string(prefix_width) + "-byte mask)");
    } else {
      report.defect("no change mask of 1 to 16 bytes accounts for the difference body");
    }
    return;
  }
  std::string values, json_values;
  for (std::size_t i = 0; i < first.size(); ++i)
    values += (i ? ", " : "") + std::to_string(first[i].index);
  report.field("mask",
               hex_encode(body.substr(0, width)) + " (" + std::to_string(width) + " byte" +
                   (width == 1 ? "" : "s") + "), values " + (first.empty() ? "none" : values),
               quoted(hex_encode(body.substr(0, width))));
  if (!others.empty()) {
    std::string list;
    for (auto w : others) list += ' ' + std::to_string(w);
    report.note("(widths that would also fit:" + list + ")");
  }
  for (const auto& e : first) {
    report.field("value " + std::to_string(e.index), printable(e.text), quoted(e.text));
  }
}

// Writes the report of one packet; returns "" or the failure to report.
void describe(Report& report, std::string_view p) {
  // The size checks run before the bytes they protect are read: this one before the route count in
  // byte 1, the next before the route itself. Returning before any field is added leaves the text
  // empty, which inspect_main uses to print the failure in its place.
  if (p.size() < LX_PACKET_MIN_LEN) {
    report.failure("packet too short: " + std::to_string(p.size()) +
                   " bytes, a packet has at least 12 bytes");
    return;
  }
  // The cast keeps counts above 127 positive; a signed char would turn them into huge sizes.
  const std::size_t r = static_cast<unsigned char>(p[1]);
  if (p.size() < LX_PACKET_HEADER_LEN(r)) {
    report.failure("packet cut short: " + std::to_string(p.size()) + " bytes, its route of " +
                   std::to_string(r) + " needs at least " +
                   std::to_string(LX_PACKET_HEADER_LEN(r)));
    return;
  }
  std::uint64_t slot[LX_PACKET_META_SLOTS];
  if (lx_parse_header_min(bytes_of(p), p.size(), slot, LX_PACKET_META_SLOTS) != 1) {
    report.failure("the library could not read the header");
    return;
  }
  const std::string_view body = packet_body(p, slot);
  // The kind and the checks below use this base command, while the report prints the command
  // number from slot 0.
  const auto base = static_cast<std::uint8_t>(slot[1]);
  const auto num = [](std::uint64_t v) { return std::to_string(v); };
  report.field("length", num(p.size()) + " bytes", num(p.size()));
  report.field("command", num(slot[0]) + " (" + kind_name(base) + ")", num(slot[0]));
  report.member("kind", quoted(kind_name(base)));
  report.field("secure", slot[2] ? "yes" : "no", slot[2] ? "true" : "false");
  std::string route, route_json = "[";
  for (std::size_t i = 0; i < r; ++i) {
    route += ' ' + num(get_u32(p, 2 + 4 * i));
    route_json += (i ? "," : "") + num(get_u32(p, 2 + 4 * i));
  }
  report.field("route", r == 0 ? "(empty)" : route.substr(1), route_json + "]");
  report.field("source aid", num(slot[5]), num(slot[5]));
  report.field("tid", num(slot[6]), num(slot[6]));
  // The window runs from the start of 2000 up to, but not including, the start of 2100, in
  // milliseconds. Outside it the timestamp is shown as a bare number and the JSON has no "time"
  // member.
  const bool dated = slot[7] >= 946684800000ull && slot[7] < 4102444800000ull;
  report.field("timestamp", num(slot[7]) + (dated ? " (" + utc_time(slot[7]) + ")" : ""),
               num(slot[7]));
  if (dated) report.member("time", quoted(utc_time(slot[7])));
  report.field("body", num(body.size()) + " bytes", num(body.size()));
  if (base == lx::CMD_FULL) {
    report.field("text", printable(body), quoted(body));
    if (const std::string why = full_body_defect(body); !why.empty()) report.defect(why);
  } else if (!body.empty()) {
    report.field("hex", hex_encode(body, ' '), quoted(hex_encode(body)));
  }
  if (base == lx::CMD_DIFF) describe_difference(report, body);
  if (base == lx::CMD_HEARTBEAT && !body.empty()) {
    report.defect("a heartbeat with a body of " + num(body.size()) + " bytes");
  }
  if (!lx::cmd_is_data(base)) {
    report.defect("command " + num(slot[0]) + " is not a data command");
  }

  // The packet ends with three checksum bytes: the CRC-8 of the body alone, then the CRC-16 of
  // everything before its own two bytes, the CRC-8 included. A mismatch is recorded as a failure
  // but does not stop the report.
  const auto crc8 = static_cast<unsigned char>(p[p.size() - 3]);
  const std::uint8_t want8 = lx_crc8(bytes_of(body), body.size(), 0x07, 0);
  const std::string crc8_hex = hex_encode(p.substr(p.size() - 3, 1));
  if (crc8 == want8) {
    report.field("crc-8", crc8_hex + " ok", quoted(crc8_hex));
  } else {
    report.field("crc-8",
                 crc8_hex + " MISMATCH (body gives " +
                     hex_encode(std::string(1, static_cast<char>(want8))) + ")",
                 quoted(crc8_hex));
    report.failure("CRC-8 mismatch");
  }
  report.member("crc8_ok", crc8 == want8 ? "true" : "false");
  const std::string crc16_hex = hex_encode(p.substr(p.size() - 2));
  if (slot[8] == 1) {
    report.field("crc-16", crc16_hex + " ok", quoted(crc16_hex));
  } else {
    // The verdict comes from the header parser in slot 8; the checksum is computed again only to
    // show the expected value, high byte first to match the packet's order.
    const std::uint16_t want = lx_crc16_ccitt(bytes_of(p), p.size() - 2, 0x1021, 0xFFFF);
    const char w[2] = {static_cast<char>(want >> 8), static_cast<char>(want & 0xFF)};
    report.field("crc-16",
                 crc16_hex + " MISMATCH (packet gives " + hex_encode(std::string_view(w, 2)) + ")",
                 quoted(crc16_hex));
    report.failure("CRC-16 mismatch");
  }
  report.member("crc16_ok", slot[8] == 1 ? "true" : "false");
}

// Handles one packet per non-empty line and carries on after a bad one, so a single run reports
// every problem.
int inspect_main(const Args& args) {
  const Format format = parse_format(args, Format::Auto, true);
  const bool json = args.has("--json");
  LineReader reader("inspect", args.files, format == Format::Raw);
  Reporter& errors = reporter();
  Progress progress(&reader, "packets");
  Line line;
  bool first = true;
  while (reader.next(line)) {
    if (line.text.empty()) continue;
    progress.add();
    const auto packet = read_packet(format, line.text);
    Report report;
    if (!packet) {
      report.failure(format == Format::Hex ? "not hex" : "neither hex nor base64");
    } else {
      describe(report, *packet);
    }
    // Defects are added to the failure here, so either kind makes the line an error. In the JSON
    // they stay apart, as "error" and "defects".
    std::string failure = report.failure();
    for (const auto& d : report.defects()) failure += (failure.empty() ? "" : "; ") + d;
    if (json) {
      // These members must go in before json() closes the object.
      report.member("file", quoted(line.file));
      report.member("line", std::to_string(line.number));
      if (!report.failure().empty()) report.member("error", quoted(report.failure()));
      out() << report.json() << '\n';
    } else {
      if (!first) out() << '\n';
      out() << line.file << ':' << std::uint64_t{line.number} << ":\n";
      const std::string text = report.text();
      out() << text;
      if (!packet) {
        out() << "  not a packet: the line is neither hex nor base64\n";
      } else if (text.empty()) {
        out() << "  " << report.failure() << '\n';
      }
    }
    first = false;
    if (!failure.empty()) errors.line_error(line, failure);
  }
  progress.finish();
  return errors.exit_status(reader.open_failures());
}

}  // namespace

// The flag beside each option tells whether it takes a value: --format does, --json does not.
int cmd_inspect(const std::vector<std::string>& args) {
  return run_command("inspect", HELP, {{"--format", true}, {"--json", false}}, args, inspect_main);
}

}  // namespace tessel
