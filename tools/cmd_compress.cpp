/*
 * Turns each JSON fact into one line of compact text, using codes loaded once at the start. A line
 * passes through parsing, compression and a check for line breaks; a failure at any of these steps
 * is reported with its line, and the loop goes on with the next. The parser, the compressor and
 * the id assigner live outside the loop and serve the whole run.
 */
#include <iostream>

#include "cli.h"
#include "codec.h"
#include "facts.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel compress --codes FILE [--aid] [FILE...]

Turns standardized facts, one JSON object per line, into compact text, one
line each, ready for "tessel send". Input comes from the FILEs in order, or
standard input when there are none ("-" names standard input).

A fact (members in any order, shown here on several lines):
  {"id":"D1","state":"ONLINE","timestamp":1700000000.0,
   "sensors":[{"id":"t1","state":"ok","value":21.5,"unit":"Celsius"}],
   "geohash":null,"url":"https://example.org/d1","msg":"hello","aid":7}
  id, state          strings: the device id and the device state
  timestamp          number: milliseconds since 1970-01-01 UTC (seconds when
                     the codes file says ts_seconds_to_ms)
  sensors            array, may be empty; each sensor is an object with the
                     strings id, state and unit ("" or "unknown": no unit)
                     and the number value
  geohash, url, msg  optional; a string, or null for none
  aid                optional integer 0 to 4294967295: the source id that
                     --aid and "tessel stats" use
Every member is required unless marked optional; other members are errors.

The codes file (one JSON object, every member optional):
  {"precision":4,"ts_seconds_to_ms":true,
   "units":{"celsius":"C"},"states":{"online":"1","ok":"K"}}
  precision          decimal places kept, 0 to 18 (default 4; receivers
                     read values with 4 places, so keep 4 for round trips)
  ts_seconds_to_ms   true: timestamps below 1e11 are seconds (default false)
  units, states      name to code; names match in any letter case, and a
                     name without a code is written as it is
The example fact with these codes gives D1.1.AYvP5WgA|t1>K.C:TVK|#ZXhhbXBsZS5vcmcvZDE|@aGVsbG8

Options:
  --codes FILE   the codes file (required)
  --aid          start each line with "AID;": the fact's aid, or else 1 for
                 the first device id met, 2 for the next new one, and so on
  -h, --help     show this help

Output stays aligned with input: an empty input line and a fact that fails
both give an empty output line. A failed fact is reported on standard error
with its file, line number and the reason.

Exit status: 0 all facts compressed, 1 some lines failed, 2 usage error or
an unusable codes file.
)";

int compress_main(const Args& args) {
  const auto codes_path = args.get("--codes");
  if (!codes_path) throw UsageError("--codes FILE is required");
  // Loaded before any input is read, so an exception from here ends the command with no facts
  // written. It is declared ahead of the compressor and so outlives it.
  const Codes codes = load_codes(*codes_path);
  Compressor compressor(codes);
  const bool with_aid = args.has("--aid");

  // Reusing one simdjson parser spares an allocation per line, but each parse invalidates the
  // document of the one before, so nothing that points into a document may be kept past its line.
  simdjson::dom::parser parser;
  AidAssigner aids;
  LineReader reader("compress", args.files);
  Reporter report("compress");
  Line line;
  std::string error;
  while (reader.next(line)) {
    if (!line.text.empty()) {
      const auto fact = parse_fact(parser, line.text, error);
      const auto text = fact ? compressor.compress(fact_record(*fact)) : std::nullopt;
      // Tested before text, which is also empty when parsing failed; the other order would blame
      // the compressor for bad JSON.
      if (!fact) {
        report.line_error(line, error);
      } else if (!text) {
        // A line break inside the text would make two output lines of one fact and shift every
        // later line against its input.
        report.line_error(line, "the compressor rejected the fact");
      } else if (text->find_first_of("\r\n") != std::string::npos) {
        report.line_error(line, "the compact text would contain a line break");
      } else {
        // The assigner is asked only after all checks have passed, so a failed fact never reaches
        // it and cannot take a number.
        if (with_aid) std::cout << aids.aid(*fact) << ';';
        std::cout << *text;
      }
    }
    // Stands outside the test for empty text, so that empty and failed lines are ended as well.
    end_output_line(reader);
  }
  // A file that could not be opened makes the status 1 even when every line read was compressed.
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_compress(const std::vector<std::string>& args) {
  return run_command("compress", HELP, {{"--codes", true}, {"--aid", false}}, args, compress_main);
}

}  // namespace tessel
