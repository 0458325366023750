/*
 * Counts each failure by kind as it is reported, and on each tick turns the caller's counts and
 * those totals into terminal lines and, when an endpoint exists, fresh metrics text.
 */
#include "tools/ingest/monitor.h"

#include "tools/cli/report.h"

namespace tessel {

IngestMonitor::IngestMonitor(bool json, const std::optional<ListenAddress>& metrics,
                             std::vector<std::string> queue_names)
    : status_(json), errors_(session().verbose), queue_names_(std::move(queue_names)) {
  if (metrics) metrics_ = std::make_unique<MetricsEndpoint>(*metrics);
}

void IngestMonitor::failure(const std::string& where, const std::string& kind,
                            const std::string& reason) {
  // Counted before the throttle decides, so the metrics include failures whose lines are held
  // back.
  ++failed_by_kind_[kind];
  if (errors_.admit(kind)) tell(message_prefix() + where + ": " + reason + '\n');
}

void IngestMonitor::tick(const IngestCounts& counts, bool final) {
  const auto now = StatusClock::now();
  for (const std::string& line : errors_.summary(now, final)) tell(message_prefix() + line + '\n');
  const std::string line = status_.next(counts, now, final);
  if (!line.empty() && !session().quiet) tell(line);
  if (metrics_) metrics_->publish(metrics_text({counts, failed_by_kind_, queue_names_}));
}

}  // namespace tessel
