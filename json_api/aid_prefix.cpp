/*
 * Gets a source id from the text before a reading's first ';', found by search or from where the
 * device name starts; 0 means no usable id.
 */
#include <cassert>

#include "abi/text.h"
#include "json_api/json_api.h"

namespace lx {

namespace {

std::uint32_t aid_of(std::string_view prefix) {
  std::uint32_t aid = 0;
  if (!parse_u32_decimal(trim_unicode_space(prefix), aid)) return 0;
  return aid;
}

}  // namespace

std::uint32_t aid_from_prefix(std::string_view raw_input) {
  const std::size_t semi = raw_input.find(';');
  return semi == std::string_view::npos ? 0 : aid_of(raw_input.substr(0, semi));
}

// `parts.device` must view `raw_input`'s own bytes, as the offset is a pointer difference: 2 for
// "7;dev", leaving "7".
std::uint32_t aid_from_prefix(std::string_view raw_input, const ReadingParts& parts) {
  // The reading, and so its device name, starts after the first ';'.
  const auto reading_at = static_cast<std::size_t>(parts.device.data() - raw_input.data());
  assert(reading_at <= raw_input.size());
  // No prefix, and reading_at - 1 would wrap.
  if (reading_at == 0) return 0;
  assert(raw_input[reading_at - 1] == ';' && raw_input.find(';') == reading_at - 1);
  return aid_of(raw_input.substr(0, reading_at - 1));
}

}  // namespace lx
