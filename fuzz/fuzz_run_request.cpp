// Feeds arbitrary bytes as a request to the JSON sending call and checks
// the reply against what the request says.
//
// The request reader of the sending and receiving calls reads a short text
// as a whole document and a long one on demand; both ways are tried on
// every input, and each must take or refuse the text exactly as the model's
// whole-document reading does (tests/support/dom_request_model.h), with the
// same members.
//
// A text that is not a request must give the invalid_json text under the
// usual buffer rules. A request is re-sent, rebuilt from its parsed members,
// to three mirror contexts that always receive the same series and so hold
// the same state: the first with a null buffer, the second with a buffer of
// exactly the announced length (through the relay), the third with one byte
// less. The reply must then be the decomposition error, nothing (an unusable
// timestamp token), or a well-formed packet for the request's source,
// timestamp and strategy.
// Requests that name a small ctx_id are also sent as they are. Requests
// with a registry_root are skipped, so the fuzzer never writes files. Every
// RESET_EVERY inputs the contexts used here are emptied, which keeps the
// memory of long runs bounded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "abi/lx_limits.h"
#include "abi/request_reader.h"
#include "decompose/decompose.h"
#include "fusion/context_cache.h"
#include "json_api/json_api.h"
#include "lumbravexion_tessel.h"
#include "tests/support/dom_request_model.h"
#include "wire/base64.h"

namespace {

constexpr std::string_view INVALID_JSON = R"({"error":"invalid_json"})";
constexpr std::string_view DECOMPOSE_FAILED = R"({"error":"auto_decompose_failed"})";
constexpr std::uint64_t MIRRORS[3] = {0xF0221, 0xF0222, 0xF0223};
constexpr std::uint64_t DIRECT_CTX_LIMIT = 8;
constexpr unsigned RESET_EVERY = 4096;
constexpr unsigned char SENTINEL = 0xA5;
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

using Entry = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

struct Request {
  std::string raw;
  std::string strategy;
  std::optional<std::uint32_t> src_aid;
};

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string rebuild(std::uint64_t ctx, const Request& r) {
  std::string out = "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":";
  append_json_string(out, r.raw);
  out += ",\"strategy\":";
  append_json_string(out, r.strategy);
  if (r.src_aid) out += ",\"src_aid\":" + std::to_string(*r.src_aid);
  out += "}";
  return out;
}

// Calls with an exact-size heap copy of the request and an exact-size heap
// buffer of sentinel bytes (null for `cap` 0), so that reads and writes out
// of bounds are reported. Returns the result and what the buffer holds.
std::pair<std::int32_t, std::string> call(Entry fn, std::string_view req, std::size_t cap) {
  const std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[req.size()]);
  std::memcpy(in.get(), req.data(), req.size());
  const std::unique_ptr<std::uint8_t[]> out(cap ? new std::uint8_t[cap] : nullptr);
  if (cap) std::memset(out.get(), SENTINEL, cap);
  const std::int32_t rc = fn(in.get(), req.size(), out.get(), cap);
  std::string buf(reinterpret_cast<const char*>(out.get()), cap);
  const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) : 0;
  check(written <= cap);
  for (std::size_t i = written; i < cap; ++i) check(static_cast<unsigned char>(buf[i]) == SENTINEL);
  buf.resize(written);
  return {rc, buf};
}

void check_invalid_json(std::string_view text) {
  check(call(lx_fusion_run_json_v1, text, 0).first == -24);
  const auto [rc, bytes] = call(lx_fusion_run_json_v1, text, 24);
  check(rc == 24 && bytes == INVALID_JSON);
  check(call(lx_fusion_relay_json_v1, text, 23).first == -24);
}

struct Expect {
  bool decomposes;
  bool token_ok;
  std::uint64_t timestamp;
  std::uint32_t aid;
  bool force_full;
};

// A reply of length n > 0 that the call delivered.
void check_reply(const Expect& e, const Request& r, const std::string& bytes) {
  if (!e.decomposes) {
    check(bytes == DECOMPOSE_FAILED);
    return;
  }
  check(e.token_ok);
  check(bytes.size() >= 16);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::uint64_t meta[9];
  check(lx_parse_header_min(p, bytes.size(), meta, 9) == 1);
  check(meta[8] == 1);
  check(meta[3] == 1);
  check(meta[5] == e.aid);
  check(meta[7] == e.timestamp);
  const std::string_view body(bytes.data() + 13, bytes.size() - 16);
  check(p[bytes.size() - 3] ==
        lx_crc8(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), 0x07, 0x00));
  switch (meta[0]) {
    case CMD_FULL:
      check(body == r.raw);
      break;
    case CMD_HEARTBEAT:
      check(!e.force_full && body.empty());
      break;
    case CMD_DIFF:
      check(!e.force_full && !body.empty());
      break;
    default:
      check(false);
  }
}

