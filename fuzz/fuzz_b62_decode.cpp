// Decodes arbitrary text as base-62 and checks the result against a direct
// model of the format: which texts are accepted, the value they give (with
// wrap modulo 2^64), which texts are the encoder's own output, and the
// encoder's behaviour at every buffer size up to the largest text.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

constexpr char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::size_t TEXT_CAP = 13;  // longest text: sign, 11 digits, NUL
constexpr unsigned char SENTINEL = 0xA5;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

int digit_of(char c) {
  if (c == '\0') return -1;
  const void* p = std::memchr(ALPHABET, c, sizeof ALPHABET - 1);
  return p ? static_cast<int>(static_cast<const char*>(p) - ALPHABET) : -1;
}

struct Model {
  bool ok = false;
  std::int64_t value = 0;
  bool canonical = false;  // exactly what the encoder writes for `value`
};

Model model_decode(const char* text) {
  Model m;
  const std::size_t len = std::strlen(text);
  const bool neg = len > 0 && text[0] == '-';
  const char* digits = text + (neg ? 1 : 0);
  const std::size_t n = len - (neg ? 1 : 0);
  if (n == 0) return m;

  std::uint64_t acc = 0;
  unsigned __int128 exact = 0;
  bool fits = true;  // `exact` is the true magnitude, at most 2^64
  for (std::size_t i = 0; i < n; ++i) {
    const int d = digit_of(digits[i]);
    if (d < 0) return m;
    acc = acc * 62 + static_cast<unsigned>(d);
    if (fits) {
      exact = exact * 62 + static_cast<unsigned>(d);
      fits = exact <= (static_cast<unsigned __int128>(1) << 64);
    }
  }
  m.ok = true;
  m.value = static_cast<std::int64_t>(neg ? 0 - acc : acc);

  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (neg ? 0 : 1);
  const bool no_leading_zero = digits[0] != '0' || (n == 1 && !neg);
  m.canonical = no_leading_zero && fits && exact <= limit;
  return m;
}

void check_encode_sizes(std::int64_t v) {
  char full[TEXT_CAP];
  check(lx_b62_encode_i64(v, full, sizeof full) == 1);
  const void* nul = std::memchr(full, '\0', sizeof full);
  check(nul != nullptr);
  const std::size_t need = static_cast<std::size_t>(static_cast<const char*>(nul) - full) + 1;
  check(need >= 2);

  int32_t ok = -1;
  check(lx_b62_decode_i64(full, &ok) == v && ok == 1);

  check(lx_b62_encode_i64(v, nullptr, TEXT_CAP) == 0);
  for (std::size_t cap = 0; cap <= TEXT_CAP; ++cap) {
    // Exactly `cap` bytes on the heap, so a write past the end is reported.
    std::unique_ptr<char[]> buf(new char[cap]);
    std::memset(buf.get(), SENTINEL, cap);
    const int32_t r = lx_b62_encode_i64(v, buf.get(), cap);
    if (cap < need) {
      check(r == 0);
      for (std::size_t i = 0; i < cap; ++i)
        check(static_cast<unsigned char>(buf[i]) == SENTINEL);
    } else {
      check(r == 1);
      check(std::memcmp(buf.get(), full, need) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<char> text(size + 1, '\0');
  if (size) std::memcpy(text.data(), data, size);

  const Model m = model_decode(text.data());

  int32_t ok = 7;
  const std::int64_t v = lx_b62_decode_i64(text.data(), &ok);
  check(ok == 0 || ok == 1);
  check((ok == 1) == m.ok);
  if (!ok) check(v == 0);
  if (ok) check(v == m.value);
  check(lx_b62_decode_i64(text.data(), nullptr) == v);

  if (!ok) return 0;

  char enc[TEXT_CAP];
  check(lx_b62_encode_i64(v, enc, sizeof enc) == 1);
  check((std::strcmp(enc, text.data()) == 0) == m.canonical);

  check_encode_sizes(v);
  return 0;
}
