/*
 * Carries readings and packets through the library's JSON calls and examines the binary packets,
 * decomposition records and registry files around them. Sending and receiving each build a
 * request, run it into a static buffer that keeps its largest size, and return a view into that
 * buffer, so a result lasts only until the next call of the same function, and calls must not
 * overlap between threads. Packets are cut by the header slots the library fills in; the body
 * checks then walk the change mask and its entries, given the template's value count. Failures
 * come back as text or an absent value, while bad command options throw UsageError.
 */
#include "tools/library/calls.h"

#include <simdjson.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "abi/text.h"
#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"
#include "registry/registry.h"
#include "tools/cli/args.h"
#include "tools/cli/report.h"
#include "tools/encoding/bytes.h"
#include "tools/library/registry_root.h"
#include "wire/base64.h"
#include "wire/wire.h"

namespace tessel {
namespace {

// The most value positions a difference can carry, and its longest mask.
constexpr std::size_t MAX_POSITIONS = LX_DIFF_MAX_POSITIONS;
constexpr std::size_t MAX_MASK_LEN = LX_DIFF_MASK_MAX_LEN;

// The run call's reply is at most the request and this many bytes.
constexpr std::size_t RUN_REPLY_SLACK = 34;

// A reply buffer that keeps its largest size, left uninitialised so that
// only the bytes a reply writes take memory.
class ReplyBuffer {
 public:
  // Growing drops the old contents and makes earlier pointers and views dangle. The old block is
  // released before the new one is allocated, so the two are never held together. A smaller
  // request returns the same block untouched.
  std::uint8_t* room(std::size_t size) {
    if (size > size_) {
      data_.reset();
      data_.reset(new std::uint8_t[size]);
      size_ = size;
    }
    return data_.get();
  }
  std::size_t size() const { return size_; }
  // The caller must pass no more than the bytes the library reported as written, as nothing here
  // checks n and the rest of the block is uninitialised.
  std::string_view view(std::size_t n) const {
    return {reinterpret_cast<const char*>(data_.get()), n};
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

std::string explain_no_packet(std::string_view reading) {
  const auto d = decompose(reading);
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  // Only the success of the decoding matters; the bytes in ts are thrown away. A reading that does
  // not decompose falls through to the general message.
  if (d && !lx::decode_timestamp_token(d->token, ts)) {
    return "timestamp token " + printable(d->token) + " is not 8 base64url characters";
  }
  return "no packet (the library made none for this reading)";
}

// The reply's "error" member, with the reason of a failed registry save.
std::string error_member(std::string_view json) {
  // Reusing the parser keeps its memory between calls, but each parse overwrites the strings of
  // the one before, so both members are copied before returning.
  static simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json.data(), json.size(), true).get(doc) != simdjson::SUCCESS) {
    return "reply is not JSON";
  }
  std::string_view error, reason;
  if (doc["error"].get_string().get(error) != simdjson::SUCCESS) return "";
  if (error == "registry_save_failed" &&
      doc["reason"].get_string().get(reason) == simdjson::SUCCESS) {
    return std::string(error) + ": " + std::string(reason);
  }
  return std::string(error);
}

// Whether a receiving reply holds an "error" member: its members come in
// ascending byte order, so "error" is the first one or follows
// "__packet_meta__", whose object holds no '}' before its end. A fact
// object, which may be long, is never parsed for it.
bool error_reply(std::string_view json) {
  constexpr std::string_view META = "{\"__packet_meta__\":";
  // Without the meta object, only a reply that opens with "error" is an error. With it, as in
  // {"__packet_meta__":{...},"error":"x"}, the first '}' closes the meta object and the text after
  // it has to start with ,"error":.
  if (!json.starts_with(META)) return json.starts_with("{\"error\":");
  const std::size_t end = json.find('}');
  return end != std::string_view::npos && json.substr(end + 1).starts_with(",\"error\":");
}

// Registry saves are checked, so that a failed one is reported.
void append_registry(std::string& req, const std::optional<std::string>& registry, bool sync) {
  // Without a registry neither member is written, so sync has no effect then.
  if (!registry) return;
  req += ",\"registry_root\":";
  append_json_string(req, *registry);
  req += sync ? ",\"registry_sync\":true" : ",\"registry_sync\":false";
}

}  // namespace

SendResult send_reading(const SendOptions& opt, std::string_view reading) {
  SendResult r;
  // The reading is embedded in a JSON string, so text that is not UTF-8 is turned away before the
  // library is called and the context is left as it was.
  if (!lx::valid_utf8(reading)) {
    r.reason = "the reading is not valid UTF-8";
    return r;
  }
  std::string req = "{\"ctx_id\":" + std::to_string(opt.ctx) + ",\"raw_input\":";
  req.reserve(req.size() + reading.size() + 256);
  append_json_string(req, reading);
  if (opt.full) req += ",\"strategy\":\"full\"";
  if (opt.aid) req += ",\"src_aid\":" + std::to_string(*opt.aid);
  append_registry(req, opt.registry, opt.sync);
  // The defaults, 1 and 0, are left out of the request.
  if (opt.repeat != 1) req += ",\"repeat\":" + std::to_string(opt.repeat);
  if (opt.refresh != 0) req += ",\"refresh\":" + std::to_string(opt.refresh);
  req += '}';
  // The call advances the context before it sizes the reply, so the buffer
  // must fit the largest packet at the first try: the library's bound.
  static ReplyBuffer out;
  // The request already contains the reading, so its size grows with it: a request of 100 bytes
  // gives room for 134.
  const std::size_t cap = req.size() + RUN_REPLY_SLACK;
  const std::int32_t n = lx_fusion_run_json_v1(bytes_of(req), req.size(), out.room(cap), cap);
  // A negative count ends in failure rather than a retry, because the context has advanced and a
  // second call would be a further send.
  if (n < 0) {
    r.reason = "packet of " + std::to_string(-n) + " bytes exceeds the reply buffer";
    return r;
  }
  if (n == 0) {
    r.reason = explain_no_packet(reading);
    return r;
  }
  const std::string_view reply = out.view(static_cast<std::size_t>(n));
  if (reply.starts_with("{\"error\"")) {
    const std::string code = error_member(reply);
    if (code == "auto_decompose_failed") {
      r.reason = "auto_decompose_failed: a reading needs a head with a '.' and then a '|'";
    } else {
      r.reason = code.empty() ? std::string(reply) : code;
    }
    return r;
  }
  r.ok = true;
  // This is a view into the static buffer and not a copy; a caller that keeps the packet past the
  // next send must copy it.
  r.packet = reply;
  return r;
}

void read_repeat_options(const Args& args, SendOptions& opt) {
  if (auto v = args.get("--repeat")) {
    const std::uint64_t r = parse_u64("--repeat", *v);
    // The range is checked on the 64-bit value before the cast, which would otherwise turn
    // 4294967297 into an acceptable 1.
    if (r < 1 || r > LX_REPEAT_MAX) {
      throw UsageError("--repeat must be from 1 to " + std::to_string(LX_REPEAT_MAX) + ", not " +
                       *v);
    }
    opt.repeat = static_cast<std::uint32_t>(r);
  }
  if (auto v = args.get("--refresh")) opt.refresh = parse_u64("--refresh", *v);
}

ReceiveResult receive_packet(std::uint64_t ctx, const std::optional<std::string>& registry,
                             bool sync, std::string_view packet_b64,
                             std::optional<std::uint64_t> max_reading) {
  std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":";
  req.reserve(req.size() + packet_b64.size() + 256);
  append_json_string(req, packet_b64);
  append_registry(req, registry, sync);
  if (max_reading) req += ",\"max_reading_len\":" + std::to_string(*max_reading);
  req += '}';
  // Room for the fact object of most readings at the first try: only the
  // bytes written take memory. The buffer keeps the size of the largest.
  static ReplyBuffer out;
  // Offers the whole kept buffer, at least 65536 bytes, or four times the packet text when that is
  // more: a text of 20000 characters asks for 80000.
  std::size_t cap = std::max({out.size(), std::size_t{1} << 16, 4 * packet_b64.size()});
  std::int32_t n = lx_fusion_decompress_json_v1(bytes_of(req), req.size(), out.room(cap), cap);
  if (n < 0) {
    // Receiving the same packet again is harmless: a full packet teaches the
    // same template, a difference sets the same values.
    cap = static_cast<std::size_t>(-n);
    n = lx_fusion_decompress_json_v1(bytes_of(req), req.size(), out.room(cap), cap);
  }
  ReceiveResult r;
  // A second negative count ends here too, before it could be cast to a huge length.
  if (n <= 0) {
    r.error = "no reply from the library";
    return r;
  }
  r.json = out.view(static_cast<std::size_t>(n));
  // The JSON parser runs only on replies that error_reply picks out; for the others the error
  // stays empty and ok() holds.
  if (error_reply(r.json)) r.error = error_member(r.json);
  return r;
}

std::uint64_t max_reading_option(const Args& args) {
  const auto v = args.get("--max-reading");
  if (!v) return DEFAULT_MAX_READING;
  const std::uint64_t n = parse_u64("--max-reading", *v);
  if (n == 0) throw UsageError("--max-reading needs at least 1 byte");
  return n;
}

std::string_view receive_error_hint(std::string_view error) {
  struct Hint {
    std::string_view error, hint;
  };
  static constexpr Hint HINTS[] = {
      {"invalid_packet_b64", "the line is not padded standard base64"},
      {"Packet too short", "a packet has at least 12 bytes"},
      {"Incomplete Binary Header",
       "the packet ends inside its header: a packet has at least 12 bytes and 4 more per route "
       "entry"},
      {"CRC16 mismatch", "the packet was damaged"},
      {"unknown_command", "not a full, heartbeat or difference packet"},
      {"fusion_receive_apply_failed",
       "template unknown to this context: receive the full packet first or use --registry"},
      {"reading_too_large",
       "the packet's reading is longer than --max-reading; the packet was applied, later "
       "readings that fit come back"},
  };
  // Only whole codes match, so an error with a reason attached, such as "registry_save_failed:
  // ...", gets no hint.
  for (const auto& h : HINTS) {
    if (h.error == error) return h.hint;
  }
  return "";
}

bool is_full(const PacketParts& parts) { return parts.base_cmd == lx::CMD_FULL; }

const char* kind_name(std::uint8_t base_cmd) {
  switch (base_cmd) {
    case lx::CMD_FULL:
      return "full";
    case lx::CMD_HEARTBEAT:
      return "heartbeat";
    case lx::CMD_DIFF:
      return "difference";
    default:
      return "not a data command";
  }
}

namespace {

// The library's decomposition record of `reading`, in `out`.
std::optional<std::string_view> decomposition_record(std::string_view reading, ReplyBuffer& out) {
  std::size_t cap = reading.size() + 64;
  std::int32_t n = lx_auto_decompose_input(bytes_of(reading), reading.size(), out.room(cap), cap);
  // The first size is a guess; a negative count names the size needed, and the call is repeated
  // once with it. The view returned points into the caller's buffer, which has to outlive it.
  if (n < 0) {
    cap = static_cast<std::size_t>(-n);
    n = lx_auto_decompose_input(bytes_of(reading), reading.size(), out.room(cap), cap);
  }
  // Anything shorter than the three 4-byte fields at the front cannot be a record; this also
  // covers zero and a second negative count.
  if (n < 12) return std::nullopt;
  return out.view(static_cast<std::size_t>(n));
}

}  // namespace

std::optional<std::size_t> value_count(std::string_view reading) {
  const auto parts = lx::split_reading(reading);
  if (!parts) return std::nullopt;
  return lx::value_count(*parts);
}

// Reads a record of three lengths (token, signature part, number of values), then the token, the
// signature part and the values, each behind its own 4-byte length. With a token of 8 bytes and a
// signature part of 20, the first value's length stands at 12 + 8 + 20 = 40. A record cut short
// anywhere gives nothing rather than the values read so far.
std::optional<Decomposed> decompose(std::string_view reading) {
  ReplyBuffer out;
  const auto record = decomposition_record(reading, out);
  if (!record) return std::nullopt;
  const std::string_view rec = *record;
  // Held in 64 bits so that the additions below cannot wrap, whatever the 32-bit fields contain.
  const std::uint64_t ts_len = get_u32(rec, 0), sig_len = get_u32(rec, 4), count = get_u32(rec, 8);
  std::uint64_t at = 12 + ts_len + sig_len;
  // Has to come before the token is taken: substr would quietly shorten a token that runs past the
  // record.
  if (at > rec.size()) return std::nullopt;
  Decomposed d;
  d.token = rec.substr(12, ts_len);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 4 > rec.size()) return std::nullopt;
    const std::uint64_t len = get_u32(rec, at);
    if (at + 4 + len > rec.size()) return std::nullopt;
    d.values.emplace_back(rec.substr(at + 4, len));
    at += 4 + len;
  }
  return d;
}

