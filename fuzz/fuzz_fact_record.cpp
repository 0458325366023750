// Compresses arbitrary bytes as a fact record with a fixed compressor. The
// export must agree with the internal writer: 0 exactly for a record the
// writer rejects, otherwise the same text under the buffer rule (null
// buffer and one byte short give the negated length and write nothing, an
// exact buffer receives the text). An accepted text starts with the
// record's id and reads back without failing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "abi/json_writer.h"
#include "fact/fact.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"

namespace {

constexpr unsigned char SENTINEL = 0xA5;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

void append_text(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// Precision 4, seconds to milliseconds, a few unit and state codes (one of
// them keyed by the empty text).
std::string config_blob() {
  std::string b;
  lx::append_be32(b, 4);
  b.push_back(1);
  lx::append_be32(b, 4);
  for (const char* s : {"celsius", "C", "km", "k", "percent", "%", "", "E"}) append_text(b, s);
  lx::append_be32(b, 3);
  for (const char* s : {"online", "1", "ok", "K", "offline", "0"}) append_text(b, s);
  return b;
}

struct Fixed {
  std::uint64_t handle = 0;
  lx::FactCompressor compressor;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    const std::string blob = config_blob();
    const auto* p = reinterpret_cast<const std::uint8_t*>(blob.data());
    Fixed x;
    x.handle = lx_compressor_create_v1(p, blob.size());
    auto c = lx::read_compressor_blob(p, blob.size());
    check(x.handle != 0 && c.has_value());
    x.compressor = std::move(*c);
    return x;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Fixed& f = fixed();
  // A copy of exactly `size` bytes, so reads past the end are reported.
  std::unique_ptr<std::uint8_t[]> rec(new std::uint8_t[size ? size : 1]);
  if (size) std::memcpy(rec.get(), data, size);

  std::string text;
  const bool ok = size > 0 && lx::compress_fact(f.compressor, rec.get(), size, text);
  const std::int32_t sized = lx_compress_fact_v1(f.handle, rec.get(), size, nullptr, 0);
  check(lx_compress_fact_v1(0, rec.get(), size, nullptr, 0) == 0);
  if (!ok) {
    check(sized == 0);
    std::uint8_t out[64];
    std::memset(out, SENTINEL, sizeof out);
    check(lx_compress_fact_v1(f.handle, rec.get(), size, out, sizeof out) == 0);
    for (const std::uint8_t b : out) check(b == SENTINEL);
    return 0;
  }

  const std::size_t n = text.size();
  check(n >= 11);
  const auto neg = -static_cast<std::int32_t>(n);
  check(sized == neg);
  check(lx_compress_fact_v1(f.handle, rec.get(), size, nullptr, n + 100) == neg);

  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
  check(lx_compress_fact_v1(f.handle, rec.get(), size, exact.get(), n) ==
        static_cast<std::int32_t>(n));
  check(std::memcmp(exact.get(), text.data(), n) == 0);

  std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[n - 1]);
  std::memset(small.get(), SENTINEL, n - 1);
  check(lx_compress_fact_v1(f.handle, rec.get(), size, small.get(), n - 1) == neg);
  for (std::size_t i = 0; i + 1 < n; ++i) check(small[i] == SENTINEL);

  // The id is written verbatim, then '.'.
  const std::uint32_t id_len = lx::load_be32(rec.get());
  check(n > id_len && std::memcmp(text.data(), rec.get() + 4, id_len) == 0 && text[id_len] == '.');

  std::string json;
  lx::append_json_object(json, lx::decode_compact_fact(text));
  check(json.size() >= 2 && json.front() == '{' && json.back() == '}');
  return 0;
}
