// Facts and codes files in their JSON form, the binary records the
// compressor takes, and the compressor handle.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

struct Sensor {
  std::string id, state;
  double value = 0;
  std::string unit;
};

struct Fact {
  std::optional<std::uint32_t> aid;
  std::string id, state;
  double timestamp = 0;
  std::vector<Sensor> sensors;
  std::optional<std::string> geohash, url, msg;
};

// Parses one JSON line; on failure returns nullopt and sets `error`.
std::optional<Fact> parse_fact(simdjson::dom::parser& parser, std::string_view line,
                               std::string& error);

std::string fact_record(const Fact& fact);

struct Codes {
  std::uint32_t precision = 4;
  bool ts_seconds_to_ms = false;
  std::vector<std::pair<std::string, std::string>> units, states;
};

// Throws UsageError naming the file and the problem.
Codes load_codes(const std::string& path);

std::string codes_blob(const Codes& codes);

// Receivers read values with 4 decimal places: another precision gives a
// warning, or a UsageError with --strict.
void check_precision(const Codes& codes, const std::string& path);

// A number for a message, in the shortest form that reads back exactly.
std::string fmt_number(double v);

// Whether receivers read a fact's timestamp as written: from 0 to below
// 2^48 milliseconds. Seconds (below 1e11 with ts_seconds_to_ms) are always
// below 2^48 ms, so the test is the same with and without that setting.
bool timestamp_travels(double timestamp);

class Compressor {
 public:
  explicit Compressor(const Codes& codes);  // throws UsageError
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  std::uint64_t handle() const { return handle_; }
  std::optional<std::string> compress(std::string_view record);

  // Why the library refuses `fact` (whose record is `record`): the field,
  // its text and the reason, for a message.
  std::string why_refused(const Fact& fact, std::string_view record) const;

 private:
  std::uint64_t handle_;
  std::string blob_;
  std::string out_;
};

// Source ids for facts: the fact's "aid" member, else the position (from
// 1) of its device id among the device ids met so far.
class AidAssigner {
 public:
  std::uint32_t aid(const Fact& fact);

 private:
  std::map<std::string, std::uint32_t, std::less<>> by_device_;
};

}  // namespace tessel
