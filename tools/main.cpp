// tessel: the command-line face of the fusion library.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tools/cli/args.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"

namespace {

// The text serves two paths: print_and_close when help is asked for, and tell when no command is
// given.
constexpr std::string_view HELP = R"(Usage: tessel COMMAND [OPTIONS] [FILE...]

Sensor readings to fusion packets and back, from the command line.

Commands:
  send       readings (compact text) to packets (base64, hex or raw)
  receive    packets (base64, hex or raw) to readings (JSON), one per line
  compress   standardized facts (JSON lines) to compact text
  inspect    describe packets (base64, hex or raw) field by field
  stats      send a whole input, report sizes, speed and a round-trip check
             (with --loss: over a simulated link that loses packets)
  publish    packets (or readings) to a broker's partitioned queues
  ingest     packets from a broker's queues to readings (JSON), as one of
             several members that share the queues and take over each
             other's
  dead-letters  list, count or replay the packets ingest could not apply
  topology   declare or check the broker topology of publish and ingest
             once, as an administrator

"tessel COMMAND --help" describes a command. A typical flow:
  tessel compress --codes codes.json --aid facts.jsonl | tessel send | tessel receive

Options every command takes:
  -o, --output FILE  write the output to FILE instead of standard output
  -q, --quiet        no warnings and no progress
  -v, --verbose      show every warning and every repeated error
  --progress         show progress on standard error even when it is not a
                     terminal
  -h, --help         describe the command

"tessel -V" or "tessel --version" prints the tool's and the library's
versions.

Exit status: 0 ok, 1 some input lines failed or output could not be
    {"ingest", tessel::cmd_ingest},     {"dead-letters", tessel::cmd_dead_letters},
    {"topology", tessel::cmd_topology},
)";

// One row of the command table: the word typed after "tessel" and the function that runs it.
struct Entry {
  std::string_view name;
  tessel::Command run;
};

// main walks this table both to dispatch and to collect names for the spelling hint, so a new
// command needs an entry here as well as its line in HELP.
constexpr Entry COMMANDS[] = {
    {"send", tessel::cmd_send},         {"receive", tessel::cmd_receive},
    {"compress", tessel::cmd_compress}, {"inspect", tessel::cmd_inspect},
    {"stats", tessel::cmd_stats},       {"publish", tessel::cmd_publish},
    {"ingest", tessel::cmd_ingest},     {"dead-letters", tessel::cmd_dead_letters},
    {"topology", tessel::cmd_topology},
};

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // The program name is skipped when there is one; with argc 0 the range starts and ends at argv,
  // so the vector is empty instead of being built from a reversed range.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // No command at all is a usage error, so the text that --help prints comes with EXIT_USAGE here.
  if (args.empty()) {
    tessel::tell(HELP);
    return tessel::EXIT_USAGE;
  }
  const std::string& name = args[0];
  // These words count in first place only: in "tessel send --help" args[0] is "send", and --help
  // is passed on to cmd_send.
  if (name == "--help" || name == "-h" || name == "help") return tessel::print_and_close("", HELP);
  if (name == "--version" || name == "-V") {
    char lib[26];
    // lib is read only when the call returned 1; otherwise a fixed text takes its place, and the
    // tool's own version is printed either way.
    const std::string text =
        std::string("tessel ") + TESSEL_VERSION + " (" +
        (lx_tessel_version(lib, sizeof lib) == 1 ? lib : "library version unknown") + ")\n";
    return tessel::print_and_close("", text);
  }
  std::vector<std::string_view> names;
  for (const auto& c : COMMANDS) {
    // The command gets the arguments after its own name, and its return value becomes the exit
    // status. A name joins the list once it failed to match, so after the loop closest() sees the
    // whole table.
    if (c.name == name) return c.run({args.begin() + 1, args.end()});
    names.push_back(c.name);
  }
  const auto guess = tessel::closest(name, names);
  tessel::tell("tessel: unknown command '" + name + "'" +
               (guess ? "; did you mean '" + *guess + "'?" : "") + "\nTry 'tessel --help'.\n");
  return tessel::EXIT_USAGE;
}