void empty_context(std::uint64_t ctx_id) {
  const auto ctx = lx::context_get(ctx_id);
  ctx->clear();
}

void empty_contexts() {
  for (std::uint64_t id : MIRRORS) empty_context(id);
  for (std::uint64_t id = 0; id < DIRECT_CTX_LIMIT; ++id) empty_context(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned inputs = 0;
  if (++inputs % RESET_EVERY == 0) empty_contexts();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size == 0) {
    check(lx_fusion_run_json_v1(data, 0, nullptr, 0) == 0);
    return 0;
  }
  // Each reader's views die with its next parse, so each result is
  // compared before the other reader runs again. The default way runs last,
  // so that its views are the ones used below.
  lx::FusionRunReq parsed, model;
  bool parsed_ok = false;
  for (const std::size_t limit : {std::size_t{0}, SIZE_MAX, lx::MAX_DOCUMENT_REQUEST_LEN}) {
    lx::request_reader().set_document_limit(limit);
    lx::FusionDecompressReq dec, dec_model;
    const bool dec_ok = lx::read_decompress_request(text, dec);
    check(lx_model::read_decompress_request(text, dec_model) == dec_ok);
    check(!dec_ok || lx_model::same(dec, dec_model));
    const bool model_ok = lx_model::read_run_request(text, model);
    parsed_ok = lx::read_run_request(text, parsed);
    check(parsed_ok == model_ok);
    check(!parsed_ok || lx_model::same(parsed, model));
  }
  if (!parsed_ok) {
    check_invalid_json(text);
    return 0;
  }
  if (!parsed.registry_root.empty()) return 0;
  // The parsed views die with the next parse.
  const Request req{std::string(parsed.raw_input), std::string(parsed.strategy), parsed.src_aid};
  const std::uint64_t ctx_id = parsed.ctx_id;

  Expect e{};
  std::string sig;
  const auto d = lx::decompose_input(req.raw, sig);
  // A reading whose text a receiver would take for a placeholder is refused
  // like one that does not decompose.
  e.decomposes = d && lx::placeholders_distinct(sig, d->values.size());
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  e.token_ok = d && lx::decode_timestamp_token(d->timestamp_token, ts);
  if (e.token_ok)
    for (std::uint8_t b : ts) e.timestamp = e.timestamp << 8 | b;
  e.aid = req.src_aid ? *req.src_aid : lx::aid_from_prefix(req.raw);
  e.force_full = lx::wants_full(req.strategy);

  // A packet that did not reach the caller makes the source's next packets
  // full, so the mirror asked with a null or short buffer may announce a
  // longer packet than the one delivered in full: both must deliver nothing.
  const std::int32_t probe = call(lx_fusion_run_json_v1, rebuild(MIRRORS[0], req), 0).first;
  check(probe <= 0);
  if (!e.decomposes) check(probe == -33);
  if (e.decomposes && !e.token_ok) check(probe == 0);

  const auto [rc, bytes] =
      call(lx_fusion_relay_json_v1, rebuild(MIRRORS[1], req), req.raw.size() + 4096);
  check(rc >= 0);
  if (!e.decomposes) check(rc == 33);
  if (e.decomposes) check((rc == 0) == (probe == 0));
  const std::size_t n = e.decomposes ? static_cast<std::size_t>(rc) : 0;
  if (n) check_reply(e, req, bytes);

  const std::int32_t short_rc =
      call(lx_fusion_run_json_v1, rebuild(MIRRORS[2], req), n ? n - 1 : 0).first;
  check(short_rc <= 0);
  check((short_rc == 0) == (probe == 0));
  if (!e.decomposes) check(short_rc == -33);

  if (ctx_id < DIRECT_CTX_LIMIT) {
    const auto [direct_rc, direct] = call(lx_fusion_run_json_v1, text, size + 64);
    check(direct_rc >= 0);
    if (direct_rc > 0) check_reply(e, req, direct);
    if (e.decomposes && !e.token_ok) check(direct_rc == 0);
  }
  return 0;
}
