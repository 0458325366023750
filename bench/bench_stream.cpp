// The calls a gateway makes, over whole streams of readings, on one thread
// and on two.
//
// Streams, made once before the first benchmark:
//   recording  the bundled room occupancy recording: each of its 2,000 rows
//              gives one fact per sensor node S1 to S7 (sources 1 to 7), made
//              compact text by the compressor with the data set's codes:
//              14,000 readings in recording order. Sent, they give 7 full
//              packets and about as many differences as heartbeats.
//   synthetic  1,000 readings of one source in the compressor's form, with
//              10 values (5 sensors, state and unit, and value each); every
//              second reading changes one value, the others are heartbeats.
//   heartbeat  the same 1,000 readings without changes: one full packet,
//              then heartbeats.
//   host       1,000 readings as a gateway host sends them: 10 sensors (20
//              values), the source prefix "17;" in the reading, the first
//              sensor's value changing on every second reading.
// Each reading has a new timestamp token. Per stream the run requests
// (ctx_id, raw_input) are prebuilt; sending them once on a fresh context
// gives the packets, in order, for the decompress requests (ctx_id,
// packet_b64); the apply records of the handle API are decomposed up front,
// and the recording's facts make batch requests of 100 facts each. Setup
// checks that every reading gives a packet, that every packet decodes
// without an error reply, that the batch gives the same packets as the run
// call and that every apply gives a frame; a benchmark whose stream failed
// is skipped with the reason.
//
// An iteration is a pass over a whole stream, by each thread; items are
// readings. With threads, items_per_second is the throughput of all of them
// together (wall clock), and Time and per_call are its inverse: a pass's and
// a reading's time divided by the number of threads. The CPU column adds up
// the threads' CPU time: about twice Time when both threads ran throughout,
// near Time when they waited half of it, for a lock or for a core that
// other processes had.
//   parse_run, parse_decompress
//                  the baselines: a reused simdjson dom::parser on padded
//                  copies of the same requests, reading the string member;
//                  with 2 threads, each with its own parser and copies, what
//                  the machine gives a second thread at the time (other load
//                  on its two cores takes it away)
//   run            lx_fusion_run_json_v1 on every reading; threads:2 runs
//                  two passes at once, each thread with its own copy of the
//                  requests and its own contexts
//   decompress     lx_fusion_decompress_json_v1 on every packet, likewise
//   run_shared, decompress_shared
//                  both threads on one context, thread 1 with sources 2 to 4
//                  (6,000 readings of 3 sensors) and thread 0 with the others
//                  (8,000 readings of 1 to 3 sensors); the figures average
//                  the two threads' wall clock, so the thread that takes
//                  longer is not waited for
//   compress_only  lx_compress_fact_v1 on every fact: the batch's own share
//   batch          lx_pipeline_batch_v1, 100 facts per call
//   registry_run   run with a registry root, one temporary directory for the
//                  whole program (removed at exit): after the first pass every
//                  source's file exists, and each change rewrites it
//   apply          lx_fusion_state_apply_v1 on the decomposed readings, each
//                  pass on a new handle, each thread its own (the handle API
//                  has no contexts and no JSON)
//
// Contexts are process-wide, cannot be dropped, and the cache keeps the
// 2048 most recently used. Each pass of run, decompress, batch and
// registry_run takes a context id never used before from one counter, so it
// starts as a new host does, full packets first; the ids all have 16
// digits and are written into the prebuilt requests while the timer is
// paused. Old passes' contexts fill the cache and are evicted one per pass.
// The shared benchmarks keep one fixed id each, so both threads meet in the
// same context throughout: the sender's later passes begin with
// differences, the receiver re-learns its templates from the full packets
// at the head of the stream.
//
// After the table a summary prints the ratios, all from the same run: time
// per pass against the baseline (CPU time), and throughput of 2 threads
// against 1 (wall clock). The goals are those of the work on speed: run
// over a changing stream (recording, synthetic, host) at most 3.5x its
// parse and decompress at most 6x; heartbeat run at most 2.5x and
// decompress at most 4x; 2 threads at least 1.8x one on separate
// contexts, at least 1.7x on one context with different sources. Example:
//   build-rel/bin/bench_stream --benchmark_repetitions=5
//   build-rel/bin/bench_stream --benchmark_filter=recording
// With --benchmark_format=json or csv the summary is left out.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_ratio.h"
#include "bench/bench_util.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace {

