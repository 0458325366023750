// The ingest's status lines, error throttling and metrics endpoint. The
// endpoint runs on a thread of its own: also run under ThreadSanitizer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/cli/args.h"
#include "tools/ingest/metrics.h"
#include "tools/ingest/status.h"

namespace tessel {
namespace {

// The caller closes the descriptor. EXPECT does not leave the function, so a failed connect is
// reported and the descriptor still returned.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// The whole answer to one request.
std::string get(std::uint16_t port, const std::string& path) {
  const int fd = connect_to(port);
  const std::string req = "GET " + path + " HTTP/1.0\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  // Reads until the server closes the connection, as an HTTP/1.0 request without keep-alive lets
  // it do; no Content-Length is looked at. A read error ends the loop too, so a cut answer shows
  // up only in the caller's checks.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

std::string body_of(const std::string& answer) {
  // The first blank line ends the headers, and the 4 skips its "\r\n\r\n". An answer without one
  // gives an empty body.
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// A port free on loopback a moment ago.
std::uint16_t free_port() {
  // The port is left at zero, so bind lets the kernel choose one. The number has to be read with
  // getsockname before the close gives it back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(MetricsEndpoint, ScrapesGetWholeTextsWhileTheLoopPublishesAndAStuckClientWaits) {
  ListenAddress where;
  where.port = free_port();
  MetricsEndpoint endpoint(where);
  // A client that never finishes its request.
  const int stuck = connect_to(where.port);
  // Eight bytes and no blank line: the request stays incomplete, and the connection stays open to
  // the end of the test. Every scrape below must be answered in spite of it.
  ASSERT_EQ(::write(stuck, "GET /met", 8), 8);

  constexpr int TEXTS = 200;
  const auto text = [](int i) {
    // The number makes each text distinct, and the 5000 filler bytes make it longer than one
    // 4096-byte read. A body cut short or mixed from two texts would equal none of the published
    // ones.
    return "tessel_ingest_readings_total " + std::to_string(i) + "\n" + std::string(5000, '#') +
           "\n";
  };
  // Published before any scraper starts, so that even the first scrape finds a text.
  endpoint.publish(text(0));
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  // One set per thread, so the scrapers need no lock among themselves. The sets are read only
  // after the joins.
  std::vector<std::set<std::string>> seen(3);
  for (std::size_t t = 0; t < seen.size(); ++t) {
    scrapers.emplace_back([&, t] {
      while (!done) {
        const std::string answer = get(where.port, "/metrics");
        // A failed ASSERT returns from the lambda only: that scraper stops, while the test goes on
        // to join it.
        ASSERT_EQ(answer.rfind("HTTP/1.", 0), 0u) << answer;
        ASSERT_NE(answer.find("200"), std::string::npos) << answer;
        seen[t].insert(body_of(answer));
      }
    });
  }
  for (int i = 1; i <= TEXTS; ++i) endpoint.publish(text(i));
  done = true;
  for (auto& s : scrapers) s.join();
  std::set<std::string> published;
  // Both ends count: text 0 from before the threads started and text 200 from the last publish,
  // 201 in all.
  for (int i = 0; i <= TEXTS; ++i) published.insert(text(i));
  for (const auto& s : seen) {
    for (const auto& b : s) EXPECT_TRUE(published.count(b)) << b.substr(0, 80);
  }
  // Nothing is published any more, so a new scrape must show the last text, not an earlier one.
  EXPECT_NE(get(where.port, "/metrics").find(text(TEXTS)), std::string::npos);
  EXPECT_NE(get(where.port, "/other").find("404"), std::string::npos);
  ::close(stuck);
}

TEST(MetricsEndpoint, APortInUseIsAUsageError) {
  ListenAddress where;
  where.port = free_port();
  MetricsEndpoint first(where);
  // The first endpoint still holds the port here. The error must come out of the constructor,
  // where the caller can catch it, not later from the endpoint's thread.
  EXPECT_THROW(MetricsEndpoint second(where), UsageError);
}

TEST(ListenAddress, ParsesNumericAddressesOnly) {
  struct Case {
    std::string text, host;
    std::uint16_t port;
    bool ipv6;
  };
  // A bare port means IPv4 loopback. IPv6 needs brackets, which are not part of the host:
  // "[::1]:65535" gives "::1".
  for (const Case& c : std::vector<Case>{{"9464", "127.0.0.1", 9464, false},
                                         {"0.0.0.0:1", "0.0.0.0", 1, false},
                                         {"[::1]:65535", "::1", 65535, true}}) {
    const ListenAddress a = parse_listen_address("--metrics", c.text);
    EXPECT_EQ(a.host, c.host) << c.text;
    EXPECT_EQ(a.port, c.port) << c.text;
    EXPECT_EQ(a.ipv6, c.ipv6) << c.text;
  }
  // Besides names and ports outside 1 to 65535, this refuses an empty host, IPv6 without brackets,
  // brackets without a port, IPv4 in brackets, an address of three parts and trailing text.
  for (const std::string bad : {"", "localhost:9464", "127.0.0.1:0", "127.0.0.1:65536", ":9464",
                                "::1:9464", "[::1]", "[127.0.0.1]:80", "1.2.3:80", "9464x"}) {
    EXPECT_THROW(parse_listen_address("--metrics", bad), UsageError) << bad;
  }
}

TEST(MetricsText, LabelValuesAreQuotedAsTheFormatSays) {
  IngestMetrics m;
  m.counts.readings = 7;
  // The keys index queue_names: queue 1 has a backlog of 12, while queue 2 is held with its
  // backlog unknown. It still counts in queues_held, but its name must not appear.
  m.counts.held = {{1, 12}, {2, std::nullopt}};
  // Quote, backslash and newline come out escaped. The control byte and the two bytes of the
  // accented letter each become '?', hence three of them.
  m.failed_by_kind = {{"a\"b\\c\nd\x01\xc3\xa9", 2}};
  m.queue_names = {"q.0", "q.1", "q.2"};
  const std::string t = metrics_text(m);
  EXPECT_NE(t.find("tessel_ingest_readings_total 7\n"), std::string::npos) << t;
  EXPECT_NE(t.find("tessel_ingest_failures_total{reason=\"a\\\"b\\\\c\\nd???\"} 2\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("tessel_ingest_queues_held 2\n"), std::string::npos) << t;
  // Only queues whose backlog is known.
  EXPECT_NE(t.find("tessel_ingest_backlog_messages{queue=\"q.1\"} 12\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("q.2"), std::string::npos) << t;
}

TEST(StatusLines, OnlyWhenSomethingChangedAndAlwaysTheFinalOne) {
  const auto t0 = StatusClock::now();
  StatusLines lines(true, t0);
  IngestCounts c;
  c.queues = 4;
  c.held = {{0, 3}, {2, std::nullopt}};
  c.readings = 10;
  const auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  // 10 readings in the second since t0 give a rate of 10. Queue 2 is listed as held but left out
  // of the backlog, as its count is unknown.
  EXPECT_EQ(lines.next(c, at(1), false),
            "{\"readings_per_s\":10,\"readings\":10,\"failed\":0,\"gaps\":0,\"redelivered\":0,"
            "\"held\":[0,2],\"queues\":4,\"failed_per_s\":0,\"backlog\":{\"0\":3},"
            "\"final\":false}\n");
  // Idle: the rate drops to 0 once, then nothing is new.
  EXPECT_NE(lines.next(c, at(2), false), "");
  EXPECT_EQ(lines.next(c, at(3), false), "");
  EXPECT_EQ(lines.next(c, at(4), false), "");
  // A changed backlog alone, here 3 to 0, is enough for a new line.
  c.held[0].backlog = 0;
  EXPECT_NE(lines.next(c, at(5), false), "");
  c.failed = 4;
  EXPECT_NE(lines.next(c, at(7), false).find("\"failed\":4,"), std::string::npos);
  EXPECT_NE(lines.next(c, at(8), false), "");  // the failure rate back at 0
  EXPECT_EQ(lines.next(c, at(9), false), "");
  EXPECT_NE(lines.next(c, at(10), true).find("\"final\":true}"), std::string::npos);

  StatusLines text(false, t0);
  // Rates cover the time since this object's own start: 10 readings in 2 s give 5/s, 4 failures
  // give 2/s.
  EXPECT_EQ(text.next(c, at(2), true),
            "tessel ingest: 5 readings/s, 10 readings, 4 failed (0 gaps), 2 failed/s, "
            "0 redelivered, holding 2 of 4 queues: 0 2; backlog 0:0 (done)\n");
}

TEST(ErrorLines, FirstFewOfEachKindThenPeriodicCounts) {
  ErrorLines e(false);
  const auto t0 = StatusClock::now();
  int shown_gap = 0, shown_other = 0;
  // The limit is kept per kind: 5 of these 12 are shown and 7 counted for the summary, and the
  // other kind still has its own allowance.
  for (int i = 0; i < 12; ++i) shown_gap += e.admit("sequence_gap");
  for (int i = 0; i < 2; ++i) shown_other += e.admit("not_a_packet");
  EXPECT_EQ(shown_gap, 5);
  EXPECT_EQ(shown_other, 2);
  EXPECT_EQ(e.summary(t0, true), std::vector<std::string>{"7 more sequence_gap"});
  EXPECT_TRUE(e.summary(t0, true).empty());
  // A summary clears the count of withheld errors but does not renew the allowance, so this one is
  // withheld and becomes the "1 more" below.
  EXPECT_FALSE(e.admit("sequence_gap"));
  // Without the force flag, a summary waits until SUMMARY_EVERY has passed since the last one at
  // t0; exactly that long is enough.
  EXPECT_TRUE(e.summary(t0 + std::chrono::seconds(1), false).empty());
  EXPECT_EQ(e.summary(t0 + ErrorLines::SUMMARY_EVERY, false),
            std::vector<std::string>{"1 more sequence_gap"});

  ErrorLines all(true);
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(all.admit("sequence_gap"));
  EXPECT_TRUE(all.summary(t0, true).empty());
}

TEST(FailureKind, IsTheReasonsLeadingWord) {
  // The kind ends at the colon. Without a colon, or with nothing before it, the whole reason is
  // the kind.
  EXPECT_EQ(failure_kind("sequence_gap: packet 4 of sender x"), "sequence_gap");
  EXPECT_EQ(failure_kind("CRC16 mismatch"), "CRC16 mismatch");
  EXPECT_EQ(failure_kind(": odd"), ": odd");
}

}  // namespace
}  // namespace tessel