// There are three outcomes: no ';' gives 0 with has_prefix false, "12;" gives 12 with it true, and
// "x;" gives nothing with it true. Callers need both values to tell a missing prefix from a bad
// one. Space around the number is trimmed first.
std::optional<std::uint32_t> prefix_aid(std::string_view reading, bool& has_prefix) {
  const std::size_t semi = reading.find(';');
  has_prefix = semi != std::string_view::npos;
  if (!has_prefix) return 0;
  std::uint32_t aid = 0;
  if (!lx::parse_u32_decimal(lx::trim_unicode_space(reading.substr(0, semi)), aid)) {
    return std::nullopt;
  }
  return aid;
}

std::string forget_source(const std::string& root, std::uint32_t aid) {
  const std::string why = remove_source_file(root, aid);
  return why.empty() ? why : lx::registry_path(root, aid) + ": " + why;
}

std::map<std::uint32_t, std::size_t> RegistryCheck::source(std::uint32_t aid) {
  std::map<std::uint32_t, std::size_t> counts;
  // Only the first call for a source reads the file. Later ones return an empty map, the same as
  // for a source without templates, so the caller must keep the first answer.
  if (!root_ || !seen_.insert(aid).second) return counts;
  const std::string path = lx::registry_path(*root_, aid);
  std::string text;
  bool missing = false;
  if (const std::string why = read_source_file(*root_, aid, text, missing); !why.empty()) {
    reporter().warning("registry file " + path + " cannot be read (" + why + "): source " +
                       std::to_string(aid) + " starts without templates");
    return counts;
  }
  // A missing file is the normal start of a new source and gives no warning, unlike an unreadable
  // or malformed one.
  if (missing) return counts;
  lx::JsonReader reader;
  const auto templates = lx::registry_read(reader, text);
  if (!templates) {
    reporter().warning("registry file " + path + " is not a registry file: source " +
                       std::to_string(aid) +
                       " starts without templates and the file will be replaced");
    return counts;
  }
  for (const lx::RegistryTemplate& t : *templates) {
    // Templates stored without values are left out, so a lookup that finds nothing does not mean
    // the file lacks the template. If an id occurs twice, the later count stands.
    if (t.values) counts[t.tid] = t.values->size();
  }
  return counts;
}

