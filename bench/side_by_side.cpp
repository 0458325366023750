// The sending and receiving paths of one or two builds of the library,
// measured through their exports only, so that this tree's build and an
// earlier commit's can be compared; bench/side_by_side.sh does that. Each
// library is opened with dlopen from the path given.
//
//   side_by_side LIB [LIB2] [--passes N] [--only NAME] [--threaded]
//
// Streams (every reading a new timestamp token):
//   heartbeat  1,000 readings of 5 sensors (10 values), none changing
//   synthetic  the same, one value changing on every second reading
//   host       1,000 readings of 10 sensors (20 values) behind the source
//              prefix "17;", value 0 changing on every second reading
//   save       (run only) 1,000 readings of 5 sensors, one value changing
//              on every reading, with a registry root in a directory of
//              its own per library under $TMPDIR (or /tmp): each reading
//              saves the source's file once, without a flush
// Each pass sends a stream on a context never used before (run) or
// receives its packets likewise (decompress). Baselines: a reused simdjson
// parser reading the string member of the same requests (parse), and for
// the handle API's heartbeat a copy of the apply record and a hash of its
// signature (copy_hash). Every measure is the median of N passes of CPU
// time of this thread. With two libraries, their passes take turns (in
// alternating order) with the baseline's within the one process, so that
// both meet the same moments of a busy machine. The output is one line per
// measure: its name, then for each library the ratio to the baseline and
// the measure's nanoseconds per reading.
//
// --only NAME runs just that measure's calls on the first library, N
// passes, and prints nothing, for an instruction count under callgrind.
// --threaded starts and joins a thread first, so that the libraries run as
// in a host with several threads (glibc then takes even a free lock with
// an atomic instruction).
#include <dlfcn.h>
#include <simdjson.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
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
std::vector<std::string> make_stream(std::size_t sensors, bool changes, bool value0_only,
                                     std::size_t every = 2) {
  std::vector<std::int64_t> values(sensors);
  for (std::size_t k = 0; k < sensors; ++k) values[k] = 205000 + 10000 * std::int64_t(k);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < READINGS; ++i) {
    if (changes && i > 0 && i % every == 0) {
      values[value0_only ? 0 : (i / every) % sensors] += 1000;
    }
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

// One library's entry points and what its measures use.
struct Side {
  Lib lib;
  std::vector<std::vector<std::string>> decompress;  // per stream
  std::string rec;                                   // the apply record
  std::uint64_t state = 0;
  std::string root;                  // the save stream's registry root
  std::vector<std::string> save;     // its run requests
};

Lib open_lib(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::exit(1);
  }
  Lib lib;
  lib.run = sym<Call>(h, "lx_fusion_run_json_v1");
  lib.decompress = sym<Call>(h, "lx_fusion_decompress_json_v1");
  lib.create = sym<Create>(h, "lx_fusion_state_create_v1");
  lib.free_state = sym<Free>(h, "lx_fusion_state_free_v1");
  lib.apply = sym<Apply>(h, "lx_fusion_state_apply_v1");
  lib.decompose = sym<Decompose>(h, "lx_auto_decompose_input");
  return lib;
}

// A measure on each library against one baseline.
struct Compared {
  std::string name;
  std::size_t items;
  std::vector<std::function<void()>> passes;  // one per library
  Measure baseline;
};

}  // namespace

