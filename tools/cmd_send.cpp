/*
 * Turns reading lines into base64 packet lines: send_main fills one SendOptions from the arguments
 * and calls send_reading with it for the non-empty lines, in input order. That order matters,
 * since whether a reading becomes a full, heartbeat or difference packet depends on what the
 * context has sent before.
 */
#include <iostream>

#include "cli.h"
#include "codec.h"
#include "lib.h"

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
  --full           send every reading as a full packet
  --aid N          send as source N whatever the readings' prefixes say
  -h, --help       show this help

Output stays aligned with input: an empty input line and a reading that
fails both give an empty output line. A failed reading is reported on
standard error with its file, line number and the reason.

Exit status: 0 all readings sent, 1 some lines failed, 2 usage error.
)";

int send_main(const Args& args) {
  SendOptions opt;
  if (auto v = args.get("--ctx")) opt.ctx = parse_u64("--ctx", *v);
  // Left unset without --aid, which is different from source 0: unset lets the prefix of the
  // reading decide.
  if (auto v = args.get("--aid")) opt.aid = parse_u32("--aid", *v);
  if (auto v = args.get("--registry")) opt.registry = registry_path(*v);
  opt.full = args.has("--full");

  LineReader reader("send", args.files);
  Reporter report("send");
  Line line;
  while (reader.next(line)) {
    if (!line.text.empty()) {
      const SendResult r = send_reading(opt, line.text);
      if (r.ok) {
        std::cout << base64_encode(r.packet);
      } else {
        // Nothing goes to standard output here, so the failed reading leaves an empty line once
        // end_output_line has run.
        report.line_error(line, r.reason);
      }
    }
    end_output_line(reader);
  }
  // Files that could not be opened count towards the status along with failed lines.
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_send(const std::vector<std::string>& args) {
  // The flag says whether an option takes a value: --full stands alone and is tested with has, the
  // others are read with get.
  return run_command("send", HELP,
                     {{"--ctx", true}, {"--registry", true}, {"--full", false}, {"--aid", true}},
                     args, send_main);
}

}  // namespace tessel