using lx_bench::days_from_civil;
using lx_bench::put_f64;
using lx_bench::put_text;
using lx_bench::split_csv;
using lx_bench::TempRoot;

#ifndef LX_OCCUPANCY_CSV
#define LX_OCCUPANCY_CSV ""
#endif

constexpr std::size_t REPLY_CAP = 1 << 16;
constexpr std::size_t BATCH_FACTS = 100;
constexpr std::size_t SYNTHETIC_READINGS = 1000;
constexpr std::uint32_t SYNTHETIC_AID = 17;
constexpr std::size_t HOST_SENSORS = 10;
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

// Every context id has 16 digits, so that it can be overwritten in place.
constexpr std::uint64_t FRESH_CTX_FIRST = 1'000'000'000'000'000;
constexpr std::uint64_t RUN_SHARED_CTX = 9'000'000'000'000'001;
constexpr std::uint64_t DECOMPRESS_SHARED_CTX = 9'000'000'000'000'002;
constexpr std::size_t CTX_AT = 10;  // after {"ctx_id":
constexpr std::size_t CTX_DIGITS = 16;
constexpr std::size_t BATCH_CTX_AT = 8;

std::atomic<std::uint64_t> g_next_ctx{FRESH_CTX_FIRST};

std::uint64_t fresh_ctx() { return g_next_ctx.fetch_add(1, std::memory_order_relaxed); }

void set_ctx(std::vector<std::string>& reqs, std::uint64_t id) {
  char digits[CTX_DIGITS];
  for (std::size_t i = CTX_DIGITS; i-- > 0; id /= 10) digits[i] = static_cast<char>('0' + id % 10);
  for (std::string& r : reqs) std::memcpy(r.data() + CTX_AT, digits, CTX_DIGITS);
}

void set_batch_ctx(std::vector<std::string>& reqs, std::uint64_t id) {
  for (std::string& r : reqs) {
    lx::store_be32(r.data() + BATCH_CTX_AT, static_cast<std::uint32_t>(id >> 32));
    lx::store_be32(r.data() + BATCH_CTX_AT + 4, static_cast<std::uint32_t>(id));
  }
}

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

std::string_view reply(const std::vector<std::uint8_t>& out, std::int32_t n) {
  return {reinterpret_cast<const char*>(out.data()), n > 0 ? static_cast<std::size_t>(n) : 0};
}

// A packet starts with its command byte, never with the '{' of an error.
bool is_packet(std::string_view r) { return !r.empty() && r[0] != '{'; }

bool is_fact(std::string_view r) {
  return r.size() > 10 && r[0] == '{' && r.substr(1, 8) != R"("error":)";
}

void put_u64(std::string& out, std::uint64_t v) {
  lx::append_be32(out, static_cast<std::uint32_t>(v >> 32));
  lx::append_be32(out, static_cast<std::uint32_t>(v));
}

struct Reading {
  std::uint32_t aid;
  std::string text;  // compact text, without the source prefix
  std::string fact;  // the fact record it was made from; recording only
};

struct Stream {
  std::vector<Reading> readings;
  std::vector<std::string> run_reqs;
  std::vector<std::string> decompress_reqs;
  std::vector<std::string> batch_reqs;
  std::vector<std::string> apply_records;
  std::uint64_t compressor = 0;
  std::size_t kinds[3] = {};  // full, heartbeat and difference packets
  std::string error;          // why the stream cannot be measured
};

// ---- The recording ---------------------------------------------------------

struct Sensor {
  std::uint32_t node;
  const char* id;
  const char* column;
  const char* unit;
};

