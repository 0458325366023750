// The progress line of a running command.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "tools/cli/input.h"

namespace tessel {

// A count, a rate and for files the share done, on standard error while a
// command runs: drawn at once and redrawn four times a second, only on a
// terminal or with --progress, never with -q.
class Progress {
 public:
  explicit Progress(const LineReader* reader, std::string_view unit = "lines");
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  void add(std::uint64_t n = 1) {
    done_.fetch_add(n, std::memory_order_relaxed);
    track_bytes();
  }
  void finish();

 private:
  void draw(bool final);
  void track_bytes();

  const LineReader* reader_;
  std::string unit_;
  std::atomic<std::uint64_t> done_{0}, bytes_{0};
  std::uint64_t total_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<bool> stop_{false};
  std::jthread thread_;
  bool enabled_ = false, terminal_ = false;
};

// Output helper for line-to-line commands: flushes when the input has
// nothing buffered, so interactive pipelines see each answer at once.
void end_output_line(const LineReader& reader, Progress* progress = nullptr);

}  // namespace tessel
