// The unit field of the compact text: codes for unit names, base-62
// numbers for numeric prefixes, decimal prefixes G/M/k/da, and trailing
// exponent digits kept as they are.
#include <charconv>
#include <cmath>

#include "abi/text.h"
#include "fact/fact_internal.h"
#include "wire/wire.h"

namespace lx::fact_detail {
namespace {

struct DecimalPrefix {
  double factor;
  std::string_view symbol;
};
// Largest factor first: append_piece takes the first one that divides the number into a whole, so
// 2000000 becomes 2 with "M", not 2000 with "k".
constexpr DecimalPrefix DECIMAL_PREFIXES[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {10, "da"}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Matches regardless of ASCII case, given that lower_word is in lower case. `at` must not exceed
// s.size(), or the unsigned subtraction wraps.
bool word_at(std::string_view s, std::size_t at, std::string_view lower_word) {
  if (s.size() - at < lower_word.size()) return false;
  for (std::size_t i = 0; i < lower_word.size(); ++i) {
    if (ascii_lower(s[at + i]) != lower_word[i]) return false;
  }
  return true;
}

bool is_whole(double q) { return std::fabs(q - std::round(q)) <= TIE_BAND; }

// A number at most TIE_BAND beyond a whole one, with magnitude 1 or more, is written as that
// integer; others, 0 and 0.5 included, are multiplied out by scale first.
void append_number(std::string& out, double m, std::int64_t scale) {
  const bool unscaled = std::fabs(m - std::trunc(m)) <= TIE_BAND && std::fabs(m) >= 1;
  char digits[16];
  out.append(digits, b62_format(unscaled ? truncated_integer(m) : scaled_integer(m, scale), digits));
}

std::string_view cut(std::string_view s) { return s.substr(0, MAX_UNIT_NAME_LEN); }

// Trailing digits are split off first and copied last, unchanged: "1000m3" gives base "1000m" and
// exponent "3", then the number 1, a comma, the code of "km" and "3".
void append_piece(std::string& out, const FactCompressor& c, std::string_view piece) {
  std::size_t digits_at = piece.size();
  while (digits_at > 0 && is_digit(piece[digits_at - 1])) --digits_at;
  const std::string_view base = piece.substr(0, digits_at);
  const std::string_view exponent = piece.substr(digits_at);
  const std::size_t number_len = number_prefix_len(base);
  if (base.empty() || number_len == 0) {
    append_code(out, c.unit_codes, base);
  } else if (number_len == base.size()) {
    append_number(out, number_value(base), c.scale);
  } else {
    double m = number_value(base.substr(0, number_len));
    std::string_view symbol;
    for (const DecimalPrefix& p : DECIMAL_PREFIXES) {
      // 1500 is not whole in thousands, so it becomes 150 with "da". Negative numbers fail the
      // first test, and infinity or NaN never passes both, so these keep no prefix.
      if (m >= p.factor && is_whole(m / p.factor)) {
        m /= p.factor;
        symbol = p.symbol;
        break;
      }
    }
    std::string name(symbol);
    name.append(cut(base.substr(number_len)));
    append_number(out, m, c.scale);
    out.push_back(',');
    // Cut again because the symbol may have pushed the name past the limit.
    append_code(out, c.unit_codes, cut(name));
  }
  out.append(exponent);
}

}  // namespace

// Length of the longest number at the start of s, or 0 for none; append_piece takes what follows
// as the unit name.
std::size_t number_prefix_len(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Tested before "inf", which would also match and leave "inity" behind.
  if (word_at(s, i, "infinity")) return i + 8;
  if (word_at(s, i, "inf") || word_at(s, i, "nan")) return i + 3;
  std::size_t best = 0;
  std::size_t digits = 0;
  for (; i < s.size() && is_digit(s[i]); ++i) ++digits;
  if (digits > 0) best = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    for (; i < s.size() && is_digit(s[i]); ++i) ++digits;
    // Digits on either side of the point suffice: "5." and ".5" count, a lone "." does not.
    if (digits > 0) best = i;
  }
  if (digits == 0) return 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    const std::size_t exp_start = j;
    while (j < s.size() && is_digit(s[j])) ++j;
    // An exponent counts only with a digit in it, so "5eV" yields 1 and leaves "eV" as the name.
    if (j > exp_start) best = j;
  }
  return best;
}

double number_value(std::string_view number) {
  // std::from_chars accepts a leading '-' but no '+'.
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  const bool negative = !number.empty() && number.front() == '-';
  double v = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  if (ec != std::errc::result_out_of_range) return v;
  // Out of range: infinite when the decimal exponent is positive, else zero.
  const std::string_view body = number.substr(negative ? 1 : 0);
  const std::size_t e_at = body.find_first_of("eE");
  const std::string_view mantissa = body.substr(0, e_at);
  long exp = 0;
  if (e_at != std::string_view::npos) {
    std::string_view e = body.substr(e_at + 1);
    if (!e.empty() && e.front() == '+') e.remove_prefix(1);
    std::from_chars(e.data(), e.data() + e.size(), exp);
  }
  const std::size_t point = mantissa.find('.');
  const std::size_t int_digits = point == std::string_view::npos ? mantissa.size() : point;
  const std::size_t first = mantissa.find_first_of("123456789");
  // Decimal exponent of the first nonzero digit: 2 for "123.4", -3 for "0.001". Added to the
  // written exponent, it tells overflow from underflow.
  const long lead = first == std::string_view::npos
                        ? -1
                        : static_cast<long>(int_digits) - static_cast<long>(first) -
                              (first > int_digits ? 0 : 1);
  const double magnitude = lead + exp > 0 ? HUGE_VAL : 0.0;
  return negative ? -magnitude : magnitude;
}

void append_unit(std::string& out, const FactCompressor& c, std::string_view unit) {
  if (written_as_no_unit(unit)) {
    out.append(NO_UNIT_CODE);
    return;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = unit.find('/', start);
    const std::string_view piece =
        trim_unicode_space(unit.substr(start, slash == std::string_view::npos ? unit.npos
                                                                              : slash - start));
    // An empty piece writes nothing but its slash stays, so "/s" keeps its leading '/'.
    if (!piece.empty()) append_piece(out, c, piece);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
}

}  // namespace lx::fact_detail
