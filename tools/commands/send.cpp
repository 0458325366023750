/*
 * Turns readings into packets through the library's sending call and writes one packet, possibly
 * empty, for each input line. misread looks at a reading first and reports what a receiver would
 * take differently from what was written; under --strict such a line is not sent. The source's
 * registry file is looked at next, then the reading is sent. Each path through the loop ends in a
 * write_packet and an end_packet, which is what keeps output and input aligned.
 */
#include "decompose/decompose.h"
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
#include "tools/library/expected_reply.h"
#include "tools/library/registry_root.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel send [OPTIONS] [FILE...]

Turns readings into fusion packets, one line in, one line out. A reading is
compact text with an optional source prefix "AID;", for example
  7;D1.1.AYvP5WgA|t1>K.C:TVK|
Input comes from the FILEs in order, or standard input when there are none
("-" names standard input). Each output line is one packet in padded
standard base64.

The first reading of a template gives a full packet, the same reading again
a heartbeat, a reading whose values changed a difference packet.

Options:
  --ctx N          sending context (default 0); contexts live in the process
  --registry DIR   keep each source's templates in files below DIR, so that a
                   later process, sending or receiving, carries on from them
                   (created if needed; must be a writable directory, and
                   not one that tessel receive uses)
  --sync           flush every registry save to the disk before going on,
                   so that a power cut loses none (slower; see
                   docs/durability.md)
  --shared-registry  use a --registry directory that tessel receive uses
  --full           send every reading as a full packet
  --repeat R       for links that lose packets: a difference also carries
                   the values that changed in the template's last R-1
                   packets, a heartbeat only follows R unchanged packets and
                   a template's first R packets are full (1 to 16, default
                   1: every packet as small as it can be; see docs/loss.md)
  --refresh K      every K-th packet of a template is full (default 0: never)
  --aid N          send as source N whatever the readings' prefixes say
  --format F       packets as base64 (default), hex, or raw: each packet as a
                   4-byte big-endian length and its bytes
  --strict         refuse readings that receivers would misread (a prefix
                   that is not a source id, a value that is not base 62);
                   stop at a line longer than --max-line
  --max-line BYTES refuse lines longer than BYTES: each is reported with its
                   number and gives an empty output line, and is never held
                   in memory whole
  -o, --output FILE, -q, --quiet, -v, --verbose, --progress, -h, --help:
               as for every command (see "tessel --help")

Output stays aligned with input: an empty input line and a reading that
fails both give an empty output line (a record of length 0 with --format
raw). A failed reading is reported on standard error with its file, line
number and the reason. A reading that receivers would misread is sent with
a warning (the first of each kind, and a count at the end).

A registry file that cannot be saved fails the reading with the reason
(registry_save_failed: ...); the next packet of each of the source's
templates is then full, and the next reading of the source saves again.

Exit status: 0 all readings sent, 1 some lines failed or output could not
be written, 2 usage error.
)";

// Warns about what receivers would misread; true when --strict refuses it.
bool misread(const Line& line, bool aid_given) {
  // Lets the check tell a missing prefix, which is fine, from one that is there but unreadable,
  // since prefix_aid gives no id in both cases.
  bool has_prefix = false;
  // "7;D1" passes, "D1" passes, and "x;D1" is reported. With --aid the prefix does not decide the
  // source, so it is not judged.
  if (!aid_given && !prefix_aid(line.text, has_prefix) && has_prefix) {
    const std::string_view prefix = std::string_view(line.text).substr(0, line.text.find(';'));
    // A byte-order mark at the start of a file does not show in most editors, so a prefix that
    // looks like a plain number gets the extra remark.
    if (reporter().problem(
            line, "prefix is not a source id (sent as source 0)",
            "prefix " + printable_short(prefix) + " is not a source id from 0 to 4294967295" +
                (prefix.starts_with("\xEF\xBB\xBF") ? " (it starts with a byte-order mark)" : ""),
            "sent as source 0")) {
      return true;
    }
  }
  // A reading that does not decompose fails to send, with its own error.
  if (!lx::split_reading(line.text)) return false;
  // The values start after the prefix: in "7;D1" the semicolon is at 1 and the text begins at 2.
  // Without a semicolon it begins at 0.
  const std::size_t semi = line.text.find(';');
  const std::string_view text =
      std::string_view(line.text).substr(semi == std::string::npos ? 0 : semi + 1);
  // Without --strict the loop goes on and reports all unreadable values of the line; with it, the
  // first one ends the check and the reading is not sent.
  for (const UnreadableValue& value : unreadable_values(text)) {
    if (reporter().problem(line, "value is not base 62 (received as 0)",
                           "value " + printable_short(value.text) + " is not a base-62 number",
                           "receivers read 0")) {
      return true;
    }
  }
  return false;
}

int send_main(const Args& args) {
  SendOptions opt;
  if (auto v = args.get("--ctx")) opt.ctx = parse_u64("--ctx", *v);
  if (auto v = args.get("--aid")) opt.aid = parse_u32("--aid", *v);
  if (auto v = args.get("--registry")) {
    opt.registry = registry_path(*v);
    // Comes before RegistryCheck and the sending call, so that neither touches a directory this
    // command could not claim.
    claim_registry(*opt.registry, "send", args.has("--shared-registry"), "--shared-registry");
  }
  opt.sync = args.has("--sync");
  opt.full = args.has("--full");
  read_repeat_options(args, opt);
  const Format format = parse_format(args, Format::Base64, false);

  LineReader reader("send", args.files);
  read_max_line(args, reader);
  Reporter& report = reporter();
  RegistryCheck registry(opt.registry);
  Progress progress(&reader);
  Line line;
  while (reader.next(line)) {
    // misread runs only on lines with text, and before send_reading: a reading refused after
    // sending would already have changed the context's templates.
    if (!line.text.empty() && !misread(line, opt.aid.has_value())) {
      bool has_prefix = false;
      // The result is unused; the call is made here so that the file is looked at before
      // send_reading may save over it. The source is --aid if given, else the prefix, else 0:
      // "7;D1" gives 7, while "D1" and "x;D1" both give 0, as the warning in misread says.
      registry.source(opt.aid ? *opt.aid : prefix_aid(line.text, has_prefix).value_or(0));
      const SendResult r = send_reading(opt, line.text);
      if (r.ok) {
        write_packet(format, r.packet);
      } else {
        report.line_error(line, r.reason);
        // An empty packet stands in for the failed reading: an empty line, or a record of length 0
        // in raw format.
        write_packet(format, "");
      }
    } else {
      // Blank lines and readings refused by --strict end here. Neither reached the library, so
      // later packets of the source are encoded as if the line had not been there.
      write_packet(format, "");
    }
    end_packet(format, reader, &progress);
  }
  progress.finish();
  // Files that could not be opened count towards the exit status as well as failed lines.
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_send(const std::vector<std::string>& args) {
  return run_command("send", HELP,
                     {{"--ctx", true},
                      {"--registry", true},
                      {"--sync", false},
                      {"--shared-registry", false},
                      {"--full", false},
                      {"--repeat", true},
                      {"--refresh", true},
                      {"--aid", true},
                      {"--format", true},
                      {"--strict", false},
                      {"--max-line", true}},
                     args, send_main);
}

}  // namespace tessel
