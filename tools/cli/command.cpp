/*
 * Takes a command from its arguments to its exit status. Options are parsed and copied into the
 * shared session before the body runs; afterwards the output is closed and the held-back counts
 * are printed. A usage or write error thrown on the way becomes a message and a status here.
 */
#include "tools/cli/command.h"

#include <sys/stat.h>

#include "tools/cli/output.h"
#include "tools/cli/report.h"

namespace tessel {
namespace {

const std::vector<OptionSpec> COMMON_OPTIONS = {
    {"--output", true}, {"--quiet", false}, {"--verbose", false}, {"--progress", false}};

}  // namespace

int run_command(std::string_view name, std::string_view help, std::vector<OptionSpec> specs,
                const std::vector<std::string>& argv, int (*body)(const Args&)) {
  Session& s = session();
  s.command = name;
  try {
    specs.insert(specs.end(), COMMON_OPTIONS.begin(), COMMON_OPTIONS.end());
    const Args args = parse_args(argv, specs);
    if (args.help) return print_and_close(name, help);
    s.quiet = args.has("--quiet");
    s.verbose = args.has("--verbose");
    s.progress = args.has("--progress");
    s.strict = args.has("--strict");
    if (s.quiet && s.verbose) throw UsageError("-q and -v exclude each other");
    if (auto path = args.get("--output"); path && *path != "-") {
      struct stat o {};
      if (::stat(path->c_str(), &o) == 0) {
        for (const auto& f : args.files) {
          struct stat i {};
          // Device and inode identify a file under any name, so "a" and "./a" match; the output
          // would otherwise empty a file still to be read.
          if (f != "-" && ::stat(f.c_str(), &i) == 0 && i.st_dev == o.st_dev &&
              i.st_ino == o.st_ino) {
            throw UsageError("-o " + *path + " is also an input file");
          }
        }
      }
      out().open(*path);
    }
    const int status = body(args);
    // Closing comes first because the last flush can still throw WriteError, which replaces the
    // body's status with 1.
    out().close();
    reporter().finish();
    return status;
  } catch (const UsageError& e) {
    tell(message_prefix() + e.what() + "\nTry 'tessel " + std::string(name) + " --help'.\n");
    return EXIT_USAGE;
  } catch (const WriteError& e) {
    tell(message_prefix() + e.what() + '\n');
    return EXIT_LINES_FAILED;
  }
}

}  // namespace tessel