constexpr Sensor SENSORS[] = {
    {1, "temp", "S1_Temp", "C"},    {1, "light", "S1_Light", "lx"},
    {1, "sound", "S1_Sound", "V"},  {2, "temp", "S2_Temp", "C"},
    {2, "light", "S2_Light", "lx"}, {2, "sound", "S2_Sound", "V"},
    {3, "temp", "S3_Temp", "C"},    {3, "light", "S3_Light", "lx"},
    {3, "sound", "S3_Sound", "V"},  {4, "temp", "S4_Temp", "C"},
    {4, "light", "S4_Light", "lx"}, {4, "sound", "S4_Sound", "V"},
    {5, "co2", "S5_CO2", "ppm"},    {5, "co2_slope", "S5_CO2_Slope", "ppm/sample"},
    {6, "pir", "S6_PIR", "bool"},   {7, "pir", "S7_PIR", "bool"},
};
constexpr std::size_t SENSOR_COUNT = sizeof SENSORS / sizeof SENSORS[0];
constexpr std::uint32_t NODES = 7;

std::uint64_t make_compressor() {
  static constexpr const char* UNITS[][2] = {{"C", "C"},   {"lx", "L"},     {"V", "V"},
                                             {"ppm", "P"}, {"sample", "s"}, {"bool", "B"}};
  std::string blob;
  lx::append_be32(blob, 4);  // decimal places
  blob.push_back(0);         // timestamps are in ms already
  lx::append_be32(blob, sizeof UNITS / sizeof UNITS[0]);
  for (const auto& u : UNITS) {
    put_text(blob, u[0]);
    put_text(blob, u[1]);
  }
  lx::append_be32(blob, 1);
  put_text(blob, "ok");
  put_text(blob, "K");
  return lx_compressor_create_v1(bytes_of(blob), blob.size());
}

std::string fact_record(std::uint32_t node, double ts_ms, const std::vector<std::string>& cells,
                        const std::size_t* col) {
  std::string rec;
  put_text(rec, "S" + std::to_string(node));
  put_text(rec, "ok");
  put_f64(rec, ts_ms);
  std::uint32_t count = 0;
  for (const Sensor& s : SENSORS) count += s.node == node;
  lx::append_be32(rec, count);
  for (std::size_t k = 0; k < SENSOR_COUNT; ++k) {
    if (SENSORS[k].node != node) continue;
    put_text(rec, SENSORS[k].id);
    put_text(rec, "ok");
    put_f64(rec, std::strtod(cells[col[k]].c_str(), nullptr));
    put_text(rec, SENSORS[k].unit);
  }
  for (int i = 0; i < 3; ++i) lx::append_be32(rec, 0xFFFFFFFF);  // no geohash, url, msg
  return rec;
}

// Facts and their compact text; sets `s.error` when the file is missing.
void read_recording(Stream& s) {
  std::ifstream in(LX_OCCUPANCY_CSV);
  std::string line;
  if (!in || !std::getline(in, line)) {
    s.error = "recording not found";
    return;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> header = split_csv(line);
  std::size_t col[SENSOR_COUNT];
  for (std::size_t k = 0; k < SENSOR_COUNT; ++k) {
    col[k] = header.size();
    for (std::size_t i = 0; i < header.size(); ++i)
      if (header[i] == SENSORS[k].column) col[k] = i;
    if (col[k] == header.size()) {
      s.error = std::string("recording has no column ") + SENSORS[k].column;
      return;
    }
  }
  s.compressor = make_compressor();
  if (s.compressor == 0) {
    s.error = "no compressor";
    return;
  }
  std::vector<std::uint8_t> out(REPLY_CAP);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> cells = split_csv(line);
    unsigned y, mo, d, h, mi, sec;
    if (cells.size() < header.size() ||
        std::sscanf(cells[0].c_str(), "%u/%u/%u", &y, &mo, &d) != 3 ||
        std::sscanf(cells[1].c_str(), "%u:%u:%u", &h, &mi, &sec) != 3) {
      continue;
    }
    const double ts_ms =
        static_cast<double>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec) * 1000;
    for (std::uint32_t node = 1; node <= NODES; ++node) {
      Reading r{node, {}, fact_record(node, ts_ms, cells, col)};
      const std::int32_t n = lx_compress_fact_v1(s.compressor, bytes_of(r.fact), r.fact.size(),
                                                 out.data(), out.size());
      if (n <= 0) {
        s.error = "a fact did not compress";
        return;
      }
      r.text.assign(reply(out, n));
      s.readings.push_back(std::move(r));
    }
  }
  if (s.readings.empty()) s.error = "recording has no rows";
}

// ---- Synthetic readings ----------------------------------------------------

