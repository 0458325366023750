// The JSON sending call: one reading in, one fusion packet out.
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "abi/abi.h"
#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "abi/request_reader.h"
#include "decompose/decompose.h"
#include "fusion/context_cache.h"
#include "fusion/fusion.h"
#include "json_api/json_api.h"
#include "lumbravexion_tessel.h"
#include "registry/registry.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace lx {
namespace {

constexpr std::uint64_t MAX_AID = 0xFFFFFFFF;

// Lower-case ASCII comparison of exactly the given bytes.
bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool read_run_request(std::string_view text, FusionRunReq& req) {
  static constexpr std::string_view NAMES[] = {"ctx_id",  "raw_input", "strategy",
                                               "src_aid", "registry_root", "repeat",
                                               "refresh", "registry_sync"};
  RequestValue m[std::size(NAMES)];
  bool array_form = false;
  static constexpr RequestForm FORM{NAMES, 2};
  if (!request_reader().read(text, FORM, m, array_form)) return false;
  renew_request(req);
  if (m[0].given() && !request_unsigned(m[0], req.ctx_id)) return false;
  if (!m[1].given() || !request_string(m[1], req.raw_input)) return false;
  if (m[2].given() && !request_string(m[2], req.strategy)) return false;
  if (m[3].given() && m[3].kind != RequestValue::Kind::Null) {
    std::uint64_t aid;
    if (!request_unsigned(m[3], aid) || aid > MAX_AID) return false;
    req.src_aid = static_cast<std::uint32_t>(aid);
  }
  if (m[4].given() && !request_string_or_null(m[4], req.registry_root)) return false;
  // The array form keeps its five values.
  if ((m[5].given() || m[6].given() || m[7].given()) && array_form) return false;
  if (m[7].given()) {
    if (m[7].kind != RequestValue::Kind::Bool) return false;
    req.registry_sync = m[7].boolean;
  }
  if (m[5].given()) {
    std::uint64_t repeat;
    if (!request_unsigned(m[5], repeat) || repeat < 1 || repeat > MAX_REPEAT) return false;
    req.repeat = static_cast<std::uint32_t>(repeat);
  }
  return !m[6].given() || request_unsigned(m[6], req.refresh);
}

void (*run_between_holds)(std::uint64_t ctx_id) = nullptr;

SaveMode save_mode(std::optional<bool> registry_sync) {
  return {.durable = registry_sync.value_or(false), .checked = registry_sync.has_value()};
}

std::int32_t save_failed_reply(std::string_view reason, std::uint8_t* out, std::size_t out_cap) {
  std::string reply = R"({"error":"registry_save_failed","reason":")";
  for (const char c : reason.substr(0, MAX_SAVE_REASON)) {
    reply.push_back(c >= ' ' && c <= '~' && c != '"' && c != '\\' ? c : '?');
  }
  reply += "\"}";
  return write_reply(reply, out, out_cap);
}

bool wants_full(std::string_view strategy) {
  return equals_folded(strategy, "full") || equals_folded(strategy, "full_packet");
}

