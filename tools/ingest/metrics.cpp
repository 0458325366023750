/*
 * Serves the ingest counters over HTTP from a libmicrohttpd thread. metrics_text() renders a
 * snapshot of the counts, publish() stores that text, and answer(), running on the server's
 * thread, sends a copy obtained through current(). The stored text is the state the two threads
 * share, guarded by the mutex, so a scrape never touches the live counters. parse_listen_address()
 * has to approve an address before it reaches the endpoint, whose constructor does not check the
 * conversion again.
 */
#include "tools/ingest/metrics.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstring>

#include "tools/cli/args.h"

namespace tessel {
namespace {

// Scrapers served at once, and how long one may take to send its request.
constexpr unsigned MAX_SCRAPERS = 8;
constexpr unsigned SCRAPE_TIMEOUT_SECONDS = 5;

// A label value as the exposition format quotes it; bytes outside
// printable ASCII become '?', so that the text stays valid UTF-8.
std::string label(std::string_view v) {
  std::string s;
  for (const char c : v) {
    if (c == '\\' || c == '"') {
      s += '\\';
      // A quote or backslash is kept behind an added backslash: a"b becomes a\"b.
      s += c;
    } else if (c == '\n') {
      // Tested before the range check below, which would turn a line feed into '?'.
      s += "\\n";
    } else if (c < 0x20 || c > 0x7e) {
      s += '?';
    } else {
      s += c;
    }
  }
  return s;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// `labels` comes with its braces and with its values already escaped; left empty, the line is just
// name and value.
void sample(std::string& out, std::string_view name, std::uint64_t value,
            std::string_view labels = {}) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

MHD_Result answer(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t*, void** request) {
  // The first call only announces the request; the answer comes with the
  // second, after any body was read (and ignored).
  static int seen;
  // The address of `seen` serves only as a non-null mark in the request's own slot; its value is
  // never read, so sharing it between connections does no harm.
  if (*request == nullptr) {
    *request = &seen;
    return MHD_YES;
  }
  const auto* self = static_cast<const MetricsEndpoint*>(cls);
  unsigned status = MHD_HTTP_OK;
  std::string body;
  // The method is judged before the path, so a POST to an unknown path gets 405 and not 404.
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
    status = MHD_HTTP_METHOD_NOT_ALLOWED;
    body = "only GET\n";
  } else if (std::strcmp(url, "/metrics") != 0) {
    status = MHD_HTTP_NOT_FOUND;
    body = "the metrics are at /metrics\n";
  } else {
    body = self->current();
  }
  // `body` is gone when this function returns, while the response may still be being sent, hence
  // the copy.
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
  if (r == nullptr) return MHD_NO;
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE,
                          status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8"
                                                : "text/plain; charset=utf-8");
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
  const MHD_Result ok = MHD_queue_response(connection, status, r);
  // Gives up this function's own reference; a queued response is kept alive by the library until
  // it has been sent.
  MHD_destroy_response(r);
  return ok;
}

}  // namespace

ListenAddress parse_listen_address(std::string_view option, std::string_view text) {
  ListenAddress a;
  std::string_view port = text;
  const std::string o(option);
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:9100" `close` is 4, so the host is the 3 characters from index 1, "::1", and the
    // port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      throw UsageError(o + " needs [IPV6-ADDRESS]:PORT, not '" + std::string(text) + "'");
    }
    a.host = text.substr(1, close - 1);
    a.ipv6 = true;
    // A bare port matches neither branch and leaves the host at its default. An IPv6 address
    // without brackets is split at its last colon, and its host then fails the IPv4 check below.
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Large enough for either family; the converted address is dropped, as only its validity matters
  // here.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(a.ipv6 ? AF_INET6 : AF_INET, a.host.c_str(), buf) != 1) {
    throw UsageError(o + " needs PORT, ADDRESS:PORT or [IPV6-ADDRESS]:PORT with a numeric " +
                     "address, not '" + std::string(text) + "'");
  }
  const std::uint64_t p = parse_u64(option, port);
  // Checked at 64 bits, before the narrowing below could wrap 65536 to 0.
  if (p < 1 || p > 65535) throw UsageError(o + ": the port must be from 1 to 65535");
  a.port = static_cast<std::uint16_t>(p);
  return a;
}

