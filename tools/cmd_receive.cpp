/*
 * Turns packet lines into JSON lines: receive_main passes non-empty input lines in order to
 * receive_packet, prints the JSON it gives and lets Reporter collect failures for the exit status.
 * Context and registry stay the same for the whole run, so a later packet can build on a template
 * that an earlier line brought. A failed line does not stop the loop.
 */
#include <iostream>

#include "cli.h"
#include "lib.h"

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
the sender kept its templates in.

Options:
  --ctx N          receiving context (default 0); contexts live in the process
  --registry DIR   read and keep templates in files below DIR
  -h, --help       show this help

A packet that cannot be received gives the library's error object as its
output line, e.g. {"error":"invalid_packet_b64"} or
{"__packet_meta__":{...},"error":"CRC16 mismatch"}, and a message with file,
line number and reason on standard error. An empty input line gives an
empty output line and is no error, so "tessel send | tessel receive" keeps
lines aligned.

Exit status: 0 all packets received, 1 some lines failed, 2 usage error.
)";

int receive_main(const Args& args) {
  std::uint64_t ctx = 0;
  std::optional<std::string> registry;
  if (auto v = args.get("--ctx")) ctx = parse_u64("--ctx", *v);
  if (auto v = args.get("--registry")) registry = registry_path(*v);

  LineReader reader("receive", args.files);
  Reporter report("receive");
  Line line;
  while (reader.next(line)) {
    if (!line.text.empty()) {
      // The JSON is printed before the result is checked, because a failed packet also has an
      // object to show; the message on standard error comes on top of it.
      const ReceiveResult r = receive_packet(ctx, registry, line.text);
      std::cout << r.json;
      if (!r.ok()) {
        // Errors without a hint are reported bare, so no empty parentheses appear.
        const std::string_view hint = receive_error_hint(r.error);
        report.line_error(line, hint.empty() ? r.error : r.error + " (" + std::string(hint) + ")");
      }
    }
    // Outside both conditions on purpose: empty and failed lines must end an output line too, or
    // later output would no longer line up with its input.
    end_output_line(reader);
  }
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_receive(const std::vector<std::string>& args) {
  return run_command("receive", HELP, {{"--ctx", true}, {"--registry", true}}, args, receive_main);
}

}  // namespace tessel