std::string token(std::uint64_t ms) {
  std::uint8_t b[lx::TIMESTAMP_LEN];
  for (std::size_t i = 0; i < lx::TIMESTAMP_LEN; ++i)
    b[i] = static_cast<std::uint8_t>(ms >> (8 * (lx::TIMESTAMP_LEN - 1 - i)));
  std::string t;
  lx::b64url_encode(b, sizeof b, t);
  return t;
}

// Readings in the compressor's form, so that the receiver renders them as
// facts: "DEV01.K.<token>|t0>K.C:<value>|...", the value in base 62. With
// `first_only` the changes all go to the first sensor.
void make_synthetic(Stream& s, bool changes, std::size_t sensors = 5, bool first_only = false) {
  std::vector<std::int64_t> values(sensors);  // 20.5 C, 21.5 C, ...
  for (std::size_t k = 0; k < sensors; ++k) values[k] = 205000 + 10000 * static_cast<std::int64_t>(k);
  char b62[16];
  for (std::size_t i = 0; i < SYNTHETIC_READINGS; ++i) {
    if (changes && i > 0 && i % 2 == 0) values[first_only ? 0 : (i / 2) % sensors] += 1000;
    std::string text = "DEV01.K." + token(1'513'939'781'000 + 1000 * i) + "|";
    for (std::size_t k = 0; k < sensors; ++k) {
      if (lx_b62_encode_i64(values[k], b62, sizeof b62) != 1) b62[0] = '\0';
      text += "t" + std::to_string(k) + ">K.C:" + b62 + "|";
    }
    s.readings.push_back({SYNTHETIC_AID, std::move(text), {}});
  }
}

// ---- Requests --------------------------------------------------------------

std::string ctx_member() { return R"({"ctx_id":)" + std::to_string(FRESH_CTX_FIRST); }

std::string run_request(const Reading& r) {
  return ctx_member() + R"(,"raw_input":")" + std::to_string(r.aid) + ";" + r.text + "\"}";
}

std::string decompress_request(std::string_view packet) {
  std::string b64;
  lx::b64_encode(packet, b64);
  return ctx_member() + R"(,"packet_b64":")" + b64 + "\"}";
}

// Sends the stream once on a fresh context: the packets for the decompress
// requests, each checked by decoding it on another fresh context.
void make_packets(Stream& s, std::vector<std::string>& packets) {
  std::vector<std::string> reqs = s.run_reqs;
  set_ctx(reqs, fresh_ctx());
  std::vector<std::uint8_t> out(REPLY_CAP);
  for (const std::string& req : reqs) {
    const std::string_view p =
        reply(out, lx_fusion_run_json_v1(bytes_of(req), req.size(), out.data(), out.size()));
    if (!is_packet(p)) {
      s.error = "a reading gave no packet";
      return;
    }
    const auto cmd = static_cast<std::uint8_t>(p[0]);
    s.kinds[cmd == CMD_FULL ? 0 : cmd == CMD_HEARTBEAT ? 1 : 2] += 1;
    if (cmd != CMD_FULL && cmd != CMD_HEARTBEAT && cmd != CMD_DIFF) {
      s.error = "a reading gave an unexpected command";
      return;
    }
    packets.emplace_back(p);
    s.decompress_reqs.push_back(decompress_request(p));
  }
  reqs = s.decompress_reqs;
  set_ctx(reqs, fresh_ctx());
  for (const std::string& req : reqs) {
    // Any error reply names "error", a checksum failure's too.
    const std::string_view fact =
        reply(out, lx_fusion_decompress_json_v1(bytes_of(req), req.size(), out.data(), out.size()));
    if (!is_fact(fact) || fact.find(R"("error":)") != std::string_view::npos) {
      s.error = "a packet did not decode";
      return;
    }
  }
}

