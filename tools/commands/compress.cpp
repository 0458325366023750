/*
 * Turns JSON facts into compact text lines. compress_main loads the codes, then takes a line
 * through parse_fact, misread and the Compressor, and writes either one text or nothing. misread
 * looks for content that would compress but arrive changed; Reporter decides whether that is a
 * warning or, with --strict, a refusal. A failed fact ends its own line and leaves the loop
 * running.
 */
#include <algorithm>
#include <cmath>

#include "fact/fact.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/output.h"
#include "tools/cli/progress.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/library/facts.h"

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
                     read values with 4 places, so any other precision
                     gives a warning, and is refused with --strict)
  ts_seconds_to_ms   true: timestamps below 1e11 are seconds (default false)
  units, states      name to code; names match in any letter case, and a
                     name without a code is written as it is
The example fact with these codes gives D1.1.AYvP5WgA|t1>K.C:TVK|#ZXhhbXBsZS5vcmcvZDE|@aGVsbG8

Options:
  --codes FILE   the codes file (required)
  --aid          start each line with "AID;": the fact's aid, or else 1 for
                 the first device id met, 2 for the next new one, and so on
  --strict       refuse facts that receivers would misread (values too large
                 or not finite, timestamps outside 0 to 2^48-1 ms)
  -o, --output FILE, -q, --quiet, -v, --verbose, --progress, -h, --help:
               as for every command (see "tessel --help")

Output stays aligned with input: an empty input line and a fact that fails
both give an empty output line. A failed fact is reported on standard error
with its file, line number and the reason. A fact that receivers would
misread is written with a warning (the first of each kind, and a count at
the end).

Exit status: 0 all facts compressed, 1 some lines failed or output could
not be written, 2 usage error or an unusable codes file.
)";

// Warns about values and timestamps the compact text cannot carry, and
// sensors without a unit, whose code receivers cannot tell from a unit of
// that name; true when --strict refuses the fact.
bool misread(const Line& line, const Fact& fact, const Codes& codes) {
  Reporter& report = reporter();
  const std::string no_unit = printable(lx::NO_UNIT_CODE);
  const double scale = std::pow(10.0, static_cast<double>(codes.precision));
  // Finds the first such sensor; one message per fact is enough, as the problem is the same for
  // the others.
  const auto unitless = std::find_if(fact.sensors.begin(), fact.sensors.end(), [](const Sensor& s) {
    return lx::written_as_no_unit(s.unit);
  });
  if (unitless != fact.sensors.end()) {
    const Sensor& s = *unitless;
    // problem returns true when the fact is to be refused. Otherwise the checks go on, so one fact
    // can draw warnings of several kinds.
    if (report.problem(line, "unit without a code (received as " + no_unit + ")",
                       "sensor " + printable(s.id) + ": unit " + printable(s.unit) +
                           " is sent as " + no_unit + ", the code for no unit",
                       "receivers cannot tell it from a unit named " + no_unit)) {
      return true;
    }
  }
  for (const Sensor& s : fact.sensors) {
    // The value as scaled for the wire: at precision 4, 21.5 becomes 215000. The range limits
    // apply to this number, not to the value in the fact.
    const double y = s.value * scale;
    std::string why;
    if (!std::isfinite(y)) {
      // A finite value can overflow through scaling alone, and the message then calls it too large
      // instead of blaming the input for not being finite.
      why = std::isfinite(s.value) ? "is too large" : "is not finite";
    } else if (std::fabs(y) >= 9.2e18) {
      why = "is too large";
    }
    // The empty reason is tested first, so problem is not called for values in range.
    if (!why.empty() &&
        report.problem(line, "value out of range (written as 0 or clamped)",
                       "sensor " + printable(s.id) + ": value " + fmt_number(s.value) + " " + why +
                           " for " + std::to_string(codes.precision) + " decimal places",
                       "receivers read another number")) {
      return true;
    }
  }
  if (!timestamp_travels(fact.timestamp) &&
      report.problem(
          line, "timestamp outside 0 to 2^48-1 ms",
          "timestamp " + fmt_number(fact.timestamp) + " is outside 0 to 2^48-1 milliseconds",
          "receivers read another time")) {
    return true;
  }
  return false;
}

int compress_main(const Args& args) {
  const auto codes_path = args.get("--codes");
  // Checked before any input is opened, as nothing can be compressed without the codes.
  if (!codes_path) throw UsageError("--codes FILE is required");
  const Codes codes = load_codes(*codes_path);
  // Runs once, before the first line, because the precision belongs to the codes file and not to a
  // single fact.
  check_precision(codes, *codes_path);
  Compressor compressor(codes);
  const bool with_aid = args.has("--aid");

  simdjson::dom::parser parser;
  // Lives for the whole run, so a device id seen again gets the number it was given first.
  AidAssigner aids;
  LineReader reader("compress", args.files);
  Reporter& report = reporter();
  Progress progress(&reader);
  Line line;
  std::string error;
  // Writes the line's compact text, or nothing when the fact fails.
  const auto compress_line = [&] {
    // error is declared outside the loop and reused; it is read only after parse_fact has returned
    // nothing.
    const auto fact = parse_fact(parser, line.text, error);
    if (!fact) {
      report.line_error(line, error);
      return;
    }
    // No report is needed here, since misread has already made one.
    if (misread(line, *fact, codes)) return;  // refused with --strict
    const std::string record = fact_record(*fact);
    const auto text = compressor.compress(record);
    if (!text) {
      // The fact and its record are both handed over so that the message can name a cause, not
      // just the refusal.
      report.line_error(line, compressor.why_refused(*fact, record));
    } else if (text->find_first_of("\r\n") != std::string::npos) {
      // A line break inside the text would turn one output line into two and shift the lines after
      // it against the input.
      report.line_error(line, "the compact text would contain a line break");
    } else {
      // The source number is taken only once the text is known to be good, so a failed fact from a
      // new device uses up no number: if the first device fails and the second succeeds, the
      // second gets 1.
      if (with_aid) out() << aids.aid(*fact) << ';';
      out() << *text;
    }
  };
  while (reader.next(line)) {
    // compress_line can return early at several points, but control comes back here, so
    // end_output_line still closes the line for failed and empty input.
    if (!line.text.empty()) compress_line();
    end_output_line(reader, &progress);
  }
  // Ends the progress display before the exit status is worked out from failed lines and files
  // that did not open.
  progress.finish();
  return report.exit_status(reader.open_failures());
}

}  // namespace

int cmd_compress(const std::vector<std::string>& args) {
  // --codes takes a value, while --aid and --strict are plain switches. --strict is not read in
  // compress_main; it takes effect through the results of problem.
  return run_command("compress", HELP, {{"--codes", true}, {"--aid", false}, {"--strict", false}},
                     args, compress_main);
}

}  // namespace tessel
