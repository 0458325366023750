#include "abi/text.h"
#include "json_api/json_api.h"

namespace lx {

std::uint32_t aid_from_prefix(std::string_view raw_input) {
  const std::size_t semi = raw_input.find(';');
  std::uint32_t aid = 0;
  if (semi == std::string_view::npos) return 0;
  if (!parse_u32_decimal(trim_unicode_space(raw_input.substr(0, semi)), aid)) return 0;
  return aid;
}

}  // namespace lx