std::optional<PacketParts> packet_parts(std::string_view p) {
  std::uint64_t slot[LX_PACKET_META_SLOTS];
  if (lx_parse_header_min(bytes_of(p), p.size(), slot, LX_PACKET_META_SLOTS) != 1) {
    return std::nullopt;
  }
  PacketParts parts;
  parts.cmd = static_cast<std::uint8_t>(slot[0]);
  parts.base_cmd = static_cast<std::uint8_t>(slot[1]);
  parts.aid = static_cast<std::uint32_t>(slot[5]);
  parts.tid = static_cast<std::uint32_t>(slot[6]);
  parts.timestamp = slot[7];
  // The body is a view into the caller's packet, so the parts must not outlive it.
  parts.body = packet_body(p, slot);
  return parts;
}

// The slots must come from this very packet, since the offset in them is not checked here. The
// body starts behind the byte at tid_offset and the timestamp. Its length is the whole packet less
// LX_PACKET_HEADER_LEN, which therefore has to count the checksums behind the body as well.
std::string_view packet_body(std::string_view packet, const std::uint64_t* slot) {
  const std::uint64_t tid_offset = slot[4], route_count = slot[3];
  return packet.substr(tid_offset + 1 + lx::TIMESTAMP_LEN,
                       packet.size() - LX_PACKET_HEADER_LEN(route_count));
}

