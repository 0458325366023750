// The JSON receiving call: one base64 packet in, the reading's fact object
// with the packet's header facts out.
#include <cstring>
#include <iterator>
#include <optional>

#include "abi/abi.h"
#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "abi/request_reader.h"
#include "abi/text.h"
#include "decompose/decompose.h"
#include "fact/fact.h"
#include "fusion/context_cache.h"
#include "fusion/fusion.h"
#include "json_api/json_api.h"
#include "lumbravexion_tessel.h"
#include "registry/registry.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace lx {
namespace {

// The reply to a packet that fails its checksum: its meta object between
// these two texts.
constexpr std::string_view CRC_REPLY_HEAD = "{\"__packet_meta__\":";
constexpr std::string_view CRC_REPLY_TAIL = ",\"error\":\"CRC16 mismatch\"}";

// The fixed text and five numbers of at most MAX_DECIMAL_LEN digits fit.
constexpr std::size_t META_JSON_CAP = 256;

// The packet meta object, members in ascending byte order of their names.
// Packets of one stream repeat every member but the last, "timestamp_raw",
// so each thread keeps the text before that member's value from its last
// packet and formats only what changed.
class MetaJson {
 public:
  // The object for `m`, valid until this thread's next call; `digits`
  // receives the view of the timestamp's digits within it.
  static std::string_view of(const PacketMeta& m, std::string_view& digits) {
    thread_local MetaJson memo;
    return memo.write(m, digits);
  }

 private:
  std::string_view write(const PacketMeta& m, std::string_view& digits);
  void write_head(const PacketMeta& m);
  bool same_head(const PacketMeta& m) const {
    return known_ && m.base_cmd == last_.base_cmd && m.cmd == last_.cmd &&
           m.crc16_ok == last_.crc16_ok && m.secure == last_.secure &&
           m.source_aid == last_.source_aid && m.tid == last_.tid;
  }

  bool known_ = false;
  PacketMeta last_{};
  char buf_[META_JSON_CAP];
  std::size_t head_len_ = 0;  // up to and with "timestamp_raw":
};

void MetaJson::write_head(const PacketMeta& m) {
  char* p = buf_;
  const auto text = [&p]<std::size_t N>(const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    p += N - 1;
  };
  const auto number = [&p](std::uint64_t v) { p = write_decimal(p, v); };
  text("{\"base_cmd\":");
  number(m.base_cmd);
  text(",\"cmd\":");
  number(m.cmd);
  if (m.crc16_ok) {
    text(",\"crc16_ok\":true");
  } else {
    text(",\"crc16_ok\":false");
  }
  if (m.secure) {
    text(",\"secure\":true");
  } else {
    text(",\"secure\":false");
  }
  text(",\"source_aid\":");
  number(m.source_aid);
  text(",\"tid\":");
  number(m.tid);
  text(",\"timestamp_raw\":");
  head_len_ = static_cast<std::size_t>(p - buf_);
  last_ = m;
  known_ = true;
}

std::string_view MetaJson::write(const PacketMeta& m, std::string_view& digits) {
  if (!same_head(m)) write_head(m);
  char* const at = buf_ + head_len_;
  char* p = write_decimal(at, m.timestamp_raw);
  digits = {at, static_cast<std::size_t>(p - at)};
  *p++ = '}';
  return {buf_, static_cast<std::size_t>(p - buf_)};
}

// The calling thread's buffers, so that a steady stream of packets decodes
// without allocating.
class CallBuffers {
 public:
  CallBuffers() : b_(thread_buffers()) {
    b_.packet.clear();
  }
  ~CallBuffers() {
    for (std::string* s : {&b_.packet, &b_.reading}) trim_thread_buffer(*s);
  }
  CallBuffers(const CallBuffers&) = delete;
  CallBuffers& operator=(const CallBuffers&) = delete;

  std::string& packet() { return b_.packet; }
  std::string& reading() { return b_.reading; }

