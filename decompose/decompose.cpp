#include "decompose/decompose.h"
#include "decompose/decompose_internal.h"

namespace lx {

std::optional<Decomposition> decompose_input(std::string_view text, std::string& signature_out) {
  const auto parts = split_reading(text);
  if (!parts) return std::nullopt;
  // Nothing can fail from here on, so the signature is built straight into
  // the caller's buffer.
  std::optional<Decomposition> d(std::in_place);
  d->timestamp_token = parts->timestamp_token;
  decompose_detail::build_signature(*parts, signature_out,
                                    [&d](std::string_view v) { d->values.push_back(v); });
  return d;
}

}  // namespace lx
