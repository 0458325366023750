// Throughput of the wire primitives against memcpy of the same bytes.
//
// Every benchmark reports bytes/second. The CRC benchmarks use the packet
// trailer's arguments (poly 0x1021, init 0xFFFF) and the body checksum's
// (poly 0x07, init 0x00); memcpy copies the same input to another buffer and
// is the baseline of this machine and this run.
//
// After the console table, a summary prints the ratios of those rates, all
// taken from the same run: "table/bitwise" is how many times faster the
// table-driven CRC is than the shift-register form, "x/memcpy" is the
// fraction of memcpy speed that x reaches. The table form is expected to be
// at least 10x the bitwise form at 64 KiB. Absolute numbers differ between
// machines; compare ratios. Example:
//   build/bin/bench_wire
//   build/bin/bench_wire --benchmark_filter=crc16 --benchmark_repetitions=5
// With --benchmark_format=json or csv the summary is left out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench/bench_ratio.h"
#include "wire/wire.h"

namespace {

constexpr std::uint16_t CRC16_POLY = 0x1021;
constexpr std::uint16_t CRC16_INIT = 0xFFFF;
constexpr std::uint8_t CRC8_POLY = 0x07;
constexpr std::uint8_t CRC8_INIT = 0x00;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen());
  return v;
}

std::size_t arg_size(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_memcpy(benchmark::State& state) {
  const auto in = random_bytes(arg_size(state), 1);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

template <auto Crc, typename Word, Word Poly, Word Init>
void crc_bench(benchmark::State& state) {
  const auto in = random_bytes(arg_size(state), 2);
  for (auto _ : state) {
    const std::uint8_t* p = in.data();
    benchmark::DoNotOptimize(p);
    Word crc = Crc(p, in.size(), Poly, Init);
    benchmark::DoNotOptimize(crc);
  }
  finish(state);
}

void BM_crc16_table(benchmark::State& state) {
  crc_bench<lx::crc16, std::uint16_t, CRC16_POLY, CRC16_INIT>(state);
}
void BM_crc16_bitwise(benchmark::State& state) {
  crc_bench<lx::crc16_bitwise, std::uint16_t, CRC16_POLY, CRC16_INIT>(state);
}
void BM_crc8_table(benchmark::State& state) {
  crc_bench<lx::crc8, std::uint8_t, CRC8_POLY, CRC8_INIT>(state);
}
void BM_crc8_bitwise(benchmark::State& state) {
  crc_bench<lx::crc8_bitwise, std::uint8_t, CRC8_POLY, CRC8_INIT>(state);
}

void BM_xor_payload(benchmark::State& state) {
  const auto in = random_bytes(arg_size(state), 3);
  const auto key = random_bytes(32, 4);
  std::vector<std::uint8_t> out(in.size());
  for (auto _ : state) {
    lx::xor_payload(in.data(), in.size(), key.data(), key.size(), 5, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state);
}

constexpr std::int64_t SMALL = 16;
constexpr std::int64_t MEDIUM = 256;
constexpr std::int64_t LARGE = 64 * 1024;

BENCHMARK(BM_memcpy)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE);
BENCHMARK(BM_crc16_table)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE);
BENCHMARK(BM_crc16_bitwise)->Arg(SMALL)->Arg(MEDIUM)->Arg(LARGE);
BENCHMARK(BM_crc8_table)->Arg(LARGE);
BENCHMARK(BM_crc8_bitwise)->Arg(LARGE);
BENCHMARK(BM_xor_payload)->Arg(LARGE);

}  // namespace

int main(int argc, char** argv) {
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"Throughput ratios (bytes/s over bytes/s, same run):",
       "bytes_per_second",
       " B",
       {
           {"crc16 table/bitwise", "BM_crc16_table", "BM_crc16_bitwise"},
           {"crc16 table/memcpy", "BM_crc16_table", "BM_memcpy"},
           {"crc16 bitwise/memcpy", "BM_crc16_bitwise", "BM_memcpy"},
           {"crc8 table/bitwise", "BM_crc8_table", "BM_crc8_bitwise"},
           {"crc8 table/memcpy", "BM_crc8_table", "BM_memcpy"},
           {"crc8 bitwise/memcpy", "BM_crc8_bitwise", "BM_memcpy"},
           {"xor_payload/memcpy", "BM_xor_payload", "BM_memcpy"},
       }});
}
