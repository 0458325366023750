/*
 * Draws a command's progress from a background thread while the command's own thread counts. Each
 * add() copies the reader's byte position into an atomic beside the line count, so the redraw
 * thread never touches the reader. finish(), which the destructor also calls, joins that thread
 * before the last draw, so no periodic redraw can follow it.
 */
#include "tools/cli/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tools/cli/output.h"
#include "tools/cli/report.h"

namespace tessel {

Progress::Progress(const LineReader* reader, std::string_view unit) : reader_(reader), unit_(unit) {
  terminal_ = ::isatty(STDERR_FILENO) == 1;
  enabled_ = !session().quiet && (session().progress || terminal_);
  if (!enabled_) return;
  total_ = reader_ != nullptr ? reader_->total_bytes() : 0;
  draw(false);
  // Started last, because the thread reads total_ without a lock. Five naps of 50 ms make up the
  // 250 ms between draws, and a stop is noticed after about one nap.
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (int i = 0; i < 5 && !stop.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!stop.stop_requested()) draw(false);
    }
  });
}

Progress::~Progress() { finish(); }

void Progress::track_bytes() {
  if (reader_ != nullptr) bytes_.store(reader_->bytes_read(), std::memory_order_relaxed);
}

void Progress::finish() {
  if (!enabled_) return;
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  enabled_ = false;
  draw(true);
}

void Progress::draw(bool final) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  const std::uint64_t done = done_.load(std::memory_order_relaxed);
  char text[160];
  int n = std::snprintf(text, sizeof text, "tessel %s: %llu %s, %.0f/s", session().command.c_str(),
                        static_cast<unsigned long long>(done), unit_.c_str(),
                        seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
  // snprintf returns the length the whole text needs, so n can exceed 160 when the text was cut,
  // and text + n would then point outside the buffer.
  if (total_ > 0 && n > 0 && static_cast<std::size_t>(n) < sizeof text) {
    const std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    std::snprintf(
        text + n, sizeof text - static_cast<std::size_t>(n), ", %.0f%%",
        100.0 * static_cast<double>(std::min(bytes, total_)) / static_cast<double>(total_));
  }
  show_progress_line(text, terminal_, final);
}

void end_output_line(const LineReader& reader, Progress* progress) {
  out().put('\n');
  if (!reader.input_pending()) out().flush();
  if (progress != nullptr) progress->add();
}

}  // namespace tessel