int main(int argc, char** argv) {
  int passes = 15;
  std::string only;
  std::vector<const char*> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--passes") == 0 && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
      only = argv[++i];
    } else if (std::strcmp(argv[i], "--threaded") == 0) {
      std::thread([] {}).join();
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty() || paths.size() > 2) {
    std::fprintf(stderr, "usage: %s LIB [LIB2] [--passes N] [--only NAME] [--threaded]\n", argv[0]);
    return 2;
  }
  if (!only.empty()) paths.resize(1);

  struct Stream {
    const char* name;
    std::vector<std::string> run;
    std::vector<simdjson::padded_string> run_padded, decompress_padded;
  };
  std::vector<Stream> streams;
  streams.push_back({"heartbeat", run_requests(make_stream(5, false, false)), {}, {}});
  streams.push_back({"synthetic", run_requests(make_stream(5, true, false)), {}, {}});
  streams.push_back({"host", run_requests(make_stream(10, true, true)), {}, {}});

  // The handle API's heartbeat: one record applied again and again.
  const std::string first_reading = make_stream(5, false, false)[0];
  std::size_t sig_at = 0, sig_len = 0;
  std::vector<Side> sides;
  for (const char* path : paths) {
    Side side{open_lib(path), {}, {}, 0, {}, {}};
    for (const Stream& s : streams) side.decompress.push_back(decompress_requests(side.lib, s.run));
    side.rec = apply_record(side.lib, first_reading, sig_at, sig_len);
    side.state = side.lib.create();
    std::vector<std::uint8_t> out(REPLY_CAP);
    if (side.lib.apply(side.state, bytes_of(side.rec), side.rec.size(), out.data(), out.size()) <=
        0) {
      return 1;
    }
    sides.push_back(std::move(side));
  }
  for (Stream& s : streams) {
    for (const auto& r : s.run) s.run_padded.emplace_back(r);
    for (const auto& r : sides[0].decompress[static_cast<std::size_t>(&s - streams.data())]) {
      s.decompress_padded.emplace_back(r);
    }
  }

  constexpr std::size_t APPLIES = 10000;
  std::vector<std::uint8_t> out(REPLY_CAP);
  const std::string& rec = sides[0].rec;
  std::vector<char> copy(rec.size());
  std::vector<Compared> compared;
  const auto each_side = [&](auto make) {
    std::vector<std::function<void()>> v;
    for (Side& side : sides) v.push_back(make(side));
    return v;
  };
  compared.push_back({"apply_heartbeat",
                      APPLIES,
                      each_side([&](Side& side) {
                        return std::function<void()>([&side, &out] {
                          for (std::size_t i = 0; i < APPLIES; ++i) {
                            if (side.lib.apply(side.state, bytes_of(side.rec), side.rec.size(),
                                               out.data(), out.size()) <= 0) {
                              std::abort();
                            }
                          }
                        });
                      }),
                      {"copy_hash", APPLIES, [&] {
                         for (std::size_t i = 0; i < APPLIES; ++i) {
                           std::memcpy(copy.data(), rec.data(), rec.size());
                           asm volatile("" : : "r"(copy.data()) : "memory");
                           std::size_t hv = std::hash<std::string_view>{}(
                               std::string_view(copy.data() + sig_at, sig_len));
                           asm volatile("" : : "r"(hv));
                         }
                       }}});
  // Saves: each side writes below a root of its own.
  const char* tmpdir = std::getenv("TMPDIR");
  std::vector<std::string> save_readings = make_stream(5, true, false, 1);
  std::vector<simdjson::padded_string> save_padded;
  for (Side& side : sides) {
    std::string templ = std::string(tmpdir ? tmpdir : "/tmp") + "/lx_side_by_side_save.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) return 1;
    side.root = templ;
    side.save = run_requests(save_readings);
    for (std::string& r : side.save) r.insert(r.size() - 1, R"(,"registry_root":")" + templ + "\"");
  }
  for (const std::string& r : sides[0].save) save_padded.emplace_back(r);
  compared.push_back({"run_save",
                      READINGS,
                      each_side([&](Side& side) {
                        return std::function<void()>([&side] { call_pass(side.lib.run, side.save); });
                      }),
                      {"parse_run_save", READINGS, [&] { parse_pass(save_padded, "raw_input"); }}});
  for (std::size_t k = 0; k < streams.size(); ++k) {
    Stream& s = streams[k];
    compared.push_back({std::string("run_") + s.name,
                        READINGS,
                        each_side([&](Side& side) {
                          return std::function<void()>(
                              [&side, &s] { call_pass(side.lib.run, s.run); });
                        }),
                        {std::string("parse_run_") + s.name, READINGS,
                         [&s] { parse_pass(s.run_padded, "raw_input"); }}});
    compared.push_back({std::string("decompress_") + s.name,
                        READINGS,
                        each_side([&](Side& side) {
                          return std::function<void()>(
                              [&side, k] { call_pass(side.lib.decompress, side.decompress[k]); });
                        }),
                        {std::string("parse_decompress_") + s.name, READINGS,
                         [&s] { parse_pass(s.decompress_padded, "packet_b64"); }}});
  }
  if (!only.empty()) {
    for (Compared& c : compared) {
      if (c.name == only)
        for (int p = 0; p < passes; ++p) c.passes[0]();
      if (c.baseline.name == only)
        for (int p = 0; p < passes; ++p) c.baseline.pass();
    }
    for (Side& side : sides) std::filesystem::remove_all(side.root);
    return 0;
  }
  for (Compared& c : compared) {
    const std::size_t n = c.passes.size();
    for (const auto& pass : c.passes) pass();  // warm up
    c.baseline.pass();
    std::vector<std::vector<double>> t(n + 1);
    for (int p = 0; p < passes; ++p) {
      t[n].push_back(0);
      const double start = cpu_ns();
      c.baseline.pass();
      t[n].back() = (cpu_ns() - start) / double(c.baseline.items);
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t i = p % 2 == 0 ? j : n - 1 - j;
        const double at = cpu_ns();
        c.passes[i]();
        t[i].push_back((cpu_ns() - at) / double(c.items));
      }
    }
    for (auto& v : t) std::sort(v.begin(), v.end());
    const double base = t[n][t[n].size() / 2];
    std::printf("%-22s", c.name.c_str());
    for (std::size_t i = 0; i < n; ++i) {
      const double a = t[i][t[i].size() / 2];
      std::printf(" %8.3f %10.1f", a / base, a);
    }
    std::printf("\n");
  }
  for (Side& side : sides) {
    side.lib.free_state(side.state);
    std::filesystem::remove_all(side.root);
  }
  return 0;
}
