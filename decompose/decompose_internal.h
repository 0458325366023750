// Private to decompose/: the decomposition loop, shared by the decomposer
// and the placeholder check, which only counts the values.
#ifndef LX_DECOMPOSE_INTERNAL_H
#define LX_DECOMPOSE_INTERNAL_H

#include <string>
#include <string_view>

#include "decompose/decompose.h"

namespace lx::decompose_detail {

// Writes the signature of the reading split as `parts` into `sig` and
// passes each value, in order, to on_value.
template <class OnValue>
void build_signature(const ReadingParts& parts, std::string& sig, OnValue on_value) {
  const std::string_view rest = parts.rest;
  sig.clear();
  sig.append(parts.device);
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
        on_value(after.substr(0, colon));
        on_value(after.substr(colon + 1));
        sig.append(piece.substr(0, gt));
        const char slots[] = {'>', VALUE_SLOT, ':', VALUE_SLOT, '|'};
        sig.append(slots, sizeof slots);
        continue;
      }
    }
    sig.append(piece);
    sig.push_back('|');
  }
}

}  // namespace lx::decompose_detail

#endif