 private:
  struct Buffers {
    std::string packet, reading;
  };
  static Buffers& thread_buffers() {
    thread_local Buffers b;
    return b;
  }
  Buffers& b_;
};

std::string_view strip_aid_prefix(std::string_view text) {
  const std::size_t semi = text.find(';');
  return semi == std::string_view::npos ? text : text.substr(semi + 1);
}

// Decodes and checks the packet of a request into `packet` and `meta`; the
// error reply's text when it cannot be read, empty otherwise.
std::string_view read_packet(std::string_view b64, std::string& packet, PacketMeta& meta) {
  if (!b64_decode(b64, packet)) return ERR_INVALID_PACKET_B64;
  if (packet.size() < MIN_PACKET_LEN) return ERR_PACKET_TOO_SHORT;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
  if (!parse_packet_header(bytes, packet.size(), meta)) return ERR_INCOMPLETE_HEADER;
  return {};
}

// The reply to a packet that fails its checksum: its meta object and the
// error.
std::int32_t checksum_reply(std::string_view meta_text, std::uint8_t* out, std::size_t out_cap) {
  std::int32_t result;
  if (reply_fits(CRC_REPLY_HEAD.size() + meta_text.size() + CRC_REPLY_TAIL.size(), out, out_cap,
                 result)) {
    char* p = reinterpret_cast<char*>(out);
    for (const std::string_view piece : {CRC_REPLY_HEAD, meta_text, CRC_REPLY_TAIL}) {
      p += piece.copy(p, piece.size());
    }
  }
  return result;
}

// Whether a sending call could have made `body` a full packet's body: the
// run and batch calls send only readings that decompose, whose placeholders
// a receiver can tell from their text, and whose token fits a packet. Only
// such a body may teach a template; any other would be rebuilt differently
// by later heartbeats and differences.
bool sendable(std::string_view body) {
  const auto parts = split_reading(body);
  std::uint8_t ts[TIMESTAMP_LEN];
  return parts && rebuilds_exactly(body, *parts) &&
         decode_timestamp_token(parts->timestamp_token, ts);
}

// A full packet a sender could have made teaches its template.
void learn_template(std::uint64_t ctx_id, std::uint32_t aid, std::uint32_t tid,
                    std::string_view body, std::string_view registry_root, SaveMode mode,
                    std::string& save_error) {
  std::string& sig = decompose_scratch();
  if (const auto d = decompose_input(body, sig)) {
    SourceHold hold(ctx_id, aid);
    hold.work([&](SharedFusionState& source) {
      registry_load(source.state, aid, registry_root);
      apply_full(source.state, aid, tid, sig, d->values);
      save_error = registry_settle_received(source.state, aid, registry_root, true, mode);
    });
  }
}

// The source a heartbeat or difference may apply to: one the context has
// met, or one whose registry file may teach it templates. Null for any
// other, so that packets of unknown sources make nothing in the context.
std::optional<SourceHold> known_source(std::uint64_t ctx_id, std::uint32_t aid,
                                       std::string_view registry_root) {
  SourceHold met(ctx_id, aid, false);
  if (met.source() != nullptr) return met;
  if (!registry_file_exists(registry_root, aid)) return {};
  return SourceHold(ctx_id, aid);
}

// A heartbeat or difference applied to its template, the reading rebuilt
// into `rebuilt`; false when the template is unknown or the packet does
// not fit it, with `unverified` set when the source's file was not loaded
// because a power cut may have left it older than its last save.
bool apply_to_template(std::uint64_t ctx_id, const PacketMeta& meta, std::string_view token,
                       std::string_view body, std::string_view registry_root, SaveMode mode,
                       std::string& rebuilt, std::string& save_error, bool& unverified) {
  const auto aid = static_cast<std::uint32_t>(meta.source_aid);
  const auto cmd = static_cast<std::uint8_t>(meta.base_cmd);
  auto hold = known_source(ctx_id, aid, registry_root);
  if (!hold) return false;
  return hold->work([&](SharedFusionState& source) {
    registry_load(source.state, aid, registry_root);
    const bool applied = apply_update(source.state, aid, cmd,
                                      static_cast<std::uint32_t>(meta.tid), token, body, rebuilt);
    if (applied) {
      save_error =
          registry_settle_received(source.state, aid, registry_root, cmd == CMD_DIFF, mode);
    } else if (const SourceState* s = source.state.find_source(aid)) {
      unverified = s->unverified_file();
    }
    return applied;
  });
}

}  // namespace

bool read_decompress_request(std::string_view text, FusionDecompressReq& req) {
  static constexpr std::string_view NAMES[] = {"ctx_id", "packet_b64", "registry_root",
                                               "registry_sync", "max_reading_len"};
  RequestValue m[std::size(NAMES)];
  bool array_form = false;
  static constexpr RequestForm FORM{NAMES, 2};
  if (!request_reader().read(text, FORM, m, array_form)) return false;
  renew_request(req);
  if (m[0].given() && !request_unsigned(m[0], req.ctx_id)) return false;
  if (!m[1].given() || !request_string(m[1], req.packet_b64)) return false;
  if (m[2].given() && !request_string_or_null(m[2], req.registry_root)) return false;
  if (array_form && (m[3].given() || m[4].given())) return false;
  if (m[3].given()) {
    if (m[3].kind != RequestValue::Kind::Bool) return false;
    req.registry_sync = m[3].boolean;
  }
  if (m[4].given()) {
    std::uint64_t max = 0;
    if (!request_unsigned(m[4], max)) return false;
    req.max_reading_len = max;
  }
  return true;
}