// Batch requests of the recording's facts, checked against the run call's
// packets on a fresh context.
void make_batches(Stream& s, const std::vector<std::string>& packets) {
  for (std::size_t at = 0; at < s.readings.size(); at += BATCH_FACTS) {
    const std::size_t n = std::min(BATCH_FACTS, s.readings.size() - at);
    std::string req;
    put_u64(req, s.compressor);
    put_u64(req, FRESH_CTX_FIRST);
    lx::append_be32(req, static_cast<std::uint32_t>(n));
    lx::append_be32(req, 0);  // no registry root
    for (std::size_t i = at; i < at + n; ++i) {
      lx::append_be32(req, s.readings[i].aid);
      req.push_back('\0');
      put_text(req, s.readings[i].fact);
    }
    s.batch_reqs.push_back(std::move(req));
  }
  std::vector<std::string> reqs = s.batch_reqs;
  set_batch_ctx(reqs, fresh_ctx());
  std::vector<std::uint8_t> out(REPLY_CAP);
  std::size_t next = 0;
  for (const std::string& req : reqs) {
    const std::int32_t n = lx_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size());
    const std::string_view r = reply(out, n);
    std::size_t at = 4;
    while (at + 4 <= r.size()) {
      const std::uint32_t len = lx::load_be32(bytes_of(r) + at);
      if (next >= packets.size() || r.substr(at + 4, len) != packets[next]) {
        s.error = "the batch's packets differ from the run call's";
        return;
      }
      ++next;
      at += 4 + len;
    }
  }
  if (next != packets.size()) s.error = "the batch gave too few packets";
}

// Apply records from lx_auto_decompose_input's split of each reading, each
// checked to give a frame on a new handle.
void make_apply_records(Stream& s) {
  std::vector<std::uint8_t> out(REPLY_CAP);
  for (const Reading& r : s.readings) {
    const std::int32_t n =
        lx_auto_decompose_input(bytes_of(r.text), r.text.size(), out.data(), out.size());
    if (n < 12) {
      s.error = "a reading did not decompose";
      return;
    }
    const std::size_t ts_len = lx::load_be32(out.data());
    const std::size_t sig_len = lx::load_be32(out.data() + 4);
    const std::string_view d = reply(out, n);
    if (12 + ts_len + sig_len > d.size()) {
      s.error = "a decomposed reading was cut short";
      return;
    }
    std::string rec;
    lx::append_be32(rec, r.aid);
    rec.push_back('\0');
    put_text(rec, d.substr(12 + ts_len, sig_len));
    rec += d.substr(8, 4);  // value count
    rec += d.substr(12 + ts_len + sig_len);
    s.apply_records.push_back(std::move(rec));
  }
  const std::uint64_t h = lx_fusion_state_create_v1();
  for (const std::string& rec : s.apply_records) {
    if (lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), out.data(), out.size()) <= 0) {
      s.error = "an apply record gave no frame";
      break;
    }
  }
  lx_fusion_state_free_v1(h);
}

void make_requests(Stream& s) {
  for (const Reading& r : s.readings) {
    // Compact text needs no escaping in a JSON string.
    for (const char c : r.text) {
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
        s.error = "a reading needs escaping";
        return;
      }
    }
    s.run_reqs.push_back(run_request(r));
  }
  std::vector<std::string> packets;
  make_packets(s, packets);
  if (s.error.empty() && !s.readings.front().fact.empty()) make_batches(s, packets);
  if (s.error.empty()) make_apply_records(s);
}

const Stream& recording() {
  static const Stream s = [] {
    Stream s;
    read_recording(s);
    if (s.error.empty()) make_requests(s);
    return s;
  }();
  return s;
}

// One full packet, then a difference for each change and a heartbeat for
// each reading without.
Stream synthetic_stream(bool changes) {
  Stream s;
  make_synthetic(s, changes);
  make_requests(s);
  const std::size_t differences = changes ? SYNTHETIC_READINGS / 2 - 1 : 0;
  if (s.error.empty() && (s.kinds[0] != 1 || s.kinds[2] != differences))
    s.error = "the packets do not follow the changes";
  return s;
}

const Stream& synthetic() {
  static const Stream s = synthetic_stream(true);
  return s;
}

const Stream& heartbeat() {
  static const Stream s = synthetic_stream(false);
  return s;
}

const Stream& host() {
  static const Stream s = [] {
    Stream s;
    make_synthetic(s, true, HOST_SENSORS, true);
    make_requests(s);
    if (s.error.empty() && (s.kinds[0] != 1 || s.kinds[2] != SYNTHETIC_READINGS / 2 - 1))
      s.error = "the packets do not follow the changes";
    return s;
  }();
  return s;
}

