// Cost of the fact paths: the batch call over 1,000 facts against only
// compressing the same facts, decompressing a heartbeat against only
// parsing its request with simdjson, and the allocations of one
// lx_compress_fact_v1 call.
//
// The facts are the first 1,000 rows of the room occupancy data set (8
// sensors each: four temperatures, CO2, two motion sensors and the
// occupancy count; consecutive rows mostly keep their values, so most
// items are heartbeats or small differences) when the CSV file is found,
// else synthetic rows of the same shape. The batch reports the share of
// each packet kind. Every benchmark reports allocs_per_call, the operator
// new calls per iteration.
//
// Goals: batch at most 2x compressing alone; decompressing a heartbeat at
// most 4x parsing its request; lx_compress_fact_v1 about 1 allocation per
// call (its output text). The ratios are printed after the table, all from
// the same run. Example:
//   build-rel/bin/bench_fact
//   build-rel/bin/bench_fact --benchmark_repetitions=5
// With --benchmark_format=json or csv the summary is left out.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bench/alloc_counter.h"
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

#ifndef LX_OCCUPANCY_CSV
#define LX_OCCUPANCY_CSV ""
#endif

// Also the number of rows the CSV must yield to be used at all, and the divisor of the per-fact
// counters in BM_batch.
constexpr std::size_t FACTS = 1000;
constexpr std::uint32_t AID = 4201;
constexpr std::uint64_t BATCH_CTX = 0xbe4c'0001;
// This context only receives. The packets sent to it are made in RECEIVE_CTX + 1, so the sender's
// state and the receiver's stay apart.
constexpr std::uint64_t RECEIVE_CTX = 0xbe4c'0002;
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;


// A view of the string's own bytes, valid until the string is changed or destroyed.
const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

struct Row {
  double ts;  // seconds since the epoch
  double values[8];
};

// SENSOR_IDS, UNITS, CSV_COLUMNS and Row::values share one index: entry 4 is the CO2 sensor in
// each. A change of order has to be made in all of them, and in the starting row of
// synthetic_rows().
constexpr const char* SENSOR_IDS[8] = {"t1", "t2", "t3", "t4", "co2", "pir6", "pir7", "occ"};
constexpr const char* UNITS[8] = {"Celsius", "Celsius", "Celsius", "Celsius",
                                  "ppm",     "",        "",        "persons"};
constexpr const char* CSV_COLUMNS[8] = {"S1_Temp", "S2_Temp", "S3_Temp", "S4_Temp",
                                        "S5_CO2",  "S6_PIR",  "S7_PIR",  "Room_Occupancy_Count"};

// Gives at most FACTS rows. An unreadable file or a missing column gives an empty list, and
// unusable lines are skipped, so the result can be short; data() decides what to do then.
std::vector<Row> csv_rows() {
  std::ifstream in(LX_OCCUPANCY_CSV);
  std::vector<Row> rows;
  std::string line;
  if (!in || !std::getline(in, line)) return rows;
  // getline leaves the '\r' of a CRLF line end in place, and with it the last column's name would
  // not match.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const std::vector<std::string> header = split_csv(line);
  std::size_t col[8];
  for (std::size_t k = 0; k < 8; ++k) {
    // header.size() stands for "not found", as no real column has that index.
    col[k] = header.size();
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == CSV_COLUMNS[k]) col[k] = i;
    }
    // At least two columns are needed because cells 0 and 1 are read below as the date and the
    // time, whatever their headings say.
    if (col[k] == header.size() || header.size() < 2) return {};
  }
  while (rows.size() < FACTS && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> cells = split_csv(line);
    // A line with fewer cells than the header is dropped, which keeps cells[col[k]] within range.
    if (cells.size() < header.size()) continue;
    unsigned y, mo, d, h, mi, s;
    if (std::sscanf(cells[0].c_str(), "%u/%u/%u", &y, &mo, &d) != 3 ||
        std::sscanf(cells[1].c_str(), "%u:%u:%u", &h, &mi, &s) != 3) {
      continue;
    }
    Row r;
    // The time of day is added to whole days in seconds: 01:02:03 adds 3600 + 120 + 3 = 3723.
    r.ts = static_cast<double>(days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s);
    for (std::size_t k = 0; k < 8; ++k) r.values[k] = std::strtod(cells[col[k]].c_str(), nullptr);
    rows.push_back(r);
  }
  return rows;
}

