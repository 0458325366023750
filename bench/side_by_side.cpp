// The sending and receiving paths of one build of the library, measured
// through its exports only, so that two builds (this tree's and an earlier
// commit's) can be loaded in turn and compared; bench/side_by_side.sh does
// that. The library is opened with dlopen from the path given.
//
//   side_by_side LIB [--passes N] [--only NAME]
//
// Streams (every reading a new timestamp token):
//   heartbeat  1,000 readings of 5 sensors (10 values), none changing
//   synthetic  the same, one value changing on every second reading
//   host       1,000 readings of 10 sensors (20 values) behind the source
//              prefix "17;", value 0 changing on every second reading
// Each pass sends a stream on a context never used before (run) or
// receives its packets likewise (decompress). Baselines: a reused simdjson
// parser reading the string member of the same requests (parse), and for
// the handle API's heartbeat a copy of the apply record and a hash of its
// signature (copy_hash). Every measure is the median of N passes of CPU
// time of this thread. The output is one line per ratio: name, ratio, and
// the measure's nanoseconds per reading.
//
// --only NAME runs just that measure's calls, N passes, and prints
// nothing, for an instruction count under callgrind.
#include <dlfcn.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Call = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);
using Create = std::uint64_t (*)();
using Free = int (*)(std::uint64_t);
using Apply = std::int32_t (*)(std::uint64_t, const std::uint8_t*, std::size_t, std::uint8_t*,
                               std::size_t);
using Decompose = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

struct Lib {
  Call run = nullptr;
  Call decompress = nullptr;
  Create create = nullptr;
  Free free_state = nullptr;
  Apply apply = nullptr;
  Decompose decompose = nullptr;
};

constexpr std::size_t READINGS = 1000;
constexpr std::size_t REPLY_CAP = 1 << 16;
constexpr std::size_t CTX_AT = 10;  // after {"ctx_id":
constexpr std::size_t CTX_DIGITS = 16;
constexpr std::uint64_t FIRST_CTX = 3'000'000'000'000'000;

std::uint64_t g_ctx = FIRST_CTX;

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void set_ctx(std::vector<std::string>& reqs, std::uint64_t id) {
  char digits[CTX_DIGITS];
  for (std::size_t i = CTX_DIGITS; i-- > 0; id /= 10) digits[i] = static_cast<char>('0' + id % 10);
  for (std::string& r : reqs) std::memcpy(r.data() + CTX_AT, digits, CTX_DIGITS);
}

