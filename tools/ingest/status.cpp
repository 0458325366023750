/*
 * Turns running totals into status lines and limits how many error lines each kind of failure
 * prints. StatusLines keeps the totals and time of its last call to work out rates, and its last
 * line to leave out repeats. ErrorLines counts what admit() refuses until summary() reports it and
 * starts again from zero.
 */
#include "tools/ingest/status.h"

#include <cassert>
#include <cstdio>

namespace tessel {
namespace {

// Rounded to a whole number: 30 in 1.2 seconds gives 25. No elapsed time gives 0 instead of a
// division by zero.
std::string per_second(std::uint64_t count, double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", seconds > 0 ? static_cast<double>(count) / seconds : 0.0);
  return buf;
}

}  // namespace

std::string StatusLines::next(const IngestCounts& c, StatusClock::time_point now, bool final) {
  // Totals must not go down, as the unsigned differences below would wrap.
  assert(c.readings >= last_readings_ && c.failed >= last_failed_);
  const double seconds = std::chrono::duration<double>(now - last_time_).count();
  const std::string readings_rate = per_second(c.readings - last_readings_, seconds);
  const std::string failed_rate = per_second(c.failed - last_failed_, seconds);
  // Moved on even when no line results, so a rate covers the time since the last call, not since
  // the last line shown.
  last_time_ = now;
  last_readings_ = c.readings;
  last_failed_ = c.failed;
  std::string held, backlog;
  for (const HeldQueue& q : c.held) {
    const std::string i = std::to_string(q.index);
    const char* sep = held.empty() ? "" : json_ ? "," : " ";
    held += sep + i;
    // A held queue whose backlog is unknown is listed as held but left out of the backlog.
    if (!q.backlog) continue;
    sep = backlog.empty() ? "" : json_ ? "," : " ";
    // Queue 3 with 12 waiting gives "3":12 in JSON, where keys must be strings, and 3:12 in text.
    backlog += json_ ? sep + ('"' + i + "\":" + std::to_string(*q.backlog))
                     : sep + (i + ':' + std::to_string(*q.backlog));
  }
  std::string line;
  if (json_) {
    // Members are only ever added: scripts read these objects.
    line = "{\"readings_per_s\":" + readings_rate + ",\"readings\":" + std::to_string(c.readings) +
           ",\"failed\":" + std::to_string(c.failed) + ",\"gaps\":" + std::to_string(c.gaps) +
           ",\"redelivered\":" + std::to_string(c.redelivered) + ",\"held\":[" + held +
           "],\"queues\":" + std::to_string(c.queues) + ",\"failed_per_s\":" + failed_rate +
           ",\"backlog\":{" + backlog + "},\"final\":";
  } else {
    line = "tessel ingest: " + readings_rate + " readings/s, " + std::to_string(c.readings) +
           " readings, " + std::to_string(c.failed) + " failed (" + std::to_string(c.gaps) +
           " gaps), " + failed_rate + " failed/s, " + std::to_string(c.redelivered) +
           " redelivered, holding " + std::to_string(c.held.size()) + " of " +
           std::to_string(c.queues) + " queues" + (held.empty() ? "" : ": " + held) +
           (backlog.empty() ? "" : "; backlog " + backlog);
  }
  // The ending is not part of the comparison. When readings stop, the rate falls to 0 and gives
  // one more line, then repeats are dropped until something changes.
  if (!final && line == last_line_) return "";
  last_line_ = line;
  return line + (json_ ? (final ? "true}\n" : "false}\n") : (final ? " (done)\n" : "\n"));
}

std::string failure_kind(std::string_view reason) {
  const auto colon = reason.find(':');
  const std::string_view head = reason.substr(0, colon);
  // "sequence_gap: no earlier packet" gives "sequence_gap"; a reason with no colon, or starting
  // with one, is its own kind.
  return std::string(colon == std::string_view::npos || head.empty() ? reason : head);
}

bool ErrorLines::admit(const std::string& kind) {
  // summary() clears held_back_ but not this count, so a kind past its limit goes on being held
  // back after a summary.
  const std::uint64_t n = ++seen_[kind];
  if (show_all_ || n <= SHOWN_PER_KIND) return true;
  ++held_back_[kind];
  return false;
}

std::vector<std::string> ErrorLines::summary(StatusClock::time_point now, bool final) {
  std::vector<std::string> lines;
  if (!final && now - last_summary_ < SUMMARY_EVERY) return lines;
  last_summary_ = now;
  for (auto& [kind, count] : held_back_) {
    if (count == 0) continue;
    lines.push_back(std::to_string(count) + " more " + kind);
    count = 0;
  }
  return lines;
}

}  // namespace tessel
