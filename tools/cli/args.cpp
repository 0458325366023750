/*
 * Turns a command's arguments into options and file names, then reads typed values back out of
 * them. parse_args goes through the list once, checks each option against the given specs and
 * stores its value under the long name; closest supplies the suggestion when a name is unknown.
 * Numbers and formats are converted later from the stored text, so a malformed one is found only
 * when it is asked for. Rejected input ends in a UsageError.
 */
#include "tools/cli/args.h"

#include <algorithm>
#include <charconv>

namespace tessel {
namespace {

// The result can be a view into `a`, so parse_args copies it into a string within the same
// expression. The split at '=' comes first, so "-o=x" works like "--output=x", while "-ox" stays
// unknown.
std::string_view long_name(std::string_view a) {
  if (a == "-o") return "--output";
  if (a == "-q") return "--quiet";
  if (a == "-v") return "--verbose";
  return a;
}

}  // namespace

std::optional<std::string> Args::get(std::string_view name) const {
  const auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> closest(std::string_view word,
                                   const std::vector<std::string_view>& candidates) {
  // Edits with a swap of neighbours counted as one ("sned" is one from "send").
  const auto distance = [&](std::string_view c) {
    std::vector<std::vector<std::size_t>> d(word.size() + 1,
                                            std::vector<std::size_t>(c.size() + 1));
    for (std::size_t i = 0; i <= word.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= c.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      for (std::size_t j = 1; j <= c.size(); ++j) {
        const std::size_t cost = word[i - 1] == c[j - 1] ? 0 : 1;
        d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
        // For "sned" against "send", i = 3 and j = 3 pair "ne" with "en", so the cost is d[1][1] +
        // 1 = 1, where single edits give 2.
        if (i > 1 && j > 1 && word[i - 1] == c[j - 2] && word[i - 2] == c[j - 1]) {
          d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
      }
    }
    return d[word.size()][c.size()];
  };
  std::optional<std::string> best;
  std::size_t best_distance = word.size() <= 4 ? 1 : 2;
  for (const auto c : candidates) {
    const std::size_t dist = distance(c);
    // The first candidate may sit at the limit, later ones must be strictly closer, so a tie goes
    // to the earlier one.
    if (dist <= best_distance && (!best || dist < best_distance)) {
      best_distance = dist;
      best = std::string(c);
    }
  }
  return best;
}

Args parse_args(const std::vector<std::string>& argv, const std::vector<OptionSpec>& specs) {
  Args args;
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (options_done || a == "-" || !a.starts_with("-")) {
      args.files.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      args.help = true;
      continue;
    }
    const std::size_t eq = a.find('=');
    const std::string name(long_name(a.substr(0, eq)));
    const OptionSpec* spec = nullptr;
    for (const auto& s : specs) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) {
      std::vector<std::string_view> names;
      for (const auto& s : specs) names.push_back(s.name);
      const auto guess = closest(name, names);
      throw UsageError("unknown option '" + name + "'" +
                       (guess ? "; did you mean '" + *guess + "'?" : ""));
    }
    if (!spec->takes_value) {
      if (eq != std::string::npos) throw UsageError("option '" + name + "' takes no value");
      args.values[name] = "";
    } else if (eq != std::string::npos) {
      args.values[name] = a.substr(eq + 1);
    } else if (i + 1 < argv.size()) {
      // The next argument is taken whatever it looks like: "--output --quiet" stores "--quiet" as
      // the path.
      args.values[name] = argv[++i];
    } else {
      throw UsageError("option '" + name + "' needs a value");
    }
  }
  return args;
}

std::uint64_t parse_u64(std::string_view option, std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars takes no sign or leading space for an unsigned value and reports overflow in `ec`;
  // the check of `end` refuses trailing text, as in "12k".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    throw UsageError(std::string(option) + " needs an unsigned integer, not '" + std::string(text) +
                     "'");
  }
  return v;
}

std::uint32_t parse_u32(std::string_view option, std::string_view text) {
  const std::uint64_t v = parse_u64(option, text);
  // Without this check the cast would turn 4294967296 into 0.
  if (v > 0xFFFFFFFFu) {
    throw UsageError(std::string(option) + " must be at most 4294967295");
  }
  return static_cast<std::uint32_t>(v);
}

Format parse_format(const Args& args, Format fallback, bool allow_auto) {
  const auto v = args.get("--format");
  if (!v) return fallback;
  if (*v == "base64") return Format::Base64;
  if (*v == "hex") return Format::Hex;
  if (*v == "raw") return Format::Raw;
  // Where "auto" is not allowed it falls through to the error, whose list then leaves it out.
  if (*v == "auto" && allow_auto) return Format::Auto;
  throw UsageError(std::string("--format must be ") + (allow_auto ? "auto, " : "") +
                   "base64, hex or raw, not '" + *v + "'");
}

}  // namespace tessel