std::string b64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) |
                            (std::uint32_t(std::uint8_t(in[i + 1])) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

constexpr const char* STD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string token(std::uint64_t ms) {
  std::string b(6, '\0');
  for (std::size_t i = 0; i < 6; ++i) b[i] = static_cast<char>(ms >> (8 * (5 - i)));
  return b64(b, URL, false);
}

std::string b62(std::int64_t v) {
  static constexpr char A[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string s;
  do {
    s.insert(s.begin(), A[v % 62]);
    v /= 62;
  } while (v > 0);
  return s;
}

// Readings in the compressor's compact form: "DEV01.K.<token>|t0>K.C:<v>|...".
std::vector<std::string> make_stream(std::size_t sensors, bool changes, bool value0_only) {
  std::vector<std::int64_t> values(sensors);
  for (std::size_t k = 0; k < sensors; ++k) values[k] = 205000 + 10000 * std::int64_t(k);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < READINGS; ++i) {
    if (changes && i > 0 && i % 2 == 0) values[value0_only ? 0 : (i / 2) % sensors] += 1000;
    std::string text = "17;DEV01.K." + token(1'513'939'781'000 + 1000 * i) + "|";
    for (std::size_t k = 0; k < sensors; ++k)
      text += "t" + std::to_string(k) + ">K.C:" + b62(values[k]) + "|";
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> run_requests(const std::vector<std::string>& readings) {
  std::vector<std::string> reqs;
  for (const std::string& r : readings)
    reqs.push_back(R"({"ctx_id":)" + std::to_string(FIRST_CTX) + R"(,"raw_input":")" + r + "\"}");
  return reqs;
}

std::vector<std::string> decompress_requests(const Lib& lib, std::vector<std::string> run) {
  set_ctx(run, g_ctx++);
  std::vector<std::uint8_t> out(REPLY_CAP);
  std::vector<std::string> reqs;
  for (const std::string& r : run) {
    const std::int32_t n = lib.run(bytes_of(r), r.size(), out.data(), out.size());
    if (n <= 0 || out[0] == '{') {
      std::fprintf(stderr, "a reading gave no packet\n");
      std::exit(1);
    }
    const std::string p(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
    reqs.push_back(R"({"ctx_id":)" + std::to_string(FIRST_CTX) + R"(,"packet_b64":")" +
                   b64(p, STD, true) + "\"}");
  }
  return reqs;
}

double cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e9 + double(t.tv_nsec);
}

// Median CPU nanoseconds per item over `passes` passes of `pass`.
double median_ns(int passes, std::size_t items, const std::function<void()>& pass) {
  std::vector<double> t;
  for (int p = 0; p < passes; ++p) {
    const double start = cpu_ns();
    pass();
    t.push_back((cpu_ns() - start) / double(items));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

struct Measure {
  std::string name;
  std::size_t items;
  std::function<void()> pass;
};

void parse_pass(const std::vector<simdjson::padded_string>& padded, std::string_view member) {
  static simdjson::dom::parser parser;
  for (const auto& p : padded) {
    simdjson::dom::element doc;
    std::string_view v;
    if (parser.parse(p).get(doc) != simdjson::SUCCESS || doc[member].get(v) != simdjson::SUCCESS)
      std::abort();
    asm volatile("" : : "r"(v.data()) : "memory");
  }
}

void call_pass(Call call, std::vector<std::string>& reqs) {
  static std::vector<std::uint8_t> out(REPLY_CAP);
  set_ctx(reqs, g_ctx++);
  for (const std::string& r : reqs) {
    if (call(bytes_of(r), r.size(), out.data(), out.size()) <= 0) std::abort();
  }
}

void put_lv(std::string& out, std::string_view s) {
  const std::uint32_t n = static_cast<std::uint32_t>(s.size());
  for (int sh = 24; sh >= 0; sh -= 8) out.push_back(static_cast<char>(n >> sh));
  out += s;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         p[3];
}

// The apply record of a reading (aid 17, no force), and where its
// signature sits in it.
std::string apply_record(const Lib& lib, std::string_view reading, std::size_t& sig_at,
                         std::size_t& sig_len) {
  reading.remove_prefix(reading.find(';') + 1);
  std::vector<std::uint8_t> out(REPLY_CAP);
  const std::int32_t n = lib.decompose(bytes_of(reading), reading.size(), out.data(), out.size());
  if (n < 12) std::abort();
  const std::size_t ts_len = be32(out.data());
  sig_len = be32(out.data() + 4);
  const std::string d(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
  std::string rec = {0, 0, 0, 17, 0};
  sig_at = rec.size() + 4;
  put_lv(rec, d.substr(12 + ts_len, sig_len));
  rec += d.substr(8, 4);
  rec += d.substr(12 + ts_len + sig_len);
  return rec;
}

template <typename T>
T sym(void* h, const char* name) {
  void* p = dlsym(h, name);
  if (p == nullptr) {
    std::fprintf(stderr, "%s: %s\n", name, dlerror());
    std::exit(1);
  }
  return reinterpret_cast<T>(p);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LIB [--passes N] [--only NAME]\n", argv[0]);
    return 2;
  }
  int passes = 15;
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
  }
  void* h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  Lib lib;
  lib.run = sym<Call>(h, "lx_fusion_run_json_v1");
  lib.decompress = sym<Call>(h, "lx_fusion_decompress_json_v1");
  lib.create = sym<Create>(h, "lx_fusion_state_create_v1");
  lib.free_state = sym<Free>(h, "lx_fusion_state_free_v1");
  lib.apply = sym<Apply>(h, "lx_fusion_state_apply_v1");
  lib.decompose = sym<Decompose>(h, "lx_auto_decompose_input");

  struct Stream {
    const char* name;
    std::vector<std::string> run, decompress;
    std::vector<simdjson::padded_string> run_padded, decompress_padded;
  };
  std::vector<Stream> streams;
  streams.push_back({"heartbeat", run_requests(make_stream(5, false, false)), {}, {}, {}});
  streams.push_back({"synthetic", run_requests(make_stream(5, true, false)), {}, {}, {}});
  streams.push_back({"host", run_requests(make_stream(10, true, true)), {}, {}, {}});
  for (Stream& s : streams) {
    s.decompress = decompress_requests(lib, s.run);
    for (const auto& r : s.run) s.run_padded.emplace_back(r);
    for (const auto& r : s.decompress) s.decompress_padded.emplace_back(r);
  }

  // The handle API's heartbeat: one record applied again and again.
  std::size_t sig_at = 0, sig_len = 0;
  const std::string rec = apply_record(lib, make_stream(5, false, false)[0], sig_at, sig_len);
  const std::uint64_t state = lib.create();
  std::vector<std::uint8_t> out(REPLY_CAP);
  if (lib.apply(state, bytes_of(rec), rec.size(), out.data(), out.size()) <= 0) return 1;
  constexpr std::size_t APPLIES = 10000;
  std::vector<char> copy(rec.size());

  std::vector<std::pair<Measure, Measure>> ratios;
  ratios.push_back({{"apply_heartbeat", APPLIES,
                     [&] {
                       for (std::size_t i = 0; i < APPLIES; ++i)
                         if (lib.apply(state, bytes_of(rec), rec.size(), out.data(), out.size()) <=
                             0)
                           std::abort();
                     }},
                    {"copy_hash", APPLIES, [&] {
                       for (std::size_t i = 0; i < APPLIES; ++i) {
                         std::memcpy(copy.data(), rec.data(), rec.size());
                         asm volatile("" : : "r"(copy.data()) : "memory");
                         std::size_t hv = std::hash<std::string_view>{}(
                             std::string_view(copy.data() + sig_at, sig_len));
                         asm volatile("" : : "r"(hv));
                       }
                     }}});
  for (Stream& s : streams) {
    ratios.push_back({{std::string("run_") + s.name, READINGS, [&] { call_pass(lib.run, s.run); }},
                      {std::string("parse_run_") + s.name, READINGS,
                       [&] { parse_pass(s.run_padded, "raw_input"); }}});
    ratios.push_back(
        {{std::string("decompress_") + s.name, READINGS,
          [&] { call_pass(lib.decompress, s.decompress); }},
         {std::string("parse_decompress_") + s.name, READINGS,
          [&] { parse_pass(s.decompress_padded, "packet_b64"); }}});
  }
  if (!only.empty()) {
    for (auto& [num, den] : ratios) {
      for (Measure* m : {&num, &den}) {
        if (m->name == only)
          for (int p = 0; p < passes; ++p) m->pass();
      }
    }
    return 0;
  }
  for (auto& [num, den] : ratios) {
    num.pass();  // warm up
    den.pass();
    const double a = median_ns(passes, num.items, num.pass);
    const double b = median_ns(passes, den.items, den.pass);
    std::printf("%-22s %8.3f %10.1f\n", num.name.c_str(), a / b, a);
  }
  lib.free_state(state);
  return 0;
}
