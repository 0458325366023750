/*
 * Sends messages and the progress line to standard error and keeps the tally of failed and
 * doubtful lines. The message and progress writers share one mutex and one flag, so a message from
 * the command's thread first erases a progress line that the redraw thread left on the terminal.
 * Reporter builds its messages from the shared session settings, prints the first ones as they
 * occur and leaves the held-back counts to finish(), which has to run after the last line.
 */
#include "tools/cli/report.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "tools/cli/escape.h"
#include "tools/cli/input.h"

namespace tessel {
namespace {

// Identical line errors shown before the rest are only counted.
constexpr std::uint64_t REPEAT_LIMIT = 5;

std::mutex stderr_mu;
bool progress_line_shown = false;  // guarded by stderr_mu

}  // namespace

void tell(std::string_view text) {
  // Messages carry outside text: file names, routing keys, values.
  const std::string safe = terminal_text(text);
  const std::lock_guard lock(stderr_mu);
  if (progress_line_shown) {
    std::fputs("\r\033[K", stderr);
    progress_line_shown = false;
  }
  std::fwrite(safe.data(), 1, safe.size(), stderr);
  std::fflush(stderr);
}

void show_progress_line(std::string_view text, bool terminal, bool final) {
  const std::lock_guard lock(stderr_mu);
  if (terminal) {
    if (final) {
      std::fputs("\r\033[K", stderr);
      progress_line_shown = false;
    } else {
      std::fputs("\r\033[K", stderr);
      std::fwrite(text.data(), 1, text.size(), stderr);
      progress_line_shown = true;
    }
  } else {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputs(final ? " (done)\n" : "\n", stderr);
  }
  std::fflush(stderr);
}

std::string message_prefix() { return "tessel " + session().command + ": "; }

// Reads errno, so call it before anything else that may set errno, such as a close() during
// cleanup.
std::string last_error() { return std::strerror(errno); }

Session& session() {
  static Session s;
  return s;
}

void Reporter::line_error(const Line& line, std::string_view reason) {
  ++failures_;
  // Counted by the exact text: reasons that differ only in a quoted value are separate entries,
  // each with its own limit.
  const std::uint64_t seen = ++errors_[std::string(reason)];
  if (seen > REPEAT_LIMIT && !session().verbose) return;
  tell(message_prefix() + line.file + ':' + std::to_string(line.number) + ": " +
       std::string(reason) + '\n');
}

bool Reporter::problem(const Line& line, std::string_view kind, std::string_view detail,
                       std::string_view consequence) {
  // Under --strict the problem is an ordinary failure, grouped by its detail rather than its kind,
  // and problems_ stays untouched.
  if (session().strict) {
    line_error(line, detail);
    return true;
  }
  const std::uint64_t seen = ++problems_[std::string(kind)];
  if ((seen == 1 || session().verbose) && !session().quiet) {
    tell(message_prefix() + line.file + ':' + std::to_string(line.number) +
         ": warning: " + std::string(detail) + "; " + std::string(consequence) + '\n');
  }
  return false;
}

void Reporter::warning(std::string_view message) {
  if (!session().quiet) tell(message_prefix() + "warning: " + std::string(message) + '\n');
}

void Reporter::finish() {
  for (const auto& [reason, count] : errors_) {
    // With 8 lines failing for one reason, 5 were shown and this prints "3 more lines failed". It
    // comes before the quiet test, so -q does not hide it.
    if (count > REPEAT_LIMIT && !session().verbose) {
      tell(message_prefix() + std::to_string(count - REPEAT_LIMIT) +
           " more lines failed: " + reason + '\n');
    }
  }
  if (session().quiet) return;
  for (const auto& [kind, count] : problems_) {
    tell(message_prefix() + "warning: " + std::to_string(count) +
         (count == 1 ? " line: " : " lines: ") + kind + '\n');
  }
}

Reporter& reporter() {
  static Reporter r;
  return r;
}

}  // namespace tessel
