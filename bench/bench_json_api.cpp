// Cost of the JSON sending call.
//
//   baseline         parsing the same request with simdjson alone (a reused
//                    dom::parser on a padded copy): the least any JSON call
//                    pays
//   run_heartbeat    lx_fusion_run_json_v1 on an unchanged reading (each
//                    call with a new timestamp token), no registry root,
//                    with one cached context
//   run_heartbeat_alternating
//                    the same with two templates of the source taking
//                    turns, so the reading never repeats the last one
//   run_heartbeat_repeat4
//                    run_heartbeat with "repeat":4 in the request
//   run_heartbeat_2048_contexts
//                    the same with 2048 cached contexts
//   registry_heartbeat / registry_difference
//                    with a registry root in a temporary directory: an
//                    unchanged reading (no file written) and one whose
//                    value changes every call (one file rewrite each)
//
// After the console table a summary prints the ratios, all from the same
// run. Goals: run_heartbeat at most 3x the baseline; with repeat 4 at most
// 1.1x without; 2048 contexts at most 1.25x one context. Contexts are process-wide and cannot be dropped, so
// the one-context benchmark must run before the 2048 contexts are made:
// keep the registration order (no --benchmark_enable_random_interleaving).
//   build/bin/bench_json_api
//   build/bin/bench_json_api --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_util.h"
#include "lumbravexion_tessel.h"

namespace {

constexpr std::size_t REPLY_CAP = 4096;
constexpr std::uint64_t HEARTBEAT_CTX = 1'000'001;
constexpr std::uint64_t WARM_CTX_BASE = 2'000'000;
constexpr std::uint64_t REGISTRY_CTX = 3'000'001;
constexpr int CACHE_LIMIT = 2048;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

bool g_contexts_warmed = false;

// Heartbeats differ from each other only in their timestamp tokens.
constexpr std::string_view TOKENS[2] = {"AAECAwQF", "AAECAwQG"};

std::string reading(std::string_view last_value, std::string_view token = TOKENS[0],
                    std::string_view device = "DEV01") {
  std::string r = "17;" + std::string(device) + "." + std::string(token) + "|";
  for (int i = 0; i < 4; ++i) r += "t" + std::to_string(i) + ">" + std::to_string(20 + i) + ".5:C|";
  return r + "t4>" + std::string(last_value) + ":C|";
}

std::string request(std::uint64_t ctx, std::string_view value, std::string_view extra = "",
                    std::string_view token = TOKENS[0], std::string_view device = "DEV01") {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" +
         reading(value, token, device) + "\"" + std::string(extra) + "}";
}

// The same reading with each of the two tokens.
std::array<std::string, 2> heartbeats(std::uint64_t ctx, std::string_view extra = "") {
  return {request(ctx, "24.5", extra, TOKENS[0]), request(ctx, "24.5", extra, TOKENS[1])};
}

std::int32_t run(const std::string& req, std::vector<std::uint8_t>& out) {
  return lx_fusion_run_json_v1(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                               out.data(), out.size());
}

// Sends `req` until it is a heartbeat; false if it never becomes one.
bool settle(const std::string& req, std::vector<std::uint8_t>& out) {
  for (int i = 0; i < 20; ++i)
    if (run(req, out) == 16 && out[0] == CMD_HEARTBEAT) return true;
  return false;
}

void BM_baseline_simdjson_parse(benchmark::State& state) {
  const std::string req = request(HEARTBEAT_CTX, "24.5");
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(req);
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(padded).get(root) != simdjson::SUCCESS) {
      state.SkipWithError("request does not parse");
      return;
    }
    benchmark::DoNotOptimize(root);
  }
}