// ---- Benchmarks ------------------------------------------------------------

using StreamFn = const Stream& (*)();

bool usable(benchmark::State& state, const Stream& s) {
  if (s.error.empty()) return true;
  state.SkipWithError(s.error.c_str());
  return false;
}

// Items are this thread's readings; the library sums them over threads.
void report(benchmark::State& state, std::size_t per_pass) {
  const double items = static_cast<double>(state.iterations()) * static_cast<double>(per_pass);
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["per_call"] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void parse_loop(benchmark::State& state, const std::vector<std::string>& reqs,
                std::string_view member) {
  std::vector<simdjson::padded_string> padded;
  padded.reserve(reqs.size());
  for (const std::string& r : reqs) padded.emplace_back(r);
  simdjson::dom::parser parser;
  bool ok = true;
  for (auto _ : state) {
    for (const simdjson::padded_string& p : padded) {
      simdjson::dom::element doc;
      std::string_view value;
      ok = ok && parser.parse(p).get(doc) == simdjson::SUCCESS &&
           doc[member].get(value) == simdjson::SUCCESS;
      benchmark::DoNotOptimize(value);
    }
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("a request did not parse");
    return;
  }
  report(state, padded.size());
}

void BM_parse_run(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) parse_loop(state, s.run_reqs, "raw_input");
}

void BM_parse_decompress(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) parse_loop(state, s.decompress_reqs, "packet_b64");
}

using Call = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

// Passes over `reqs`, each on a new context unless `shared_ctx` names one.
void call_loop(benchmark::State& state, std::vector<std::string> reqs, Call call,
               bool (*good)(std::string_view), std::uint64_t shared_ctx = 0) {
  if (shared_ctx != 0) set_ctx(reqs, shared_ctx);
  std::vector<std::uint8_t> out(REPLY_CAP);
  bool ok = true;
  for (auto _ : state) {
    if (shared_ctx == 0) {
      state.PauseTiming();
      set_ctx(reqs, fresh_ctx());
      state.ResumeTiming();
    }
    for (const std::string& req : reqs) {
      ok &= good(reply(out, call(bytes_of(req), req.size(), out.data(), out.size())));
    }
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("a call replied with an error");
    return;
  }
  report(state, reqs.size());
}

void BM_run(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) call_loop(state, s.run_reqs, lx_fusion_run_json_v1, is_packet);
}

void BM_decompress(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) call_loop(state, s.decompress_reqs, lx_fusion_decompress_json_v1, is_fact);
}

// Which thread sends a source when threads share a context: the 3 sources
// of 3 sensors against the other 4 with fewer.
int thread_of(std::uint32_t aid, int threads) {
  return threads > 1 && aid >= 2 && aid <= 4 ? 1 : 0;
}

std::vector<std::string> own_sources(const benchmark::State& state, const Stream& s,
                                     const std::vector<std::string>& reqs) {
  std::vector<std::string> own;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    if (thread_of(s.readings[i].aid, state.threads()) == state.thread_index())
      own.push_back(reqs[i]);
  }
  return own;
}

void BM_run_shared(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) {
    call_loop(state, own_sources(state, s, s.run_reqs), lx_fusion_run_json_v1, is_packet,
              RUN_SHARED_CTX);
  }
}

void BM_decompress_shared(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (usable(state, s)) {
    call_loop(state, own_sources(state, s, s.decompress_reqs), lx_fusion_decompress_json_v1,
              is_fact, DECOMPRESS_SHARED_CTX);
  }
}

void BM_compress_only(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (!usable(state, s)) return;
  std::vector<std::uint8_t> out(REPLY_CAP);
  for (auto _ : state) {
    for (const Reading& r : s.readings) {
      benchmark::DoNotOptimize(lx_compress_fact_v1(s.compressor, bytes_of(r.fact), r.fact.size(),
                                                   out.data(), out.size()));
    }
  }
  report(state, s.readings.size());
}

