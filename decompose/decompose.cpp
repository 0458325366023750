#include "decompose/decompose.h"

#include <algorithm>

namespace lx {

std::optional<ReadingParts> split_reading(std::string_view text) {
  std::string_view reading = text;
  if (const std::size_t semi = text.find(';'); semi != std::string_view::npos) {
    reading = text.substr(semi + 1);
  }
  const std::size_t bar = reading.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const std::string_view head = reading.substr(0, bar);
  const std::size_t dot = head.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return ReadingParts{head.substr(0, dot), head.substr(dot + 1), reading.substr(bar + 1)};
}

std::optional<Decomposition> decompose_input(std::string_view text, std::string& signature_out) {
  const auto parts = split_reading(text);
  if (!parts) return std::nullopt;
  const std::string_view rest = parts->rest;

  // Nothing can fail from here on, so the signature is built straight into
  // the caller's buffer.
  std::optional<Decomposition> d(std::in_place);
  d->timestamp_token = parts->timestamp_token;
  std::string& sig = signature_out;
  sig.clear();
  sig.append(parts->device);
  sig.push_back('.');
  sig.append(TS_PLACEHOLDER);
  sig.push_back('|');

  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t end = rest.find('|', pos);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    if (const std::size_t gt = piece.find('>'); gt != std::string_view::npos) {
      const std::string_view after = piece.substr(gt + 1);
      if (const std::size_t colon = after.rfind(':'); colon != std::string_view::npos) {
        d->values.push_back(after.substr(0, colon));
        d->values.push_back(after.substr(colon + 1));
        sig.append(piece.substr(0, gt));
        const char slots[] = {'>', VALUE_SLOT, ':', VALUE_SLOT, '|'};
        sig.append(slots, sizeof slots);
        continue;
      }
    }
    sig.append(piece);
    sig.push_back('|');
  }
  return d;
}

bool placeholders_distinct(std::string_view sig, std::size_t value_count) {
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
  const auto reading_at = static_cast<std::size_t>(parts.device.data() - text.data());
  if (text.find(VALUE_SLOT, reading_at) == std::string_view::npos) return true;
  std::string sig;
  const auto d = decompose_input(text, sig);
  return d && placeholders_distinct(sig, d->values.size());
}

std::string& decompose_scratch() {
  thread_local std::string scratch;
  return scratch;
}

}  // namespace lx
