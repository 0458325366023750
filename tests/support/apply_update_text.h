// apply_update with its rebuilt reading as one value, so that tests compare
// readings and failures in one expectation.
#ifndef LX_TESTS_SUPPORT_APPLY_UPDATE_TEXT_H
#define LX_TESTS_SUPPORT_APPLY_UPDATE_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fusion/fusion.h"

namespace lx_test {

inline std::optional<std::string> apply_update_text(lx::FusionState& state, std::uint32_t aid,
                                                    std::uint8_t cmd, std::uint32_t tid,
                                                    std::string_view timestamp_text,
                                                    std::string_view payload) {
  std::string out;
  if (!lx::apply_update(state, aid, cmd, tid, timestamp_text, payload, out)) return std::nullopt;
  return out;
}

}  // namespace lx_test

#endif