void BM_batch(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (!usable(state, s)) return;
  std::vector<std::string> reqs = s.batch_reqs;
  std::vector<std::uint8_t> out(REPLY_CAP);
  bool ok = true;
  for (auto _ : state) {
    state.PauseTiming();
    set_batch_ctx(reqs, fresh_ctx());
    state.ResumeTiming();
    for (const std::string& req : reqs)
      ok &= lx_pipeline_batch_v1(bytes_of(req), req.size(), out.data(), out.size()) > 0;
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("a batch reply did not fit");
    return;
  }
  report(state, s.readings.size());
}

void BM_registry_run(benchmark::State& state, StreamFn stream) {
  // One directory for all runs, so that passes after the first find the files.
  static const TempRoot root("lx_bench_stream");
  const Stream& s = stream();
  if (!usable(state, s)) return;
  if (root.path().empty()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::vector<std::string> reqs = s.run_reqs;
  for (std::string& r : reqs) r.insert(r.size() - 1, R"(,"registry_root":")" + root.path() + "\"");
  // The sources' first save makes their directories; passes measure the
  // saves after it.
  static const bool warm = [&] {
    std::vector<std::string> first = reqs;
    set_ctx(first, fresh_ctx());
    std::vector<std::uint8_t> out(REPLY_CAP);
    for (const std::string& req : first)
      lx_fusion_run_json_v1(bytes_of(req), req.size(), out.data(), out.size());
    return true;
  }();
  benchmark::DoNotOptimize(warm);
  call_loop(state, std::move(reqs), lx_fusion_run_json_v1, is_packet);
}

void BM_apply(benchmark::State& state, StreamFn stream) {
  const Stream& s = stream();
  if (!usable(state, s)) return;
  const std::vector<std::string> records = s.apply_records;
  std::vector<std::uint8_t> out(REPLY_CAP);
  bool ok = true;
  for (auto _ : state) {
    const std::uint64_t h = lx_fusion_state_create_v1();
    for (const std::string& rec : records)
      ok &= lx_fusion_state_apply_v1(h, bytes_of(rec), rec.size(), out.data(), out.size()) > 0;
    lx_fusion_state_free_v1(h);
    if (!ok) break;
  }
  if (!ok) {
    state.SkipWithError("an apply gave no frame");
    return;
  }
  report(state, records.size());
}

#define LX_STREAM_BENCH(fn, stream) \
  BENCHMARK_CAPTURE(fn, stream, stream)->Unit(benchmark::kMicrosecond)
#define LX_THREADED_BENCH(fn, stream) \
  LX_STREAM_BENCH(fn, stream)->Threads(1)->Threads(2)->UseRealTime()

LX_THREADED_BENCH(BM_parse_run, recording);
LX_THREADED_BENCH(BM_parse_decompress, recording);
LX_THREADED_BENCH(BM_run, recording);
LX_THREADED_BENCH(BM_decompress, recording);
LX_THREADED_BENCH(BM_run_shared, recording);
LX_THREADED_BENCH(BM_decompress_shared, recording);
LX_STREAM_BENCH(BM_compress_only, recording);
LX_STREAM_BENCH(BM_batch, recording);
LX_STREAM_BENCH(BM_registry_run, recording);
LX_THREADED_BENCH(BM_apply, recording);

LX_THREADED_BENCH(BM_parse_run, synthetic);
LX_THREADED_BENCH(BM_parse_decompress, synthetic);
LX_THREADED_BENCH(BM_run, synthetic);
LX_THREADED_BENCH(BM_decompress, synthetic);
LX_THREADED_BENCH(BM_apply, synthetic);

LX_THREADED_BENCH(BM_parse_run, host);
LX_THREADED_BENCH(BM_parse_decompress, host);
LX_THREADED_BENCH(BM_run, host);
LX_THREADED_BENCH(BM_decompress, host);

LX_THREADED_BENCH(BM_parse_run, heartbeat);
LX_THREADED_BENCH(BM_parse_decompress, heartbeat);
LX_THREADED_BENCH(BM_run, heartbeat);
LX_THREADED_BENCH(BM_decompress, heartbeat);

void describe(const char* name, const Stream& s) {
  if (!s.error.empty()) {
    std::fprintf(stderr, "%-10s not measured: %s\n", name, s.error.c_str());
    return;
  }
  std::fprintf(stderr, "%-10s %zu readings: %zu full packets, %zu heartbeats, %zu differences\n",
               name, s.readings.size(), s.kinds[0], s.kinds[1], s.kinds[2]);
}

