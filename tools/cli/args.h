// Command-line options: parsing them, with a suggestion for a mistyped
// name, and reading their values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

// A mistake on the command line or in a setup file: the command stops
// with exit status 2 before reading any input.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct OptionSpec {
  std::string_view name;  // with the leading "--"
  bool takes_value;
};

struct Args {
  bool help = false;
  std::map<std::string, std::string, std::less<>> values;  // last one wins
  std::vector<std::string> files;

  bool has(std::string_view name) const { return values.find(name) != values.end(); }
  std::optional<std::string> get(std::string_view name) const;
};

// Parses argv[first...]; "--name value", "--name=value", the short forms
// -h, -o, -q, -v, "-" for standard input and "--" ending the options.
// Throws UsageError.
Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs);

// The candidate closest to `word` by edit distance, when it is close.
std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string_view>& candidates);

std::uint64_t parse_u64(std::string_view option, std::string_view text);
std::uint32_t parse_u32(std::string_view option, std::string_view text);

// "hex", "base64" or "raw" (and "auto" where allowed) from --format.
enum class Format { Auto, Base64, Hex, Raw };
Format parse_format(const Args& args, Format fallback, bool allow_auto);

}  // namespace tessel
