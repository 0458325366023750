// Helpers the benchmark programs share: the big-endian records of the fact
// calls, the room occupancy CSV file's rows, and a temporary registry root.
#ifndef LX_BENCH_BENCH_UTIL_H
#define LX_BENCH_BENCH_UTIL_H

#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "wire/bytes.h"

namespace lx_bench {

// A text of a record: 4-byte length and the bytes.
inline void put_text(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out += s;
}

inline void put_f64(std::string& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  lx::append_be32(out, static_cast<std::uint32_t>(bits >> 32));
  lx::append_be32(out, static_cast<std::uint32_t>(bits));
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The cells of a CSV line without quoting, as the recording is written.
inline std::vector<std::string> split_csv(const std::string& line) {
  std::vector<std::string> cells;
  std::stringstream ss(line);
  std::string cell;
  while (std::getline(ss, cell, ',')) cells.push_back(cell);
  return cells;
}

// A new directory below the temporary one, removed with its contents by the
// destructor; an empty path when it could not be made.
class TempRoot {
 public:
  explicit TempRoot(std::string_view prefix) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "_XXXXXX")).string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempRoot() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace lx_bench

#endif