std::int32_t fusion_run(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                        std::size_t out_cap) {
  if (in == nullptr || in_len == 0 || in_len >= MAX_REQUEST_LEN) return 0;
  ThreadBufferTrim trim(in_len);
  FusionRunReq req;
  if (!read_run_request(std::string_view(reinterpret_cast<const char*>(in), in_len), req)) {
    return write_reply(ERR_INVALID_JSON, out, out_cap);
  }
  if (!req.registry_root.empty()) trim.read_files();
  const auto parts = split_reading(req.raw_input);
  if (!parts || !rebuilds_exactly(req.raw_input, *parts)) {
    return write_reply(ERR_AUTO_DECOMPOSE_FAILED, out, out_cap);
  }
  // A token that cannot go into a packet fails before any state changes, so
  // the sender never records values that no packet carried.
  std::uint8_t ts[TIMESTAMP_LEN];
  if (!decode_timestamp_token(parts->timestamp_token, ts)) return 0;

  const std::uint32_t aid = req.src_aid ? *req.src_aid : aid_from_prefix(req.raw_input, *parts);
  const EncodeOptions opts{
      .force_full = wants_full(req.strategy), .repeat = req.repeat, .refresh = req.refresh};
  const InputKey input = input_key(req.raw_input, *parts);
  const SaveMode mode = save_mode(req.registry_sync);
  std::string save_error;
  std::uint32_t heartbeat_tid = 0;
  bool heartbeat;
  std::optional<FusionFrame> changed;
  std::optional<SourceCall> between;
  // Whether the packet reaches the host is known under the source's lock:
  // one that does not (a buffer too small, or none, to learn the size) was
  // never handed out (as reply_fits decides), so the source's next packets
  // must not count on it.
  const auto body_of = [&req](const FusionFrame& frame) {
    return (frame.flags() & FLAG_FULL) ? req.raw_input : frame.payload();
  };
  const auto settle_delivery = [out, out_cap, aid, &save_error](SharedFusionState& source,
                                                                std::size_t body_len) {
    const std::size_t len = PACKET_OVERHEAD + body_len;
    if ((out == nullptr || len > out_cap || len >= MAX_REPLY_LEN) && save_error.empty()) {
      source.state.find_source(aid)->distrust_history();
    }
  };
  {
    // Calls for other sources of the context run beside this one; calls for
    // this source wait for its lock.
    SourceHold hold(req.ctx_id, aid);
    hold.work([&](SharedFusionState& source) {
      heartbeat = repeated_text_heartbeat(source.state, aid, opts, input, req.registry_root, mode,
                                          save_error, heartbeat_tid);
      if (heartbeat) {
        settle_delivery(source, 0);
      } else {
        changed = encode_changed_text(source.state, aid, opts, input, req.registry_root, mode,
                                      save_error);
        if (changed) settle_delivery(source, body_of(*changed).size());
      }
    });
    // A second hold follows: the context must stay until it ends.
    if (!heartbeat && !changed) between.emplace(*hold.source());
  }
  // A heartbeat, the commonest packet, needs no frame: no payload, no flags.
  FusionFrame frame;
  if (changed) {
    frame = std::move(*changed);
  } else if (!heartbeat) {
    // The reading is decomposed between two holds of the source's lock.
    // The first one above also advances a repeated reading's send history,
    // may load the registry file and encodes a reading that changed only
    // inside a value; other calls on the source may run in the gap, so the
    // second hold decides from the state as it finds it.
    if (run_between_holds) run_between_holds(req.ctx_id);
    std::string& sig = decompose_scratch();
    const auto d = decompose_input(req.raw_input, sig);
    SharedFusionState& source = *between->source();
    std::lock_guard lock(source.mu);
    const ForgetOnUnwind forget(source.state, aid);
    frame = encode_decomposed(source.state, aid, opts, sig, d->values, input, req.registry_root,
                              mode, save_error);
    settle_delivery(source, body_of(frame).size());
  }
  if (!save_error.empty()) {
    recycle_frame(frame);
    return save_failed_reply(save_error, out, out_cap);
  }
  const std::string_view body = heartbeat ? std::string_view() : body_of(frame);
  std::int32_t result;
  if (reply_fits(PACKET_OVERHEAD + body.size(), out, out_cap, result)) {
    write_packet(out, heartbeat ? CMD_HEARTBEAT : frame.cmd(),
                 aid, heartbeat ? heartbeat_tid : frame.tid(), ts, body);
  }
  if (!heartbeat) recycle_frame(frame);
  return result;
}

}  // namespace lx

LX_EXPORT std::int32_t lx_fusion_run_json_v1(const std::uint8_t* in, std::size_t in_len,
                                             std::uint8_t* out, std::size_t out_cap) noexcept {
  return lx::contain([&] { return lx::fusion_run(in, in_len, out, out_cap); },
                     [&]() noexcept { return lx::write_reply(lx::ERR_OUT_OF_MEMORY, out, out_cap); });
}
