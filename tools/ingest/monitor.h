// Everything a running ingest reports, in one place: its failures counted
// by kind, error lines throttled by kind, status lines when something
// changed, and the optional metrics endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/ingest/metrics.h"
#include "tools/ingest/status.h"

namespace tessel {

class IngestMonitor {
 public:
  // `json`: status lines as JSON objects; `metrics`: where to serve them
  // (throws UsageError when it cannot listen there).
  IngestMonitor(bool json, const std::optional<ListenAddress>& metrics,
                std::vector<std::string> queue_names);

  // A failure at `where` (e.g. "QUEUE:N: source S"): counted under `kind`,
  // and `reason` shown unless too many of that kind were.
  void failure(const std::string& where, const std::string& kind, const std::string& reason);
  // Status and summary lines when due, and the metrics' new text. Call
  // about once a second; `final` at the end gives every line.
  void tick(const IngestCounts& counts, bool final);

 private:
  StatusLines status_;
  ErrorLines errors_;
  std::map<std::string, std::uint64_t> failed_by_kind_;
  std::vector<std::string> queue_names_;
  std::unique_ptr<MetricsEndpoint> metrics_;
};

}  // namespace tessel