// Walks the entries as a receiver must: the mask comes first, then one entry for each set bit,
// made of a length byte and that many bytes. For 3 values, the body 05 02 41 42 01 43 (hex)
// changes values 0 and 2: the entries start at 1 and 4 and end at 6, the body's size, so the
// result is "". Mask bits beyond the count are not looked at here; difference_defect reports
// those.
std::string difference_failure(std::string_view body, std::size_t count) {
  if (count > MAX_POSITIONS) {
    return "a difference for a template of " + std::to_string(count) +
           " values (receivers read differences for at most " + std::to_string(MAX_POSITIONS) + ")";
  }
  // Rounds up to whole bytes: 8 values need one mask byte, 9 need two.
  const std::size_t mask_len = (count + 7) / 8;
  if (body.size() < mask_len) {
    return "a body of " + std::to_string(body.size()) + " bytes, shorter than its " +
           std::to_string(mask_len) + "-byte change mask";
  }
  std::size_t at = mask_len;
  for (std::size_t k = 0; k < count; ++k) {
    // The mask is stored with its last byte first in meaning: values 0 to 7 are in the last byte,
    // lowest bit first. With a two-byte mask, value 9 is bit 1 of the first byte.
    if ((static_cast<unsigned char>(body[mask_len - 1 - k / 8]) >> (k % 8) & 1) == 0) continue;
    // The position is tested before the length byte is read, so that a body ending right after an
    // earlier entry is not read past its end.
    if (at >= body.size() || at + 1 + static_cast<unsigned char>(body[at]) > body.size()) {
      return "the entry of value " + std::to_string(k) + " runs past the body";
    }
    at += 1 + static_cast<unsigned char>(body[at]);
  }
  return "";
}