// Slowly drifting values: most rows repeat the previous one in all but one
// or two sensors.
std::vector<Row> synthetic_rows() {
  std::vector<Row> rows;
  Row r{1513939781.0, {24.94, 24.75, 24.56, 25.38, 390, 0, 0, 1}};
  // The fixed seed makes every run produce the same rows, so results of separate runs stay
  // comparable.
  std::uint32_t x = 12345;
  for (std::size_t i = 0; i < FACTS; ++i) {
    // A linear congruential step; the unsigned product wraps modulo 2^32 by design. Different bits
    // of x then decide whether a value changes, which one, and in which direction.
    x = x * 1103515245u + 12345u;
    // About one row in three moves one of the four temperatures by 0.06 up or down. The index is
    // taken modulo 4, so the other sensors are left alone.
    if ((x >> 16) % 3 == 0) r.values[(x >> 8) % 4] += ((x >> 4) & 1) ? 0.06 : -0.06;
    // About one row in ten raises CO2 by 5; it does not come down again.
    if ((x >> 20) % 10 == 0) r.values[4] += 5;
    rows.push_back(r);
    r.ts += 30;
  }
  return rows;
}

struct Rows {
  std::vector<Row> rows;
  bool from_csv = false;
};

const Rows& data() {
  static const Rows d = [] {
    Rows r{csv_rows(), true};
    // All or nothing: a CSV that yields 999 rows is replaced entirely by synthetic ones, so the
    // two sources never mix and there are exactly FACTS rows either way.
    if (r.rows.size() != FACTS) r = {synthetic_rows(), false};
    return r;
  }();
  return d;
}

const std::vector<Row>& rows() { return data().rows; }

// Serialises one row in the input form of lx_compress_fact_v1: two texts, the timestamp, the
// sensor count, then id, state, value and unit for each sensor, and three closing words. The count
// of 8 must agree with the loop below it.
std::string fact_record(const Row& r) {
  std::string rec;
  put_text(rec, "room1");
  put_text(rec, "online");
  put_f64(rec, r.ts);
  lx::append_be32(rec, 8);
  for (std::size_t k = 0; k < 8; ++k) {
    put_text(rec, SENSOR_IDS[k]);
    put_text(rec, "ok");
    put_f64(rec, r.values[k]);
    put_text(rec, UNITS[k]);
  }
  for (int i = 0; i < 3; ++i) lx::append_be32(rec, 0xFFFFFFFF);
  return rec;
}

// Built on first use and kept, so both the batch and the compress-only benchmark work on identical
// bytes and neither builds them in its timed loop.
const std::vector<std::string>& fact_records() {
  static const std::vector<std::string> recs = [] {
    std::vector<std::string> v;
    for (const Row& r : rows()) v.push_back(fact_record(r));
    return v;
  }();
  return recs;
}

// One handle serves the whole process, so the benchmarks compared with each other compress with
// the same settings. BM_batch takes 0 to mean that creation failed.
std::uint64_t compressor() {
  static const std::uint64_t h = [] {
    std::string blob;
    lx::append_be32(blob, 4);
    blob.push_back(1);
    // Each count of 2 is followed by two pairs of texts, so a pair added to a list needs its count
    // raised too.
    lx::append_be32(blob, 2);
    for (const char* s : {"celsius", "C", "persons", "p"}) put_text(blob, s);
    lx::append_be32(blob, 2);
    for (const char* s : {"online", "1", "ok", "K"}) put_text(blob, s);
    return lx_compressor_create_v1(bytes_of(blob), blob.size());
  }();
  return h;
}