std::int32_t fusion_decompress(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                               std::size_t out_cap) {
  if (in == nullptr || in_len == 0 || in_len >= MAX_REQUEST_LEN) return 0;
  ThreadBufferTrim trim(in_len);
  FusionDecompressReq req;
  if (!read_decompress_request(std::string_view(reinterpret_cast<const char*>(in), in_len), req)) {
    return write_reply(ERR_INVALID_JSON, out, out_cap);
  }
  if (!req.registry_root.empty()) trim.read_files();
  CallBuffers buf;
  const std::string& packet = buf.packet();
  PacketMeta meta;
  if (const std::string_view error = read_packet(req.packet_b64, buf.packet(), meta);
      !error.empty()) {
    return write_reply(error, out, out_cap);
  }
  std::string_view timestamp_digits;
  const std::string_view meta_text = MetaJson::of(meta, timestamp_digits);
  if (!meta.crc16_ok) return checksum_reply(meta_text, out, out_cap);
  const std::size_t body_at = meta.tid_offset + 1 + TIMESTAMP_LEN;
  const std::string_view body(packet.data() + body_at, packet.size() - 3 - body_at);
  const bool full = meta.base_cmd == CMD_FULL;
  if (!full && meta.base_cmd != CMD_HEARTBEAT && meta.base_cmd != CMD_DIFF) {
    return write_reply(ERR_UNKNOWN_COMMAND, out, out_cap);
  }
  // A full body that is not text was damaged or forged: nothing is learned
  // from it, and no reading is made up in its place. A packet that cannot be
  // applied does not touch the context cache.
  if (full && !valid_utf8(body)) return write_reply(ERR_RECEIVE_APPLY_FAILED, out, out_cap);
  char token_text[TIMESTAMP_TEXT_LEN];
  encode_timestamp_token(reinterpret_cast<const std::uint8_t*>(packet.data()) + meta.tid_offset + 1,
                         token_text);
  const std::string_view token(token_text, TIMESTAMP_TEXT_LEN);

  const auto aid = static_cast<std::uint32_t>(meta.source_aid);
  const auto tid = static_cast<std::uint32_t>(meta.tid);
  const SaveMode mode = save_mode(req.registry_sync);
  std::string save_error;
  std::string_view reading;
  if (full) {
    // A full packet no sender could make is answered with its reading but
    // teaches nothing, so it takes no context either: it evicts or creates
    // none. Its reading is the body without the sender's "aid;" prefix.
    if (sendable(body)) {
      learn_template(req.ctx_id, aid, tid, body, req.registry_root, mode, save_error);
    }
    reading = strip_aid_prefix(body);
  } else {
    std::string& rebuilt = buf.reading();
    bool unverified = false;
    // A reading that is not text came from a damaged or forged difference.
    if (!apply_to_template(req.ctx_id, meta, token, body, req.registry_root, mode, rebuilt,
                           save_error, unverified) ||
        !valid_utf8(rebuilt)) {
      return write_reply(unverified ? ERR_RECEIVE_UNVERIFIED : ERR_RECEIVE_APPLY_FAILED, out,
                         out_cap);
    }
    // A rebuilt reading has no prefix: a ';' in it is part of the reading.
    reading = rebuilt;
  }
  if (!save_error.empty()) return save_failed_reply(save_error, out, out_cap);
  // The packet was applied, so that the context stays in step with the
  // sender and later readings that fit come back right; only this reading
  // is refused. A heartbeat of a few bytes would otherwise reproduce a
  // template's whole reading, as often as a sender likes.
  if (req.max_reading_len && reading.size() > *req.max_reading_len) {
    return write_reply(ERR_READING_TOO_LARGE, out, out_cap);
  }

  // A rebuilt reading carries the packet's own timestamp token, whose value
  // is already formatted in the meta object. Readings of one template in
  // one context are alike.
  const std::uint64_t stream = (req.ctx_id * 0x9E3779B97F4A7C15u) ^ (std::uint64_t{aid} << 8) ^ tid;
  return write_compact_fact_json(reading, meta_text, KnownTimestamp{token, timestamp_digits},
                                 stream, out, out_cap);
}

}  // namespace lx

LX_EXPORT std::int32_t lx_fusion_decompress_json_v1(const std::uint8_t* in, std::size_t in_len,
                                                    std::uint8_t* out,
                                                    std::size_t out_cap) noexcept {
  return lx::contain(
      [&] { return lx::fusion_decompress(in, in_len, out, out_cap); },
      [&]() noexcept { return lx::write_reply(lx::ERR_OUT_OF_MEMORY, out, out_cap); });
}