// The split comes first because the other two checks work on its parts. Only the first defect
// found is reported.
std::string full_body_defect(std::string_view body) {
  const auto parts = lx::split_reading(body);
  if (!parts) return "a full packet without a reading (no '|', or no '.' before it)";
  if (!lx::rebuilds_exactly(body, *parts)) {
    return "a full packet whose reading holds a placeholder (0x01 outside its values, or "
           "\"{TS}\" in its device part)";
  }
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  if (!lx::decode_timestamp_token(parts->timestamp_token, ts)) {
    return "a full packet whose timestamp token " + printable(parts->timestamp_token) +
           " is not 8 base64url characters";
  }
  return "";
}

// Complements difference_failure: it looks for content too many, and answers "" for a body that is
// too short, leaving that to the other function. A caller wanting the full verdict needs both.
std::string difference_defect(std::string_view body, std::size_t count) {
  const std::size_t positions = std::min(count, MAX_POSITIONS);
  const std::size_t mask_len = count > MAX_POSITIONS ? MAX_MASK_LEN : (count + 7) / 8;
  if (body.size() < mask_len) return "";
  std::size_t at = mask_len;
  // Runs over every bit of the mask, not just over the values: with 10 values the mask has 16
  // bits, and a set bit 12 is reported as naming a value the template lacks.
  for (std::size_t k = 0; k < mask_len * 8; ++k) {
    const auto bit = static_cast<unsigned char>(body[mask_len - 1 - k / 8]) >> (k % 8) & 1;
    if (bit == 0) continue;
    if (k >= positions) {
      return "the change mask names value " + std::to_string(k) + " (from 0), the template has " +
             std::to_string(count) + " values";
    }
    if (at >= body.size()) return "";
    at += 1 + static_cast<unsigned char>(body[at]);
  }
  // An entry that claims more bytes than remain puts the position beyond the end, so it is not
  // reported as leftover bytes.
  if (at < body.size()) {
    return std::to_string(body.size() - at) + " bytes after the last difference entry";
  }
  return "";
}

std::uint64_t other_context(std::uint64_t ctx) {
  // The largest context goes to 2 because adding 1 would wrap round to 0; an ordinary one such as
  // 7 gives 8.
  return ctx <= 1 || ctx == UINT64_MAX ? 2 : ctx + 1;
}

}  // namespace tessel