// The 64-bit handle and context go in as two 32-bit words, high word first, followed by the number
// of items. Each item is the AID, one zero byte and the record. make_first_packets() writes the
// same layout by hand for two items.
std::string batch_request(std::uint64_t ctx) {
  std::string req;
  const std::uint64_t h = compressor();
  lx::append_be32(req, static_cast<std::uint32_t>(h >> 32));
  lx::append_be32(req, static_cast<std::uint32_t>(h));
  lx::append_be32(req, static_cast<std::uint32_t>(ctx >> 32));
  lx::append_be32(req, static_cast<std::uint32_t>(ctx));
  lx::append_be32(req, static_cast<std::uint32_t>(FACTS));
  lx::append_be32(req, 0);  // no registry root
  for (const std::string& rec : fact_records()) {
    lx::append_be32(req, AID);
    req.push_back('\0');
    put_text(req, rec);
  }
  return req;
}

// Packet kinds of one batch reply: full, heartbeat, difference, none.
void count_kinds(const std::string& reply, std::size_t len, double kinds[4]) {
  // The first four bytes of the reply are skipped. After them each item is a 32-bit length and
  // that many packet bytes, so an item of length 16 moves `at` on by 20.
  std::size_t at = 4;
  while (at + 4 <= len) {
    const std::uint32_t n = lx::load_be32(bytes_of(reply) + at);
    // The zero length has to be tested first: an empty item has no first byte, and reply[at + 4]
    // would already belong to the next item or lie past the reply.
    const int kind = n == 0                                                      ? 3
                     : static_cast<std::uint8_t>(reply[at + 4]) == CMD_FULL      ? 0
                     : static_cast<std::uint8_t>(reply[at + 4]) == CMD_HEARTBEAT ? 1
                                                                                 : 2;
    kinds[kind] += 1;
    at += 4 + n;
  }
}

void BM_batch(benchmark::State& state) {
  if (compressor() == 0) {
    state.SkipWithError("no compressor");
    return;
  }
  const std::string req = batch_request(BATCH_CTX);
  // A sizing call without a buffer: a negative result is read as the negated size needed. For
  // -5000 the buffer below gets 10000 bytes, so a later reply up to twice as long still fits.
  const std::int32_t need = lx_pipeline_batch_v1(bytes_of(req), req.size(), nullptr, 0);
  if (need >= 0) {
    state.SkipWithError("batch gave no reply");
    return;
  }
  std::string out(static_cast<std::size_t>(-need) * 2, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  // Warm: the templates of the source exist from here on.
  lx_pipeline_batch_v1(bytes_of(req), req.size(), o, out.size());
  std::int32_t n = 0;
  // Counting starts after the warm-up call, which leaves the set-up and first-use allocations out
  // of allocs_per_call.
  const AllocCount allocs;
  for (auto _ : state) {
    n = lx_pipeline_batch_v1(bytes_of(req), req.size(), o, out.size());
    benchmark::DoNotOptimize(n);
  }
  allocs.finish(state);
  // `n` and `out` hold the last iteration's reply, so the packet shares below describe that one
  // reply.
  if (n <= 0) {
    state.SkipWithError("reply did not fit");
    return;
  }
  double kinds[4] = {};
  count_kinds(out, static_cast<std::size_t>(n), kinds);
  state.counters["full"] = kinds[0] / FACTS;
  state.counters["heartbeat"] = kinds[1] / FACTS;
  state.counters["difference"] = kinds[2] / FACTS;
  state.counters["no_packet"] = kinds[3] / FACTS;
  // The four leading bytes are taken off first: a reply of 20004 bytes gives 20 per fact.
  state.counters["reply_bytes_per_fact"] = static_cast<double>(n - 4) / FACTS;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FACTS));
}

// One iteration compresses all FACTS records, the same work as one batch call, so the two times
// can be divided directly.
void BM_compress_only(benchmark::State& state) {
  const std::uint64_t h = compressor();
  const std::vector<std::string>& recs = fact_records();
  std::vector<std::uint8_t> out(4096);
  const AllocCount allocs;
  for (auto _ : state) {
    for (const std::string& rec : recs) {
      const std::int32_t n =
          lx_compress_fact_v1(h, bytes_of(rec), rec.size(), out.data(), out.size());
      benchmark::DoNotOptimize(n);
    }
    // Makes the compiler treat the bytes written to `out` as observed, so the stores cannot be
    // dropped as dead.
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * FACTS));
}

