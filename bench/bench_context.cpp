// Cost of finding a cached context and locking one of its sources, in a
// process that has started a second thread, so that reference counts
// change atomically as in any multi-threaded host.
//
//   context_get   a shared reference from the locked cache, what tests and
//                 fuzzers that hold a context for long take
//   context_use   the calling thread's own reference, found without the
//                 cache's lock while the cache is unchanged, and the call
//                 registered on its source (SourceCall), what the run,
//                 decompress and batch calls take
//
// The summary prints context_use over context_get, from the same run.
//   build-rel/bin/bench_context --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>

#include "bench/bench_ratio.h"
#include "fusion/context_cache.h"

namespace {

constexpr std::uint64_t CTX = 0xc0de'0001;

void BM_context_get(benchmark::State& state) {
  for (auto _ : state) {
    const auto ctx = lx::context_get(CTX);
    std::lock_guard lock(ctx->source(1).mu);
    benchmark::DoNotOptimize(ctx.get());
  }
}

void BM_context_use(benchmark::State& state) {
  for (auto _ : state) {
    const lx::SourceCall call(CTX, 1);
    std::lock_guard lock(call.source()->mu);
    benchmark::DoNotOptimize(call.source());
  }
}

BENCHMARK(BM_context_get);
BENCHMARK(BM_context_use);

}  // namespace

int main(int argc, char** argv) {
  std::thread([] {}).join();
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"Time per call, ratio from the same run:",
       "",
       "",
       {{"context_use / context_get", "BM_context_use", "BM_context_get"}}});
}