constexpr const char* IPS = "items_per_second";

}  // namespace

int main(int argc, char** argv) {
  describe("recording", recording());
  describe("synthetic", synthetic());
  describe("heartbeat", heartbeat());
  describe("host", host());
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"Time per pass over its baseline (CPU), and throughput of 2 threads over 1 (wall clock):",
       "",
       "",
       {
           {"recording: run / parse (goal <= 3.5x)", "BM_run/recording/threads:1",
            "BM_parse_run/recording/threads:1"},
           {"recording: decompress / parse (goal <= 6x)", "BM_decompress/recording/threads:1",
            "BM_parse_decompress/recording/threads:1"},
           {"recording: batch / compress only", "BM_batch/recording", "BM_compress_only/recording"},
           {"recording: batch / run", "BM_batch/recording", "BM_run/recording/threads:1"},
           {"recording: registry run / run", "BM_registry_run/recording",
            "BM_run/recording/threads:1"},
           {"recording: parse, 2 threads / 1 (what the machine allows)",
            "BM_parse_run/recording/threads:2", "BM_parse_run/recording/threads:1", IPS},
           {"recording: run, 2 threads / 1 (goal >= 1.8x)", "BM_run/recording/threads:2",
            "BM_run/recording/threads:1", IPS},
           {"recording: decompress, 2 threads / 1 (goal >= 1.8x)",
            "BM_decompress/recording/threads:2", "BM_decompress/recording/threads:1", IPS},
           {"recording: run, one context, 2 threads / 1 (goal >= 1.7x)",
            "BM_run_shared/recording/threads:2", "BM_run_shared/recording/threads:1", IPS},
           {"recording: decompress, one context, 2 threads / 1 (goal >= 1.7x)",
            "BM_decompress_shared/recording/threads:2", "BM_decompress_shared/recording/threads:1",
            IPS},
           {"recording: apply, 2 threads / 1", "BM_apply/recording/threads:2",
            "BM_apply/recording/threads:1", IPS},
           {"synthetic: apply, 2 threads / 1", "BM_apply/synthetic/threads:2",
            "BM_apply/synthetic/threads:1", IPS},
           {"synthetic: run / parse (goal <= 3.5x)", "BM_run/synthetic/threads:1",
            "BM_parse_run/synthetic/threads:1"},
           {"synthetic: decompress / parse (goal <= 6x)", "BM_decompress/synthetic/threads:1",
            "BM_parse_decompress/synthetic/threads:1"},
           {"synthetic: parse, 2 threads / 1", "BM_parse_run/synthetic/threads:2",
            "BM_parse_run/synthetic/threads:1", IPS},
           {"synthetic: run, 2 threads / 1 (goal >= 1.8x)", "BM_run/synthetic/threads:2",
            "BM_run/synthetic/threads:1", IPS},
           {"synthetic: decompress, 2 threads / 1 (goal >= 1.8x)",
            "BM_decompress/synthetic/threads:2", "BM_decompress/synthetic/threads:1", IPS},
           {"host: run / parse (goal <= 3.5x)", "BM_run/host/threads:1",
            "BM_parse_run/host/threads:1"},
           {"host: decompress / parse (goal <= 6x)", "BM_decompress/host/threads:1",
            "BM_parse_decompress/host/threads:1"},
           {"host: run, 2 threads / 1", "BM_run/host/threads:2", "BM_run/host/threads:1", IPS},
           {"heartbeat: run / parse (goal <= 2.5x)", "BM_run/heartbeat/threads:1",
            "BM_parse_run/heartbeat/threads:1"},
           {"heartbeat: decompress / parse (goal <= 4x)", "BM_decompress/heartbeat/threads:1",
            "BM_parse_decompress/heartbeat/threads:1"},
           {"heartbeat: run, 2 threads / 1 (goal >= 1.8x)", "BM_run/heartbeat/threads:2",
            "BM_run/heartbeat/threads:1", IPS},
           {"heartbeat: decompress, 2 threads / 1 (goal >= 1.8x)",
            "BM_decompress/heartbeat/threads:2", "BM_decompress/heartbeat/threads:1", IPS},
       }});
}
