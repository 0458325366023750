// Splitting a reading's head and checking its placeholders: the parts of
// decomposition that keep nothing, not even per-thread memory.
#include <algorithm>

#include "decompose/decompose.h"
#include "decompose/decompose_internal.h"

namespace lx {

// The parts are views into text, which must outlive them: "17;room1.ok.AZ3xQAAA|T>22.1:C|" gives
// device "room1.ok" and token "AZ3xQAAA".
std::optional<ReadingParts> split_reading(std::string_view text) {
  std::string_view reading = text;
  if (const std::size_t semi = text.find(';'); semi != std::string_view::npos) {
    reading = text.substr(semi + 1);
  }
  const std::size_t bar = reading.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view head = reading.substr(0, bar);
  // The last dot divides the head, since a device may contain dots itself.
  const std::size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return ReadingParts{head.substr(0, dot), head.substr(dot + 1), reading.substr(bar + 1)};
}

bool placeholders_distinct(std::string_view sig, std::size_t value_count) {
  // A slot character beyond one per value is literal text, which a rebuild would mistake for a
  // value.
  if (static_cast<std::size_t>(std::count(sig.begin(), sig.end(), VALUE_SLOT)) > value_count) {
    return false;
  }
  const std::string_view head = sig.substr(0, sig.find('|'));
  const std::size_t first = head.find(TS_PLACEHOLDER);
  return first == std::string_view::npos ||
         head.find(TS_PLACEHOLDER, first + TS_PLACEHOLDER.size()) == std::string_view::npos;
}

bool rebuilds_exactly(std::string_view text, const ReadingParts& parts) {
  if (parts.device.find(TS_PLACEHOLDER) != std::string_view::npos) return false;
  // The parts must be views into this same text; the pointer difference then skips the source
  // prefix.
  const auto reading_at = static_cast<std::size_t>(parts.device.data() - text.data());
  if (text.find(VALUE_SLOT, reading_at) == std::string_view::npos) return true;
  std::string sig;
  std::size_t values = 0;
  // Slot characters inside a value or the token do not count, since neither enters the signature.
  decompose_detail::build_signature(parts, sig, [&values](std::string_view) { ++values; });
  return placeholders_distinct(sig, values);
}

std::size_t value_count(const ReadingParts& parts) {
  decompose_detail::NoSignature none;
  std::size_t values = 0;
  // A piece with a colon after its '>' counts twice: "T>22.1:C|" yields 22.1 and C.
  decompose_detail::build_signature(parts, none, [&values](std::string_view) { ++values; });
  return values;
}

}  // namespace lx
