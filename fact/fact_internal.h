// Private to fact/: the pieces of the compact text writer.
#ifndef LX_FACT_INTERNAL_H
#define LX_FACT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fact/fact.h"

namespace lx::fact_detail {

// A unit name of a number-prefixed unit is cut to this many bytes.
inline constexpr std::size_t MAX_UNIT_NAME_LEN = 68;
// Keys up to this long are lower-cased on the stack for lookups.
inline constexpr std::size_t STACK_KEY_LEN = 64;
// What receivers put before every URL, and writers drop from its start.
inline constexpr std::string_view HTTPS = "https://";
// Width of the rounding tie band and of the "whole number" test.
inline constexpr double TIE_BAND = 1e-12;

// x * scale rounded to the nearest integer, ties (within TIE_BAND) to even;
// 0 for a non-finite product; saturating.
std::int64_t scaled_integer(double x, std::int64_t scale);
// x truncated toward zero, saturating; NaN gives 0.
std::int64_t truncated_integer(double x);

// The 48 low bits of the timestamp (milliseconds) as 8 base64url chars.
void append_timestamp(std::string& out, double t, bool seconds_to_ms);

// The code of `name` in `codes` (looked up lower-cased), else `name`.
void append_code(std::string& out, const CodeMap& codes, std::string_view name);

// The unit field: "Z" for "" and "unknown", else each '/'-separated piece
// as code, number and exponent digits.
void append_unit(std::string& out, const FactCompressor& c, std::string_view unit);

// Length of the longest prefix of `s` that is a decimal number ([+-], then
// inf, infinity, nan in any case, or digits with an optional point and
// exponent); 0 when there is none.
std::size_t number_prefix_len(std::string_view s);
// The value of such a prefix.
double number_value(std::string_view number);

// The compact text reader, shared by decode_compact_fact and the JSON
// renderer.
inline constexpr double VALUE_DIVISOR = 10000.0;

// The header is the first non-empty item before the first '@'; its third
// '.'-separated part holds the timestamp, absent when it has fewer parts.
std::optional<std::string_view> timestamp_part(std::string_view text);

// The 48-bit value of a timestamp token; absent when it does not decode.
std::optional<std::uint64_t> timestamp_raw(std::string_view part);

// A sensor item "id>state.unit:value": the views into it, and the item
// itself, which alone decides the sensor's members.
struct Sensor {
  std::string_view item, id, state, unit, value;
};

// What one compact text holds: views into the text and the decoded texts.
// Reading into the same object again reuses its memory.
struct CompactFact {
  bool header = false;  // "id" and "s", and "t_raw" when `timestamp` decodes
  std::string_view id, state;
  std::optional<std::string_view> timestamp;
  std::optional<std::string_view> geohash;
  bool has_url = false;
  std::string url;  // "https://" and the decoded text
  bool has_msg = false;
  std::string msg;
  std::vector<Sensor> sensors;  // sensor n at index n - 1
  std::string scratch;

  void read(std::string_view text);
  // The sensor of an item that is neither the header, a URL nor a geohash;
  // false for an item the reader skips.
  static bool sensor_of(std::string_view item, Sensor& out);

 private:
  void read_header(std::string_view item);
  void read_url(std::string_view b64);
  void read_sensor(std::string_view item);
};

}  // namespace lx::fact_detail

#endif
