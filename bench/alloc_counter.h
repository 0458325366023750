// Allocation counting for the benchmarks (alloc_counter.cpp replaces the
// global operator new and delete).
#ifndef LX_BENCH_ALLOC_COUNTER_H
#define LX_BENCH_ALLOC_COUNTER_H

#include <benchmark/benchmark.h>

#include <cstdint>

// Allocations made by the program so far.
std::uint64_t lx_bench_allocations();

// Counts the allocations of the timed loop; call right before it and
// finish() right after.
class AllocCount {
 public:
  AllocCount() : start_(lx_bench_allocations()) {}
  void finish(benchmark::State& state) const {
    const auto n = lx_bench_allocations() - start_;
    state.counters["allocs_per_call"] =
        state.iterations() ? static_cast<double>(n) / static_cast<double>(state.iterations()) : 0;
  }

 private:
  std::uint64_t start_;
};

#endif