// Sends the requests in turn; each must be a heartbeat once settled.
void heartbeat_loop(benchmark::State& state, const std::array<std::string, 2>& reqs) {
  std::vector<std::uint8_t> out(REPLY_CAP);
  for (const std::string& req : reqs) {
    if (!settle(req, out)) {
      state.SkipWithError("no heartbeat");
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::int32_t n = run(reqs[i], out);
    i ^= 1;
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

void BM_run_heartbeat(benchmark::State& state) {
  if (g_contexts_warmed) {
    state.SkipWithError("2048 contexts already cached; run in registration order");
    return;
  }
  heartbeat_loop(state, heartbeats(HEARTBEAT_CTX));
}

void BM_run_heartbeat_repeat4(benchmark::State& state) {
  heartbeat_loop(state, heartbeats(HEARTBEAT_CTX + 2, R"(,"repeat":4)"));
}

// Two templates of the source take turns: every call is a heartbeat, but
// none repeats the source's last reading, so each is decomposed and
// compared value by value.
void BM_run_heartbeat_alternating(benchmark::State& state) {
  heartbeat_loop(state, {request(HEARTBEAT_CTX + 1, "24.5", "", TOKENS[0], "DEV01"),
                         request(HEARTBEAT_CTX + 1, "24.5", "", TOKENS[1], "DEV02")});
}

void BM_run_heartbeat_2048_contexts(benchmark::State& state) {
  std::vector<std::uint8_t> out(REPLY_CAP);
  if (!g_contexts_warmed) {
    // 2047 others, each with a template, plus the measured one.
    for (int i = 0; i < CACHE_LIMIT - 1; ++i)
      run(request(WARM_CTX_BASE + static_cast<std::uint64_t>(i), "24.5"), out);
    g_contexts_warmed = true;
  }
  heartbeat_loop(state, heartbeats(HEARTBEAT_CTX));
}

std::string root_member(const lx_bench::TempRoot& root) {
  return R"(,"registry_root":")" + root.path() + "\"";
}

void BM_registry_heartbeat(benchmark::State& state) {
  const lx_bench::TempRoot root("lx_bench_json");
  if (root.path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  heartbeat_loop(state, heartbeats(REGISTRY_CTX, root_member(root)));
}

void BM_registry_difference(benchmark::State& state) {
  const lx_bench::TempRoot root("lx_bench_json");
  const std::string extra = root_member(root);
  // Alternating last values: every call is a difference and a file rewrite.
  const std::string reqs[2] = {request(REGISTRY_CTX + 1, "24.5", extra),
                               request(REGISTRY_CTX + 1, "25.5", extra)};
  std::vector<std::uint8_t> out(REPLY_CAP);
  run(reqs[0], out);
  if (root.path().empty() || run(reqs[1], out) <= 0 || out[0] != CMD_DIFF) {
    state.SkipWithError("no difference");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) {
    std::int32_t n = run(reqs[i], out);
    i ^= 1;
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_baseline_simdjson_parse);
BENCHMARK(BM_run_heartbeat);
BENCHMARK(BM_run_heartbeat_repeat4);
BENCHMARK(BM_run_heartbeat_alternating);
BENCHMARK(BM_run_heartbeat_2048_contexts);
BENCHMARK(BM_registry_heartbeat);
BENCHMARK(BM_registry_difference);

}  // namespace

int main(int argc, char** argv) {
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"Time per call, ratios from the same run:",
       "",
       "",
       {
           {"run heartbeat / simdjson parse (goal <= 3x)", "BM_run_heartbeat",
            "BM_baseline_simdjson_parse"},
           {"run heartbeat, repeat 4 / repeat 1 (goal <= 1.1x)", "BM_run_heartbeat_repeat4",
            "BM_run_heartbeat"},
           {"run heartbeat, templates alternating / simdjson parse", "BM_run_heartbeat_alternating",
            "BM_baseline_simdjson_parse"},
           {"2048 contexts / one (goal <= 1.25x)", "BM_run_heartbeat_2048_contexts",
            "BM_run_heartbeat"},
           {"registry heartbeat / run heartbeat", "BM_registry_heartbeat", "BM_run_heartbeat"},
           {"registry difference / registry heartbeat", "BM_registry_difference",
            "BM_registry_heartbeat"},
       }});
}
