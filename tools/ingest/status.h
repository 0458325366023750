// What a running ingest tells its operator: a status line when something
// changed (readings, failures, the queues it holds and their backlog), and
// error lines throttled by kind, so that a flood of one failure does not
// drown the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

using StatusClock = std::chrono::steady_clock;

struct HeldQueue {
  unsigned index = 0;
  std::optional<std::uint64_t> backlog;  // messages ready on the broker, when known
};

// Counts since the process started, and what it holds now.
struct IngestCounts {
  std::uint64_t readings = 0, failed = 0, gaps = 0, redelivered = 0;
  std::vector<HeldQueue> held;  // ascending index
  unsigned queues = 0;
};

// Builds the status lines. The rates are per second since the previous
// call to next().
class StatusLines {
 public:
  explicit StatusLines(bool json, StatusClock::time_point start = StatusClock::now())
      : json_(json), last_time_(start) {}
  // The line for `c` at `now` (ending in a newline), or "" when it would
  // say what the last line said; a final line is always given.
  std::string next(const IngestCounts& c, StatusClock::time_point now, bool final);

 private:
  bool json_;
  StatusClock::time_point last_time_;
  std::uint64_t last_readings_ = 0, last_failed_ = 0;
  std::string last_line_;
};

// The kind of a failure's reason: its leading word up to a ':' ("sequence_gap:
// ..." is "sequence_gap"), or the whole reason when it has none.
std::string failure_kind(std::string_view reason);

// Error lines throttled by kind: the first few of each kind are shown, the
// rest counted and summed up periodically as "N more KIND".
class ErrorLines {
 public:
  static constexpr std::uint64_t SHOWN_PER_KIND = 5;
  static constexpr std::chrono::seconds SUMMARY_EVERY{10};

  explicit ErrorLines(bool show_all) : show_all_(show_all) {}
  // Whether an error of `kind` is to be shown now; counts it either way.
  bool admit(const std::string& kind);
  // The summary lines ("N more KIND", without prefix or newline) of what
  // was held back since the last summary, when SUMMARY_EVERY has passed
  // since it, or at once when `final`.
  std::vector<std::string> summary(StatusClock::time_point now, bool final);

 private:
  bool show_all_;
  std::map<std::string, std::uint64_t, std::less<>> seen_, held_back_;
  StatusClock::time_point last_summary_ = StatusClock::now();
};

}  // namespace tessel
