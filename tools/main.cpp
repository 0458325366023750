// tessel: the command-line face of the fusion library.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"
#include "lumbravexion_tessel.h"

namespace {

constexpr std::string_view HELP = R"(Usage: tessel COMMAND [OPTIONS] [FILE...]

Sensor readings to fusion packets and back, from the command line.

Commands:
  send       readings (compact text) to packets (base64), one per line
  receive    packets (base64) to readings (JSON), one per line
  compress   standardized facts (JSON lines) to compact text
  inspect    describe packets (base64 or hex) field by field
  stats      send a whole input, report sizes, speed and a round-trip check

"tessel COMMAND --help" describes a command. A typical flow:
  tessel compress --codes codes.json --aid facts.jsonl | tessel send | tessel receive

Exit status: 0 ok, 1 some input lines failed, 2 usage error.
)";

struct Entry {
  std::string_view name;
  tessel::Command run;
};

constexpr Entry COMMANDS[] = {
    {"send", tessel::cmd_send},         {"receive", tessel::cmd_receive},
    {"compress", tessel::cmd_compress}, {"inspect", tessel::cmd_inspect},
    {"stats", tessel::cmd_stats},
};

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) {
    std::cerr << HELP;
    return tessel::EXIT_USAGE;
  }
  const std::string& name = args[0];
  if (name == "--help" || name == "-h" || name == "help") {
    std::cout << HELP;
    return tessel::EXIT_OK;
  }
  if (name == "--version") {
    char lib[26];
    std::cout << "tessel " << TESSEL_VERSION << " ("
              << (lx_tessel_version(lib, sizeof lib) == 1 ? lib : "library version unknown")
              << ")\n";
    return tessel::EXIT_OK;
  }
  for (const auto& c : COMMANDS) {
    if (c.name == name) return c.run({args.begin() + 1, args.end()});
  }
  std::cerr << "tessel: unknown command '" << name << "'\nTry 'tessel --help'.\n";
  return tessel::EXIT_USAGE;
}
