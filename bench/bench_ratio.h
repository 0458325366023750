// A benchmark main that prints, after the console table, ratios between
// benchmarks of the same run. Absolute numbers differ between machines;
// ratios against a baseline measured in the same run are what to compare.
//
// Each ratio names two benchmark functions. A numerator run is paired with
// the denominator run of the same arguments, or else with the denominator's
// run without arguments (a single baseline for several sizes). Repetitions
// are averaged. A benchmark run with several thread counts is named with its
// count, such as "BM_send/threads:2". With --benchmark_format=json or csv
// the summary is left out.
#ifndef LX_BENCH_BENCH_RATIO_H
#define LX_BENCH_BENCH_RATIO_H

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lx_bench {

struct RatioPair {
  const char* label;
  const char* num;
  const char* den;
  // Overrides the summary's counter for this ratio when set.
  const char* counter = nullptr;
};

struct RatioSummary {
  std::string title;
  // The counter compared, such as "bytes_per_second"; empty compares the
  // CPU time per iteration, which other load on the machine disturbs less
  // than the wall-clock time.
  std::string counter;
  // Printed after each argument text, such as " B" for sizes.
  std::string arg_unit;
  std::vector<RatioPair> pairs;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(OutputOptions opts, RatioSummary summary)
      : ConsoleReporter(opts), summary_(std::move(summary)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      std::string function = r.run_name.function_name;
      if (!r.run_name.threads.empty()) function += "/" + r.run_name.threads;
      record(function, r.run_name.args, "",
             r.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(r.time_unit), r);
      for (const auto& [name, c] : r.counters) record(function, r.run_name.args, name, c.value, r);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::ostream& os = GetOutputStream();
    bool header = false;
    int width = 40;
    for (const RatioPair& p : summary_.pairs)
      width = std::max(width, static_cast<int>(std::strlen(p.label)));
    for (const RatioPair& p : summary_.pairs) {
      const std::string counter = p.counter ? p.counter : summary_.counter;
      auto num = values_.find({p.num, counter});
      auto den = values_.find({p.den, counter});
      if (num == values_.end() || den == values_.end()) continue;
      for (const auto& [args, m] : num->second) {
        const Mean* d = find(den->second, args);
        if (!d) d = find(den->second, "");
        if (!d || d->mean() <= 0) continue;
        if (!header) {
          os << "\n" << summary_.title << "\n";
          header = true;
        }
        const std::string arg_text = args.empty() ? "" : args + summary_.arg_unit;
        char line[256];
        std::snprintf(line, sizeof line, "  %-*s %10s  %10.3fx\n", width, p.label, arg_text.c_str(),
                      m.mean() / d->mean());
        os << line;
      }
    }
  }

 private:
  struct Mean {
    double sum = 0;
    int n = 0;
    double aggregate = 0;
    double mean() const { return n ? sum / n : aggregate; }
  };
  using Runs = std::vector<std::pair<std::string, Mean>>;  // in run order

  void record(const std::string& function, const std::string& args, const std::string& counter,
              double value, const Run& r) {
    Mean& m = slot(function, args, counter);
    // The library's own mean stands in when only aggregates are reported.
    if (r.run_type == Run::RT_Iteration) {
      m.sum += value;
      m.n += 1;
    } else if (r.aggregate_name == "mean") {
      m.aggregate = value;
    }
  }

  static const Mean* find(const Runs& runs, std::string_view args) {
    for (const auto& [a, m] : runs)
      if (a == args) return &m;
    return nullptr;
  }
  Mean& slot(const std::string& function, const std::string& args, const std::string& counter) {
    Runs& runs = values_[{function, counter}];
    for (auto& [a, m] : runs)
      if (a == args) return m;
    return runs.emplace_back(args, Mean{}).second;
  }

  RatioSummary summary_;
  // By function and counter; the CPU time per iteration is the counter "".
  std::map<std::pair<std::string, std::string>, Runs> values_;
};

inline int run_with_ratio_summary(int argc, char** argv, RatioSummary summary) {
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--benchmark_format=") && a != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    auto opts = benchmark::ConsoleReporter::OO_Tabular;
    if (isatty(STDOUT_FILENO)) opts = benchmark::ConsoleReporter::OO_ColorTabular;
    RatioReporter reporter(opts, std::move(summary));
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace lx_bench

#endif
