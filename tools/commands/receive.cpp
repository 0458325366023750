/*
 * Turns packets back into readings, writing one output line for each input line whatever becomes
 * of it. A line is decoded for the command's own checks and handed to the library as base64; the
 * reply, or an error object, is printed. Templates runs beside the library and remembers how many
 * values each template has, so that malformed packets the library accepts can be named and refused
 * differences explained. For one packet the order is meet, receive_packet, then defect or
 * apply_failure.
 */
#include <map>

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
#include "tools/library/registry_root.h"
#include "wire/wire.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel receive [OPTIONS] [FILE...]

Turns fusion packets back into readings: each input line is one packet in
padded standard base64 (as "tessel send" writes them), each output line the
reading as a compact JSON object, for example
  {"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,
   "source_aid":7,"tid":24,"timestamp_raw":1700000000000},"id":"D1","s":"1",
   "s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5,"t_raw":1700000000000}
(on one line). Input comes from the FILEs in order, or standard input when
there are none ("-" names standard input).

A heartbeat or difference packet needs its template: the full packet must
have come first on the same context, or --registry must name the directory
in which an earlier "tessel receive" kept the templates it learned.

Options:
  --ctx N          receiving context (default 0); contexts live in the process
  --registry DIR   read and keep templates in files below DIR (created if
                   needed; must be a writable directory, and not one that
                   tessel send uses)
  --sync           flush every registry save to the disk before going on,
                   so that a power cut loses none (slower; see
                   docs/durability.md)
  --shared-registry  use a --registry directory that tessel send uses
  --format F       packets as base64 (default), hex, or raw records (a 4-byte
                   big-endian length and the packet, as "tessel send
                   --format raw" writes them)
  --strict         refuse malformed packets that the library accepts; stop
                   at a line longer than --max-line
  --max-line BYTES refuse lines (raw records) longer than BYTES: each is
                   reported with its number and gives an empty output line,
                   and is never held in memory whole
  --max-reading BYTES  refuse a packet whose reading is longer than BYTES
                   (default 1048576): its output line is
                   {"error":"reading_too_large"}; the packet is applied all
                   the same, so later readings that fit come back right. A
                   heartbeat of 16 bytes repeats its template's whole
                   reading, so this bounds what a sender can make this
                   command write
  -o, --output FILE, -q, --quiet, -v, --verbose, --progress, -h, --help:
               as for every command (see "tessel --help")

A packet that cannot be received gives the library's error object as its
output line, e.g. {"error":"invalid_packet_b64"} or
{"__packet_meta__":{...},"error":"CRC16 mismatch"}, and a message with file,
line number and reason on standard error. A registry file that cannot be
saved gives {"error":"registry_save_failed","reason":"..."}; the packet was
applied all the same, and the next packet of the source saves again. An empty input line gives an
empty output line and is no error, so "tessel send | tessel receive" keeps
lines aligned.

The library accepts some malformed packets: a change mask naming values
beyond the template's, bytes after the last difference entry, a heartbeat
with a body, a full packet without a reading that a sender could make
(answered, but no template is learned from it). Such a packet is received with a warning, or refused with
--strict: its output line is then {"error":"malformed packet: ..."}.

Exit status: 0 all packets received, 1 some lines failed or output could
not be written, 2 usage error.
)";

// The value count of each template this run has seen, per source, from
// full packets and registry files, to check the differences against.
class Templates {
 public:
  // Without a registry, the counts come from the full packets of this run alone.
  explicit Templates(std::optional<std::string> registry) : registry_(std::move(registry)) {}

  // Reads the source's registry file before the library may replace it.
  void meet(const PacketParts& p) {
    auto& source = sources_[p.aid];
    // emplace leaves a count that is already known alone, so what this run saw in a full packet
    // wins over the file: a template known with 3 values stays at 3 even if the file says 2.
    for (const auto& [tid, count] : registry_.source(p.aid)) source.emplace(tid, count);
  }

  // "" or what is wrong with a packet the library accepted.
  std::string defect(const PacketParts& p) {
    auto& source = sources_[p.aid];
    // A full packet is checked by itself and then sets the count for the differences that follow.
    // This is why defect must be called for accepted packets even when no fault is expected.
    if (p.base_cmd == lx::CMD_FULL) {
      std::string why = full_body_defect(p.body);
      if (!why.empty()) {
        // The library learned nothing from it.
        source.erase(p.tid);
        return why;
      }
      // Plain assignment, unlike in meet: a newer full packet replaces the count of its template.
      if (const auto count = value_count(p.body)) source[p.tid] = *count;
      return "";
    }
    // A heartbeat only repeats its template, so its head says everything and the body must be
    // empty.
    if (p.base_cmd == lx::CMD_HEARTBEAT) {
      return p.body.empty()
                 ? ""
                 : "a heartbeat with a body of " + std::to_string(p.body.size()) + " bytes";
    }
    const auto it = source.find(p.tid);
    // With the template unknown there is no count to judge a difference against, and the packet
    // passes without a remark.
    if (p.base_cmd != lx::CMD_DIFF || it == source.end()) return "";
    return difference_defect(p.body, it->second);
  }