std::string metrics_text(const IngestMetrics& m) {
  const IngestCounts& c = m.counts;
  std::string t;
  family(t, "tessel_ingest_readings_total", "counter", "Readings written.");
  sample(t, "tessel_ingest_readings_total", c.readings);
  family(t, "tessel_ingest_failures_total", "counter",
         "Packets and messages that failed, by the kind of their reason.");
  for (const auto& [kind, n] : m.failed_by_kind) {
    sample(t, "tessel_ingest_failures_total", n, "{reason=\"" + label(kind) + "\"}");
  }
  family(t, "tessel_ingest_gaps_total", "counter",
         "Packets refused because their predecessor was not applied here, or older.");
  sample(t, "tessel_ingest_gaps_total", c.gaps);
  family(t, "tessel_ingest_redelivered_total", "counter", "Packets the broker delivered again.");
  sample(t, "tessel_ingest_redelivered_total", c.redelivered);
  family(t, "tessel_ingest_queues_held", "gauge", "Queues this process holds.");
  sample(t, "tessel_ingest_queues_held", c.held.size());
  family(t, "tessel_ingest_backlog_messages", "gauge",
         "Messages waiting on the broker in each queue this process holds.");
  for (const HeldQueue& q : c.held) {
    // A queue whose backlog is not known gets no sample, since a 0 would read as an empty queue.
    if (!q.backlog) continue;
    // An index beyond the known names is shown as its number, so the sample is not lost.
    const std::string name =
        q.index < m.queue_names.size() ? m.queue_names[q.index] : std::to_string(q.index);
    sample(t, "tessel_ingest_backlog_messages", *q.backlog, "{queue=\"" + label(name) + "\"}");
  }
  return t;
}

MetricsEndpoint::MetricsEndpoint(const ListenAddress& where) {
  // Both live outside the branches because `addr` points into one of them until the daemon has
  // started.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* addr = nullptr;
  if (where.ipv6) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(where.port);
    inet_pton(AF_INET6, where.host.c_str(), &v6.sin6_addr);
    addr = reinterpret_cast<const sockaddr*>(&v6);
  } else {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(where.port);
    inet_pton(AF_INET, where.host.c_str(), &v4.sin_addr);
    addr = reinterpret_cast<const sockaddr*>(&v4);
  }
  // The server's thread takes no signals: they are the ingest loop's.
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the mask of the thread that creates it, so everything is blocked just
  // for the start and the caller's mask is put back afterwards.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | (where.ipv6 ? MHD_USE_IPv6 : 0), where.port,
      nullptr, nullptr, &answer, this, MHD_OPTION_SOCK_ADDR, addr, MHD_OPTION_CONNECTION_LIMIT,
      MAX_SCRAPERS, MHD_OPTION_CONNECTION_TIMEOUT, SCRAPE_TIMEOUT_SECONDS, MHD_OPTION_END);
  // Saved at once, since the calls and string building before the throw may change errno.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  const std::string at =
      (where.ipv6 ? "[" + where.host + "]" : where.host) + ":" + std::to_string(where.port);
  if (daemon_ == nullptr) {
    throw UsageError("--metrics " + at + ": cannot listen there: " + std::strerror(error));
  }
  port_ = where.port;
}

MetricsEndpoint::~MetricsEndpoint() {
  // Stops the server's thread before the members are destroyed, because answer() reads the text
  // and the mutex through `this`.
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
}

void MetricsEndpoint::publish(std::string text) {
  const std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::string MetricsEndpoint::current() const {
  const std::lock_guard lock(mu_);
  // Returns a copy, so the lock is not held while a slow scraper is being served and publish()
  // does not wait for it.
  return text_;
}

}  // namespace tessel