// Compresses a single record per iteration, which makes allocs_per_call the figure for one call
// rather than for a thousand.
void BM_compress_fact_call(benchmark::State& state) {
  const std::uint64_t h = compressor();
  const std::string& rec = fact_records().front();
  std::vector<std::uint8_t> out(4096);
  const AllocCount allocs;
  for (auto _ : state) {
    const std::int32_t n =
        lx_compress_fact_v1(h, bytes_of(rec), rec.size(), out.data(), out.size());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  allocs.finish(state);
}

std::string b64(std::string_view bytes) {
  std::string out;
  lx::b64_encode(bytes, out);
  return out;
}

std::string decompress_request(std::uint64_t ctx, const std::string& packet) {
  // The packet text needs no JSON escaping, since the base64 alphabet contains neither quotes,
  // backslashes nor control characters.
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64(packet) + "\"}";
}

// The first fact's full packet and then its heartbeat, from a fresh context.
struct Packets {
  std::string full, heartbeat;
};

// Sends the same fact twice in one batch, so that the second item repeats the first. If the batch
// fails, both strings stay empty, which BM_decompress_heartbeat detects by the packet size.
Packets make_first_packets() {
  std::string req;
  const std::uint64_t h = compressor();
  const std::uint64_t ctx = RECEIVE_CTX + 1;
  lx::append_be32(req, static_cast<std::uint32_t>(h >> 32));
  lx::append_be32(req, static_cast<std::uint32_t>(h));
  lx::append_be32(req, static_cast<std::uint32_t>(ctx >> 32));
  lx::append_be32(req, static_cast<std::uint32_t>(ctx));
  lx::append_be32(req, 2);
  lx::append_be32(req, 0);
  for (int i = 0; i < 2; ++i) {
    lx::append_be32(req, AID);
    req.push_back('\0');
    put_text(req, fact_records().front());
  }
  std::string out(4096, '\0');
  const std::int32_t n = lx_pipeline_batch_v1(
      bytes_of(req), req.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  Packets p;
  if (n <= 4) return p;
  // The first length is at 4 and its packet at 8; the second length follows that packet. With a
  // full packet of 100 bytes the heartbeat's length is at 108 and the heartbeat itself at 112.
  const std::uint32_t full_len = lx::load_be32(bytes_of(out) + 4);
  p.full = out.substr(8, full_len);
  const std::uint32_t hb_len = lx::load_be32(bytes_of(out) + 8 + full_len);
  p.heartbeat = out.substr(12 + full_len, hb_len);
  return p;
}

// Made once: the sending context remembers the fact afterwards.
const Packets& first_packets() {
  static const Packets p = make_first_packets();
  return p;
}

// The heartbeat at `count` successive timestamps a second apart, so that
// no call repeats the one before it.
std::vector<std::string> heartbeat_requests(const std::string& heartbeat, std::size_t count) {
  // The timestamp's place depends on the packet's second byte: a value of 1 puts it at bytes 7 to
  // 12. The caller has checked the packet's size before this reads it.
  const std::size_t ts_at = 4 * static_cast<std::uint8_t>(heartbeat[1]) + 3;
  std::uint64_t ts = 0;
  // Six bytes, most significant first, form a 48-bit timestamp.
  for (std::size_t i = 0; i < 6; ++i) {
    ts = (ts << 8) | static_cast<std::uint8_t>(heartbeat[ts_at + i]);
  }
  std::vector<std::string> reqs;
  for (std::size_t k = 0; k < count; ++k) {
    std::string p = heartbeat;
    for (std::size_t i = 0; i < 6; ++i) {
      // The shift runs from 40 down to 0 and the cast keeps the low byte, which writes the
      // timestamp back in the order it was read. A step of 1000 is one second, so the unit is
      // milliseconds.
      p[ts_at + i] = static_cast<char>((ts + 1000 * k) >> (40 - 8 * i));
    }
    // The checksum covers everything but its own two bytes at the end, so it must be computed
    // again after the timestamp has changed. It is stored high byte first.
    const std::uint16_t crc = lx_crc16_ccitt(bytes_of(p), p.size() - 2, 0x1021, 0xFFFF);
    p[p.size() - 2] = static_cast<char>(crc >> 8);
    p[p.size() - 1] = static_cast<char>(crc);
    reqs.push_back(decompress_request(RECEIVE_CTX, p));
  }
  return reqs;
}

void BM_decompress_heartbeat(benchmark::State& state) {
  const Packets& p = first_packets();
  if (p.heartbeat.size() != 16) {
    state.SkipWithError("no heartbeat packet");
    return;
  }
  const std::string learn = decompress_request(RECEIVE_CTX, p.full);
  std::string out(4096, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  // The receiving context gets the full packet before any heartbeat. The reply is not looked at
  // here; the loop below shows whether the heartbeats can be decoded.
  lx_fusion_decompress_json_v1(bytes_of(learn), learn.size(), o, out.size());
  const std::vector<std::string> reqs = heartbeat_requests(p.heartbeat, 64);
  // Every prepared request is run once and checked before timing, so the timed loop can go without
  // checks. A positive length alone is not accepted: the reply must also contain a "t_raw" member.
  for (const std::string& req : reqs) {
    const std::int32_t n = lx_fusion_decompress_json_v1(bytes_of(req), req.size(), o, out.size());
    if (n <= 0 || std::string_view(out.data(), static_cast<std::size_t>(n)).find("\"t_raw\":") ==
                      std::string_view::npos) {
      state.SkipWithError("heartbeat was not decoded");
      return;
    }
  }
  std::size_t next = 0;
  const AllocCount allocs;
  for (auto _ : state) {
    // Cycles through the 64 requests; after the last the first comes again, so neighbouring calls
    // differ at the wrap as well.
    const std::string& req = reqs[next++ % reqs.size()];
    const std::int32_t n = lx_fusion_decompress_json_v1(bytes_of(req), req.size(), o, out.size());
    benchmark::DoNotOptimize(n);
  }
  allocs.finish(state);
}

// The baseline for BM_decompress_heartbeat: a DOM parse of a request of the same form plus the
// lookup of its packet text, with no base64 decoding.
void BM_parse_request(benchmark::State& state) {
  const Packets& p = first_packets();
  const std::string req = decompress_request(RECEIVE_CTX, p.heartbeat);
  simdjson::dom::parser parser;
  // simdjson reads past the end of its input, so the text is copied once into a buffer with the
  // padding it needs. The copy is made outside the timed loop, as is the parser, whose buffers are
  // reused between iterations.
  const simdjson::padded_string padded(req);
  const AllocCount allocs;
  for (auto _ : state) {
    simdjson::dom::element doc;
    std::string_view b64_text;
    if (parser.parse(padded).get(doc) != simdjson::SUCCESS ||
        doc["packet_b64"].get(b64_text) != simdjson::SUCCESS) {
      state.SkipWithError("request did not parse");
      // The loop is left at once, but finish() still runs; it copes with zero iterations.
      break;
    }
    benchmark::DoNotOptimize(b64_text);
  }
  allocs.finish(state);
}

BENCHMARK(BM_compress_only)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_batch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_compress_fact_call);
BENCHMARK(BM_parse_request);
BENCHMARK(BM_decompress_heartbeat);

}  // namespace

int main(int argc, char** argv) {
  // Calling data() here loads or generates the rows before any benchmark starts.
  std::printf("facts: %s\n",
              data().from_csv ? "room occupancy data set, first 1,000 rows" : "synthetic");
  return lx_bench::run_with_ratio_summary(
      argc, argv,
      {"CPU time per call over its baseline, same run:",
       "",
       "",
       {
           {"batch / compress only (goal <= 2x)", "BM_batch", "BM_compress_only"},
           {"decompress heartbeat / parse request (goal <= 4x)", "BM_decompress_heartbeat",
            "BM_parse_request"},
       }});
}
