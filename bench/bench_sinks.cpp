// Commits of batches of readings into SQLite and PostgreSQL, side by side
// in one run: readings per second for each batch size, with each batch
// carrying the state of the sources it touched, as an ingest commits them.
// Starts its own PostgreSQL server (default settings: every commit waits
// for the disk) and an SQLite file in the same temporary folder's file
// system.
//
//   bench_sinks [READINGS_PER_CASE]   (default 20000)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/sinks/postgres_server.h"
#include "tools/sinks/sink.h"

namespace {

constexpr std::uint32_t SOURCES = 8;
constexpr std::size_t STATE_BYTES = 1500;

struct Figures {
  double readings_per_s = 0;
  double commits_per_s = 0;
};

// A reading as the receiving call rebuilds one: a device, a timestamp and
// a few sensors.
std::string reading(std::uint32_t source, std::uint64_t seq) {
  return "{\"id\":\"D" + std::to_string(source) +
         "\",\"s\":\"1\",\"s1_id\":\"t1\",\"s1_s\":\"K\"," +
         "\"s1_u\":\"C\",\"s1_v\":" + std::to_string(20 + seq % 50) + ".5,\"s2_id\":\"h1\"," +
         "\"s2_s\":\"K\",\"s2_u\":\"%\",\"s2_v\":" + std::to_string(40 + seq % 20) +
         ",\"t_raw\":" + std::to_string(1700000000000 + seq) + "}";
}

Figures run(tessel::Sink& sink, const std::string& queue, std::size_t batch_size,
            std::size_t readings) {
  const std::uint64_t take = sink.take(queue);
  const std::string state(STATE_BYTES, 'x');
  std::vector<std::string> texts;
  std::vector<tessel::SinkRow> rows;
  std::vector<tessel::SinkSource> sources;
  std::uint64_t seq = 0;
  std::size_t commits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < readings; done += batch_size) {
    texts.clear();
    rows.clear();
    sources.clear();
    texts.reserve(batch_size);
    for (std::size_t i = 0; i < batch_size; ++i, ++seq) {
      const auto source = static_cast<std::uint32_t>(seq % SOURCES);
      texts.push_back(reading(source, seq));
      rows.push_back({source, 1700000000000 + seq, 24, texts.back(), {1, seq}});
    }
    for (std::uint32_t s = 0; s < SOURCES && s < batch_size; ++s) {
      sources.push_back({s, state, {1, seq}});
    }
    const tessel::CommitResult r = sink.commit({queue, take, rows, sources});
    if (r.status != tessel::CommitStatus::committed) {
      std::fprintf(stderr, "bench_sinks: commit: %s\n", r.reason.c_str());
      std::exit(1);
    }
    ++commits;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(seq) / seconds, static_cast<double>(commits) / seconds};
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t readings = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  try {
    tessel::testing::PostgresServer server;
    char tmpl[] = "/tmp/tessel-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    const std::string dir = tmpl;
    auto sqlite = tessel::open_sink("sqlite:" + dir + "/readings.db");
    auto postgres = tessel::open_sink(server.url());
    std::printf("%-10s %14s %14s %14s %14s\n", "batch", "SQLite rd/s", "commits/s",
                "PostgreSQL rd/s", "commits/s");
    for (const std::size_t batch : {std::size_t{1}, std::size_t{500}}) {
      // Batches of one are a hundred times slower: fewer of them.
      const std::size_t n = batch == 1 ? readings / 20 : readings;
      const std::string queue = "bench." + std::to_string(batch);
      const Figures a = run(*sqlite, queue, batch, n);
      const Figures b = run(*postgres, queue, batch, n);
      std::printf("%-10zu %14.0f %14.1f %14.0f %14.1f\n", batch, a.readings_per_s, a.commits_per_s,
                  b.readings_per_s, b.commits_per_s);
    }
    sqlite.reset();
    std::filesystem::remove_all(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sinks: %s\n", e.what());
    return 1;
  }
  return 0;
}
