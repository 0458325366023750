// The run and decompress calls as hosts make them, and the exact fact of a
// reading to compare a receiver's answer with.
#ifndef LX_TESTS_SUPPORT_FUSION_CALLS_H
#define LX_TESTS_SUPPORT_FUSION_CALLS_H

#include <cstdint>
#include <string>
#include <string_view>

#include "lumbravexion_tessel.h"
#include "wire/base64.h"

namespace lx_test {

inline std::string call_json(decltype(&lx_fusion_run_json_v1) fn, const std::string& req) {
  std::string out(req.size() + 65536, '\0');
  const std::int32_t rc = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return out;
}

// The packet (or error reply) for one reading; `extra` is appended to the
// request's members, e.g. R"(,"registry_root":"/r")".
inline std::string send_reading(std::uint64_t ctx, std::string_view raw,
                                std::string_view extra = "") {
  return call_json(lx_fusion_run_json_v1, R"({"ctx_id":)" + std::to_string(ctx) +
                                              R"(,"raw_input":")" + std::string(raw) + "\"" +
                                              std::string(extra) + "}");
}

inline bool is_packet(std::string_view reply) { return !reply.empty() && reply[0] != '{'; }

// The receiver's reply to a packet.
inline std::string receive_packet(std::uint64_t ctx, std::string_view packet,
                                  std::string_view extra = "") {
  std::string b64;
  lx::b64_encode(packet, b64);
  return call_json(lx_fusion_decompress_json_v1, R"({"ctx_id":)" + std::to_string(ctx) +
                                                     R"(,"packet_b64":")" + b64 + "\"" +
                                                     std::string(extra) + "}");
}

// A fact reply without its packet meta object, which tells how the reading
// travelled rather than what it is.
inline std::string without_meta(std::string reply) {
  const std::string key = R"("__packet_meta__":{)";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return reply;
  std::size_t end = reply.find('}', at) + 1;
  std::size_t begin = at;
  if (end < reply.size() && reply[end] == ',') {
    ++end;
  } else if (begin > 0 && reply[begin - 1] == ',') {
    --begin;
  }
  return reply.erase(begin, end - begin);
}

// The fact a receiver must answer for `raw`: what it learns from the
// reading's full packet, on a pair of contexts kept for this.
inline std::string exact_fact(std::string_view raw, std::uint64_t sender_ctx,
                              std::uint64_t receiver_ctx) {
  return without_meta(
      receive_packet(receiver_ctx, send_reading(sender_ctx, raw, R"(,"strategy":"full")")));
}

}  // namespace lx_test

#endif
