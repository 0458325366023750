// What the user is told on standard error: messages, line errors,
// warnings and their counts, and the exit status they add up to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessel {

constexpr int EXIT_OK = 0;
constexpr int EXIT_LINES_FAILED = 1;
constexpr int EXIT_USAGE = 2;

struct Line;

// Settings every command shares: -q, -v, --strict, --progress.
struct Session {
  std::string command;
  bool quiet = false, verbose = false, strict = false, progress = false;
};
Session& session();

// "tessel COMMAND: ", the start of every message of the running command.
std::string message_prefix();

// Writes a message to standard error (clearing a progress line first).
void tell(std::string_view text);

// The reason of the last failed system call, as strerror gives it.
std::string last_error();

// Draws a progress line: on a terminal it is redrawn in place and cleared
// by the next message or by the final draw; elsewhere each draw is a line
// of its own, the final one marked "(done)".
void show_progress_line(std::string_view text, bool terminal, bool final);

// Counts failed lines and prints "tessel CMD: FILE:LINE: reason"; after a
// few identical reasons the rest are only counted (all shown with -v).
// Problems that receivers would misread are warnings, or failures with
// --strict; each kind is shown once (every one with -v) and counted.
class Reporter {
 public:
  void line_error(const Line& line, std::string_view reason);
  // Returns true when the line must be refused (--strict); a warning adds
  // `consequence` to `detail`.
  bool problem(const Line& line, std::string_view kind, std::string_view detail,
               std::string_view consequence);
  // A message about the whole run, not one line.
  void warning(std::string_view message);
  int failures() const { return failures_; }
  int exit_status(int extra_failures = 0) const {
    return failures_ + extra_failures > 0 ? EXIT_LINES_FAILED : EXIT_OK;
  }
  // Prints the counts of what was held back.
  void finish();

 private:
  int failures_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> errors_;    // reason -> lines
  std::map<std::string, std::uint64_t, std::less<>> problems_;  // kind -> lines
};

Reporter& reporter();

}  // namespace tessel
