// An optional Prometheus text endpoint for a running ingest: a small HTTP
// server (libmicrohttpd) on a thread of its own that answers GET /metrics
// with the last text the ingest loop handed it. The loop only swaps a
// string under a mutex, so a slow or stuck scraper never holds it up.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ingest/status.h"

struct MHD_Daemon;

namespace tessel {

// Where to listen: an IPv4 or IPv6 address (IPv6 in brackets) and a port.
struct ListenAddress {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  bool ipv6 = false;
};
// Reads "PORT" (loopback), "ADDRESS:PORT" or "[ADDRESS]:PORT"; addresses
// are numeric, never names. Throws UsageError naming `option`.
ListenAddress parse_listen_address(std::string_view option, std::string_view text);

// What the endpoint reports besides the status counts.
struct IngestMetrics {
  IngestCounts counts;
  std::map<std::string, std::uint64_t> failed_by_kind;
  std::vector<std::string> queue_names;  // by index
};
// The Prometheus text exposition of `m`.
std::string metrics_text(const IngestMetrics& m);

class MetricsEndpoint {
 public:
  // Listens at `where`; throws UsageError when it cannot (address in use,
  // not an address of this host).
  explicit MetricsEndpoint(const ListenAddress& where);
  ~MetricsEndpoint();
  MetricsEndpoint(const MetricsEndpoint&) = delete;
  MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

  // The text the next scrapes get.
  void publish(std::string text);
  // The port listened on.
  std::uint16_t port() const { return port_; }

  // For the server's thread.
  std::string current() const;

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
};

}  // namespace tessel
