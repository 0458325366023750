// Bytes as space-separated lower-case hex pairs, for readable test failures.
#ifndef LX_TESTS_SUPPORT_HEX_H
#define LX_TESTS_SUPPORT_HEX_H

#include <string>
#include <string_view>

namespace lx_test {

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace lx_test

#endif
