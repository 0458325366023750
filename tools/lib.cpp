/*
 * Turns a reading into a packet, and a packet into a JSON reply, by writing a JSON request,
 * passing it to the library and sorting the outcome by the sign of the returned byte count. A
 * positive count is a reply, zero is none, and a negative one is the size the reply needed,
 * negated. An error reply is parsed for its code, which becomes the result's reason or error. The
 * reply buffers of both calls and the JSON parser are function statics, so calls must not overlap
 * between threads.
 */
#include "lib.h"

#include <simdjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "codec.h"
#include "lumbravexion_tessel.h"

namespace tessel {
namespace {

std::uint8_t* writable(std::string& s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// The token the library would put in the packet header, if the reading
// decomposes at all.
std::optional<std::string> timestamp_token(std::string_view reading) {
  std::string out(reading.size() + 64, '\0');
  std::int32_t n =
      lx_auto_decompose_input(bytes_of(reading), reading.size(), writable(out), out.size());
  if (n < 0) {
    out.resize(static_cast<std::size_t>(-n));
    n = lx_auto_decompose_input(bytes_of(reading), reading.size(), writable(out), out.size());
  }
  // The record opens with 12 bytes, the first four giving the token's length; the token follows at
  // offset 12.
  if (n < 12) return std::nullopt;
  const std::uint32_t len = get_u32(out, 0);
  // The sum is taken in 64 bits because a length of 4294967295 plus 12 would wrap to 11 in 32 bits
  // and pass the check.
  if (12 + static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(n)) return std::nullopt;
  return out.substr(12, len);
}

std::string explain_no_packet(std::string_view reading) {
  const auto token = timestamp_token(reading);
  if (token && (token->size() != 8 || !base64url_decode(*token))) {
    return "timestamp token " + printable(*token) + " is not 8 base64url characters";
  }
  return "no packet (the source has run out of template ids, or the encoder failed)";
}

std::string error_member(std::string_view json) {
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // The true lets simdjson copy the text into a padded buffer of its own, since the view promises
  // no spare bytes behind its end.
  if (parser.parse(json.data(), json.size(), true).get(doc) != simdjson::SUCCESS) {
    return "reply is not JSON";
  }
  std::string_view error;
  if (doc["error"].get_string().get(error) != simdjson::SUCCESS) return "";
  // The view points into the static parser's memory, which the next parse reuses, so the text is
  // copied out.
  return std::string(error);
}

}  // namespace

SendResult send_reading(const SendOptions& opt, std::string_view reading) {
  SendResult r;
  if (!valid_utf8(reading)) {
    r.reason = "the reading is not valid UTF-8";
    return r;
  }
  std::string req = "{\"ctx_id\":" + std::to_string(opt.ctx) + ",\"raw_input\":";
  append_json_string(req, reading);
  if (opt.full) req += ",\"strategy\":\"full\"";
  if (opt.aid) req += ",\"src_aid\":" + std::to_string(*opt.aid);
  if (opt.registry) {
    req += ",\"registry_root\":";
    append_json_string(req, *opt.registry);
  }
  req += '}';
  // The call advances the context before it sizes the reply, so the buffer
  // must fit the largest packet at the first try: a full packet is 16 bytes
  // plus the reading, a difference body at most 16 + 2 bytes per byte.
  static std::string out;
  // The buffer only grows. A reading of 1000 bytes asks for 6096, well above the 2016 a difference
  // could take.
  out.resize(std::max(out.size(), 2 * reading.size() + 4096));
  const std::int32_t n =
      lx_fusion_run_json_v1(bytes_of(req), req.size(), writable(out), out.size());
  // There is no retry with a larger buffer here: the context has already moved on, so a second
  // call would not encode the same step again.
  if (n < 0) {
    r.reason = "packet of " + std::to_string(-n) + " bytes exceeds the reply buffer";
    return r;
  }
  if (n == 0) {
    r.reason = explain_no_packet(reading);
    return r;
  }
  const std::string_view reply(out.data(), static_cast<std::size_t>(n));
  if (reply.starts_with("{\"error\"")) {
    const std::string code = error_member(reply);
    if (code == "auto_decompose_failed") {
      r.reason = "auto_decompose_failed: a reading needs a head with a '.' and then a '|'";
    } else {
      // An error reply without a readable code is passed on whole, so that the reason is not left
      // empty.
      r.reason = code.empty() ? std::string(reply) : code;
    }
    return r;
  }
  r.ok = true;
  r.packet.assign(reply);
  return r;
}

ReceiveResult receive_packet(std::uint64_t ctx, const std::optional<std::string>& registry,
                             std::string_view packet_b64) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":";
  append_json_string(req, packet_b64);
  if (registry) {
    req += ",\"registry_root\":";
    append_json_string(req, *registry);
  }
  req += '}';
  static std::string out(1 << 16, '\0');
  // A retry may have set the size to one reply's exact length; going back to the full capacity
  // offers the library all the memory already held.
  out.resize(out.capacity());
  std::int32_t n =
      lx_fusion_decompress_json_v1(bytes_of(req), req.size(), writable(out), out.size());
  if (n < 0) {
    // Receiving the same packet again is harmless: a full packet teaches the
    // same template, a difference sets the same values.
    out.resize(static_cast<std::size_t>(-n));
    n = lx_fusion_decompress_json_v1(bytes_of(req), req.size(), writable(out), out.size());
  }
  ReceiveResult r;
  // This also catches a second negative count, which must not reach the cast to an unsigned length
  // below.
  if (n <= 0) {
    r.error = "no reply from the library";
    return r;
  }
  r.json.assign(out.data(), static_cast<std::size_t>(n));
  // A reply without an "error" string gives "" here, which is what ok() tests for.
  r.error = error_member(r.json);
  return r;
}

std::string_view receive_error_hint(std::string_view error) {
  struct Hint {
    std::string_view error, hint;
  };
  static constexpr Hint HINTS[] = {
      {"invalid_packet_b64", "the line is not padded standard base64"},
      {"Packet too short", "fewer than 5 bytes"},
      {"Incomplete Binary Header", "the packet ends inside its header"},
      {"CRC16 mismatch", "the packet was damaged"},
      {"unknown_command", "not a full, heartbeat or difference packet"},
      {"fusion_receive_apply_failed",
       "template unknown to this context: receive the full packet first or use --registry"},
  };
  for (const auto& h : HINTS) {
    if (h.error == error) return h.hint;
  }
  return "";
}

const char* kind_name(std::uint8_t base_cmd) {
  switch (base_cmd) {
    case CMD_FULL:
      return "full";
    case CMD_HEARTBEAT:
      return "heartbeat";
    case CMD_DIFFERENCE:
      return "difference";
    default:
      return "not a data command";
  }
}

std::uint64_t other_context(std::uint64_t ctx) {
  // UINT64_MAX is sent to 2 because adding 1 would wrap to context 0. So 0 and 1 give 2, and 5
  // gives 6.
  return ctx <= 1 || ctx == UINT64_MAX ? 2 : ctx + 1;
}

}  // namespace tessel
