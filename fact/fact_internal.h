// Private to fact/: the pieces of the compact text writer.
#ifndef LX_FACT_INTERNAL_H
#define LX_FACT_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace lx::fact_detail

#endif