  // Why the library refused a packet it could not apply, when this run
  // knows the template: a malformed difference; "" otherwise.
  std::string apply_failure(const PacketParts& p) const {
    // Looks up with find, not [], so that asking for a reason adds no empty source to the map.
    const auto source = sources_.find(p.aid);
    if (p.base_cmd != lx::CMD_DIFF || source == sources_.end()) return "";
    const auto it = source->second.find(p.tid);
    return it == source->second.end() ? "" : difference_failure(p.body, it->second);
  }

 private:
  RegistryCheck registry_;
  // Source id, then template id, then the number of values in that template.
  std::map<std::uint32_t, std::map<std::uint32_t, std::size_t>> sources_;
};

int receive_main(const Args& args) {
  std::uint64_t ctx = 0;
  std::optional<std::string> registry;
  if (auto v = args.get("--ctx")) ctx = parse_u64("--ctx", *v);
  if (auto v = args.get("--registry")) {
    registry = registry_path(*v);
    claim_registry(*registry, "receive", args.has("--shared-registry"), "--shared-registry");
  }
  const bool sync = args.has("--sync");
  // The limit goes to receive_packet with each packet; an oversized reading is applied there but
  // answered with an error object.
  const std::uint64_t max_reading = max_reading_option(args);
  const Format format = parse_format(args, Format::Base64, false);

  LineReader reader("receive", args.files, format == Format::Raw);
  read_max_line(args, reader);
  Reporter& report = reporter();
  Templates templates(registry);
  Progress progress(&reader);
  Line line;
  while (reader.next(line)) {
    // An empty line skips all the work but still reaches end_output_line, which keeps input and
    // output aligned.
    if (!line.text.empty()) {
      // Decoded here for the checks in Templates. Hex and raw packets are encoded again below,
      // since receive_packet takes base64; one that does not decode never reaches the library and
      // gets an error object made here.
      const auto packet =
          format == Format::Base64 ? base64_decode(line.text) : read_packet(format, line.text);
      // Stays empty when the line does not decode or the packet has no complete head; the
      // Templates checks are then skipped and the library's answer stands alone.
      const auto parts = packet ? packet_parts(*packet) : std::nullopt;
      if (parts) templates.meet(*parts);
      // Base64 lines go to the library as they are, so that it judges them.
      const ReceiveResult r =
          format == Format::Base64 ? receive_packet(ctx, registry, sync, line.text, max_reading)
          : packet ? receive_packet(ctx, registry, sync, base64_encode(*packet), max_reading)
                   : ReceiveResult{"{\"error\":\"invalid_packet_hex\"}", "invalid_packet_hex"};
      // Only accepted packets are examined, because defect also records template counts and must
      // not learn from a packet the library refused.
      const std::string defect = r.ok() && parts ? templates.defect(*parts) : "";
      // problem returns true when --strict refuses the packet. The library has already applied it
      // by then, so strictness changes the printed line and not the state of the context.
      if (!defect.empty() &&
          report.problem(line, "malformed packet received", "malformed packet: " + defect,
                         "received as the library read it")) {
        // The text goes through append_json_string so that the output line stays valid JSON
        // whatever the defect says.
        std::string json = "{\"error\":";
        append_json_string(json, "malformed packet: " + defect);
        out() << json << '}';
      } else {
        out() << r.json;
      }
      if (!r.ok()) {
        // This is the one error for which a malformed difference can be the cause; for others the
        // question is not asked.
        const std::string malformed = r.error == "fusion_receive_apply_failed" && parts
                                          ? templates.apply_failure(*parts)
                                          : "";
        const std::string_view hint = receive_error_hint(r.error);
        // A defect found in the packet itself is more exact than the general hint for the error
        // code, so it comes first.
        if (!malformed.empty()) {
          report.line_error(line, r.error + " (malformed difference: " + malformed + ")");
        } else {
          report.line_error(line,
                            hint.empty() ? r.error : r.error + " (" + std::string(hint) + ")");
        }
      }
    }
    // Reached for empty, failed and received lines alike; leaving it out on one path would shift
    // the later output lines against the input.
    end_output_line(reader, &progress);
  }
  progress.finish();
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_receive(const std::vector<std::string>& args) {
  return run_command("receive", HELP,
                     {{"--ctx", true},
                      {"--registry", true},
                      {"--sync", false},
                      {"--shared-registry", false},
                      {"--format", true},
                      {"--strict", false},
                      {"--max-line", true},
                      {"--max-reading", true}},
                     args, receive_main);
}

}  // namespace tessel
