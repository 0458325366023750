// The request records read through a whole simdjson document: the model
// that the on-demand readers of the run and decompress calls must agree
// with, for the request reader test and the request fuzzers.
#ifndef LX_TESTS_SUPPORT_DOM_REQUEST_MODEL_H
#define LX_TESTS_SUPPORT_DOM_REQUEST_MODEL_H

#include <optional>
#include <string_view>

#include "abi/json_reader.h"
#include "fusion/fusion.h"
#include "json_api/json_api.h"
#include "registry/registry.h"

namespace lx_model {

using simdjson::dom::element;
using simdjson::dom::element_type;

// One reader per thread serves both request readers below. simdjson elements live in the parser
// that made them and last until its next parse, so finish with one request's elements before
// reading another on the same thread.
inline lx::JsonReader& model_reader() {
  thread_local lx::JsonReader reader;
  return reader;
}

// Stops at the first member that doesn't fit. A text that fails to parse leaves req as it was, but
// a later failure leaves it reset and partly filled, so req counts only when the result is true.
inline bool read_run_request(std::string_view text, lx::FusionRunReq& req) {
  // The order here fixes the indexes into m: m[3] is src_aid, m[7] is registry_sync. Reordering
  // the names means renumbering the checks.
  static constexpr std::string_view NAMES[] = {"ctx_id",  "raw_input", "strategy",
                                               "src_aid", "registry_root", "repeat",
                                               "refresh", "registry_sync"};
  element root;
  std::optional<element> m[8];
  if (!model_reader().parse(text, root) || !lx::json_record_members(root, NAMES, 2, m)) {
    return false;
  }
  req = lx::FusionRunReq{};
  if (m[0] && !lx::json_unsigned(*m[0], req.ctx_id)) return false;
  if (!m[1] || !lx::json_string(*m[1], req.raw_input)) return false;
  if (m[2] && !lx::json_string(*m[2], req.strategy)) return false;
  // A null src_aid counts as absent. The range check comes before the cast, so 4294967296 is
  // refused instead of wrapping to 0.
  if (m[3] && m[3]->type() != element_type::NULL_VALUE) {
    std::uint64_t aid;
    if (!lx::json_unsigned(*m[3], aid) || aid > 0xFFFFFFFF) return false;
    req.src_aid = static_cast<std::uint32_t>(aid);
  }
  if (m[4] && !lx::json_string_or_null(*m[4], req.registry_root)) return false;
  // With an array as root, the presence of any of these three refuses the request, whatever its
  // value.
  if ((m[5] || m[6] || m[7]) && root.type() == element_type::ARRAY) return false;
  if (m[7]) {
    bool sync;
    // Only true or false pass; null is refused here, unlike for src_aid.
    if (m[7]->get(sync) != simdjson::SUCCESS) return false;
    req.registry_sync = sync;
  }
  if (m[5]) {
    std::uint64_t repeat;
    if (!lx::json_unsigned(*m[5], repeat) || repeat < 1 || repeat > lx::MAX_REPEAT) return false;
    req.repeat = static_cast<std::uint32_t>(repeat);
  }
  // An absent refresh keeps its default and the request succeeds.
  return !m[6] || lx::json_unsigned(*m[6], req.refresh);
}

inline bool read_decompress_request(std::string_view text, lx::FusionDecompressReq& req) {
  static constexpr std::string_view NAMES[] = {"ctx_id", "packet_b64", "registry_root",
                                               "registry_sync", "max_reading_len"};
  element root;
  std::optional<element> m[5];
  if (!model_reader().parse(text, root) || !lx::json_record_members(root, NAMES, 2, m)) {
    return false;
  }
  // Resetting first means absent optional members read as defaults, not as values from an earlier
  // request.
  req = lx::FusionDecompressReq{};
  if (m[0] && !lx::json_unsigned(*m[0], req.ctx_id)) return false;
  if (!m[1] || !lx::json_string(*m[1], req.packet_b64)) return false;
  if (m[2] && !lx::json_string_or_null(*m[2], req.registry_root)) return false;
  if ((m[3] || m[4]) && root.type() == element_type::ARRAY) return false;
  if (m[3]) {
    bool sync;
    if (m[3]->get(sync) != simdjson::SUCCESS) return false;
    req.registry_sync = sync;
  }
  if (m[4]) {
    std::uint64_t max;
    if (!lx::json_unsigned(*m[4], max)) return false;
    req.max_reading_len = max;
  }
  return true;
}

// Covers each member that read_run_request fills; one added there must be added here, or a
// disagreement on it goes unnoticed.
inline bool same(const lx::FusionRunReq& a, const lx::FusionRunReq& b) {
  return a.ctx_id == b.ctx_id && a.raw_input == b.raw_input && a.strategy == b.strategy &&
         a.src_aid == b.src_aid && a.registry_root == b.registry_root && a.repeat == b.repeat &&
         a.refresh == b.refresh && a.registry_sync == b.registry_sync;
}

inline bool same(const lx::FusionDecompressReq& a, const lx::FusionDecompressReq& b) {
  return a.ctx_id == b.ctx_id && a.packet_b64 == b.packet_b64 &&
         a.registry_root == b.registry_root && a.registry_sync == b.registry_sync &&
         a.max_reading_len == b.max_reading_len;
}

}  // namespace lx_model

#endif
