// Cost of the per-reading fusion paths: decomposition, the decomposition
// export, encoding an unchanged reading on a fusion-state handle (the
// heartbeat path) and applying a one-value difference on the receiving
// side.
//
// Every benchmark reports allocs_per_call, the operator new calls per
// iteration (all forms are counted). The baseline copies the apply record
// into a buffer and hashes its signature once: the least a heartbeat can
// cost. After the console table a summary prints each path's CPU time per
// call over the baseline's, all from the same run. Goals: decompose_input 0
// allocs/call in steady state, 10-sensor readings (20 values, past the 16
// kept inline) included; the heartbeat path at most 1 alloc/call and at
// most 4x the baseline. The same heartbeat with two templates taking turns
// shows the cost when the source's last record differs. Example:
//   build/bin/bench_fusion
//   build/bin/bench_fusion --benchmark_filter=state --benchmark_repetitions=5
// With --benchmark_format=json or csv the summary is left out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_counter.h"
#include "bench/bench_ratio.h"
#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"


namespace {

constexpr std::uint32_t AID = 17;
constexpr std::uint32_t TID = 24;
constexpr std::string_view TIMESTAMP = "AAECAwQF";
constexpr std::size_t TEMPLATE_SENSORS = 5;  // 10 values
constexpr std::size_t REPLY_CAP = 4096;


// A compact reading with `sensors` segments, two values each.
std::string make_reading(std::size_t sensors) {
  std::string r = std::to_string(AID);
  r.append(";DEV01.").append(TIMESTAMP).append("|");
  for (std::size_t i = 0; i < sensors; ++i)
    r.append("t")
        .append(std::to_string(i))
        .append(">")
        .append(std::to_string(20 + i))
        .append(".5:C|");
  return r;
}

struct Reading {
  std::string sig;
  std::vector<std::string> values;
};

Reading decompose(const std::string& text) {
  Reading r;
  const auto d = lx::decompose_input(text, r.sig);
  if (!d) std::abort();
  for (std::string_view v : d->values) r.values.emplace_back(v);
  return r;
}

void put_lv(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

std::string apply_record(const Reading& r) {
  std::string rec;
  lx::append_be32(rec, AID);
  rec.push_back('\0');
  put_lv(rec, r.sig);
  lx::append_be32(rec, static_cast<std::uint32_t>(r.values.size()));
  for (const auto& v : r.values) put_lv(rec, v);
  return rec;
}

std::string seed_record(const Reading& r) {
  std::string rec;
  lx::append_be32(rec, AID);
  lx::append_be32(rec, 1);
  lx::append_be32(rec, TID);
  put_lv(rec, r.sig);
  lx::append_be32(rec, static_cast<std::uint32_t>(r.values.size()));
  for (const auto& v : r.values) put_lv(rec, v);
  return rec;
}

// A difference that sets value 1 of a 10-value template to "22.5".
std::string difference_record() {
  std::string payload("\x00\x02", 2);
  payload.push_back(4);
  payload += "22.5";
  std::string rec;
  lx::append_be32(rec, AID);
  rec.push_back(static_cast<char>(170));
  lx::append_be32(rec, TID);
  put_lv(rec, TIMESTAMP);
  put_lv(rec, payload);
  return rec;
}

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::size_t sensors_arg(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void BM_baseline_copy_hash(benchmark::State& state) {
  const Reading r = decompose(make_reading(TEMPLATE_SENSORS));
  const std::string rec = apply_record(r);
  std::vector<char> buf(rec.size());
  const std::size_t sig_at = 9;
  const AllocCount allocs;
  for (auto _ : state) {
    std::memcpy(buf.data(), rec.data(), rec.size());
    benchmark::ClobberMemory();
    std::size_t h =
        std::hash<std::string_view>{}(std::string_view(buf.data() + sig_at, r.sig.size()));
    benchmark::DoNotOptimize(h);
  }
  allocs.finish(state);
}

void BM_decompose_input(benchmark::State& state) {
  const std::string text = make_reading(sensors_arg(state));
  std::string sig;
  if (!lx::decompose_input(text, sig)) {
    state.SkipWithError("reading does not decompose");
    return;
  }
  const AllocCount allocs;
  for (auto _ : state) {
    auto d = lx::decompose_input(text, sig);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(sig.data());
  }
  allocs.finish(state);
}

void BM_auto_decompose_input(benchmark::State& state) {
  const std::string text = make_reading(sensors_arg(state));
  std::vector<std::uint8_t> out(REPLY_CAP);
  if (lx_auto_decompose_input(bytes_of(text), text.size(), out.data(), out.size()) <= 0) {
    state.SkipWithError("no record");
    return;
  }
  const AllocCount allocs;
  for (auto _ : state) {
    int32_t n = lx_auto_decompose_input(bytes_of(text), text.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
}

// A fusion-state handle for the duration of one benchmark.
class Handle {
 public:
  Handle() : h_(lx_fusion_state_create_v1()) {}
  ~Handle() { lx_fusion_state_free_v1(h_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  std::uint64_t get() const { return h_; }

 private:
  std::uint64_t h_;
};

void BM_state_apply_heartbeat(benchmark::State& state) {
  const std::string rec = apply_record(decompose(make_reading(TEMPLATE_SENSORS)));
  Handle h;
  std::vector<std::uint8_t> out(REPLY_CAP);
  // The first apply teaches the template; the second is a heartbeat already.
  for (int i = 0; i < 2; ++i)
    lx_fusion_state_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(), out.size());
  if (lx_fusion_state_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(), out.size()) != 10 ||
      out[0] != 127) {
    state.SkipWithError("no heartbeat frame");
    return;
  }
  const AllocCount allocs;
  for (auto _ : state) {
    int32_t n =
        lx_fusion_state_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
}

// Two templates of the source take turns, each reading unchanged: every
// call is a heartbeat, but none repeats the source's last record, so each
// one is decomposed and compared value by value.
void BM_state_apply_heartbeat_alternating(benchmark::State& state) {
  const std::string recs[2] = {apply_record(decompose(make_reading(TEMPLATE_SENSORS))),
                               apply_record(decompose(make_reading(TEMPLATE_SENSORS + 1)))};
  Handle h;
  std::vector<std::uint8_t> out(REPLY_CAP);
  for (int i = 0; i < 4; ++i) {
    const std::string& rec = recs[i % 2];
    lx_fusion_state_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(), out.size());
  }
  if (out[0] != 127) {
    state.SkipWithError("no heartbeat frame");
    return;
  }
  const AllocCount allocs;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& rec = recs[i++ % 2];
    int32_t n =
        lx_fusion_state_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
}

void BM_state_receive_difference(benchmark::State& state) {
  const std::string seed = seed_record(decompose(make_reading(TEMPLATE_SENSORS)));
  const std::string rec = difference_record();
  Handle h;
  std::vector<std::uint8_t> out(REPLY_CAP);
  if (lx_fusion_state_seed_v1(h.get(), bytes_of(seed), seed.size()) != 1 ||
      lx_fusion_state_receive_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(),
                                       out.size()) <= 0) {
    state.SkipWithError("difference not applied");
    return;
  }
  const AllocCount allocs;
  for (auto _ : state) {
    int32_t n = lx_fusion_state_receive_apply_v1(h.get(), bytes_of(rec), rec.size(), out.data(),
                                                 out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
}

BENCHMARK(BM_baseline_copy_hash);
// 8 sensors give 16 values, the most that stay inline; 10 give 20.
BENCHMARK(BM_decompose_input)->Arg(8)->Arg(10);
BENCHMARK(BM_auto_decompose_input)->Arg(8)->Arg(10);
BENCHMARK(BM_state_apply_heartbeat);
BENCHMARK(BM_state_apply_heartbeat_alternating);
BENCHMARK(BM_state_receive_difference);

}  // namespace

int main(int argc, char** argv) {
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"CPU time per call over the baseline (copy apply record + hash signature), same run:",
       "",
       " sensors",
       {
           {"decompose_input/baseline", "BM_decompose_input", "BM_baseline_copy_hash"},
           {"auto_decompose_input/baseline", "BM_auto_decompose_input", "BM_baseline_copy_hash"},
           {"apply heartbeat/baseline (goal <= 4x)", "BM_state_apply_heartbeat",
            "BM_baseline_copy_hash"},
           {"apply heartbeat, templates alternating/baseline",
            "BM_state_apply_heartbeat_alternating", "BM_baseline_copy_hash"},
           {"receive difference/baseline", "BM_state_receive_difference", "BM_baseline_copy_hash"},
       }});
}
