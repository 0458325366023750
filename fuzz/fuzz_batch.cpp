// Runs arbitrary batch requests with a fixed compressor and checks the reply
// record item by item against the request: the count, one entry per item
// up to an item cut short (which gets the last, empty entry), no packet for
// a fact the writer rejects, and every packet well formed for its item
// (route, source, checksums, timestamp, the full packet's "aid;" body).
//
// Bytes 0-7 are replaced by the fixed compressor's handle unless the first
// byte is 0xFF, which keeps an unknown handle. A request never names a
// usable registry root: a non-empty root gets 0xFF as its first byte,
// which is not UTF-8, so no run writes files.
//
// The same request goes to three contexts (bytes 8-15 are replaced): with
// a null buffer, an exact one and one a byte short. All three must report
// the same length. The contexts are emptied after each run, so a run
// depends on its input alone (and leaves no memory behind).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decompose/decompose.h"
#include "fact/fact.h"
#include "fusion/context_cache.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace {

constexpr unsigned char SENTINEL = 0xA5;
constexpr std::size_t HEADER_LEN = 24;
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

void append_text(std::string& out, std::string_view s) {
  lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

struct Fixed {
  std::uint64_t handle = 0;
  lx::FactCompressor compressor;
};

const Fixed& fixed() {
  static const Fixed f = [] {
    std::string b;
    lx::append_be32(b, 4);
    b.push_back(1);
    lx::append_be32(b, 1);
    append_text(b, "celsius");
    append_text(b, "C");
    lx::append_be32(b, 2);
    for (const char* s : {"online", "1", "ok", "K"}) append_text(b, s);
    const auto* p = reinterpret_cast<const std::uint8_t*>(b.data());
    Fixed x;
    x.handle = lx_compressor_create_v1(p, b.size());
    auto c = lx::read_compressor_blob(p, b.size());
    check(x.handle != 0 && c.has_value());
    x.compressor = std::move(*c);
    return x;
  }();
  return f;
}

constexpr std::uint64_t CTX[3] = {0x6261746368000001, 0x6261746368000002, 0x6261746368000003};

// Empties the context; true when it was empty already.
bool empty_context(std::uint64_t id) {
  const auto ctx = lx::context_get(id);
  return ctx->clear();
}

void store_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::int32_t call(std::vector<std::uint8_t>& req, std::uint64_t ctx, std::uint8_t* out,
                  std::size_t cap) {
  if (req.size() >= 16) store_be64(req.data() + 8, ctx);
  // Exactly the request's bytes on the heap, so reads past the end are reported.
  std::unique_ptr<std::uint8_t[]> in(new std::uint8_t[req.empty() ? 1 : req.size()]);
  if (!req.empty()) std::memcpy(in.get(), req.data(), req.size());
  return lx_pipeline_batch_v1(req.empty() ? nullptr : in.get(), req.size(), out, cap);
}

void check_packet(std::string_view pkt, std::uint32_t aid, const std::string& compact) {
  std::uint64_t m[9];
  const auto* p = reinterpret_cast<const std::uint8_t*>(pkt.data());
  check(lx_parse_header_min(p, pkt.size(), m, 9) == 1);
  check(m[0] == CMD_FULL || m[0] == CMD_HEARTBEAT || m[0] == CMD_DIFF);
  check(m[3] == 1 && m[5] == aid && m[6] >= 24 && m[8] == 1);
  check(pkt.size() >= 16);
  const std::string_view body = pkt.substr(13, pkt.size() - 16);
  check(static_cast<std::uint8_t>(pkt[pkt.size() - 3]) == lx_crc8(p + 13, body.size(), 0x07, 0));

  // The timestamp bytes are those of the compact text's token.
  std::string sig;
  const auto d = lx::decompose_input(compact, sig);
  check(d.has_value());
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  check(lx::decode_timestamp_token(d->timestamp_token, ts));
  check(std::memcmp(ts, p + 7, sizeof ts) == 0);

  if (m[0] == CMD_FULL) check(body == std::to_string(aid) + ";" + compact);
  if (m[0] == CMD_HEARTBEAT) check(body.empty());
  if (m[0] == CMD_DIFF) check(!body.empty());
}

// Walks the request's items beside the reply's entries.
void check_reply(const std::vector<std::uint8_t>& req, std::string_view reply) {
  const Fixed& f = fixed();
  check(reply.size() >= 4);
  const std::uint32_t count = lx::load_be32(req.data() + 16);
  const std::uint32_t root_len = lx::load_be32(req.data() + 20);
  check(lx::load_be32(reinterpret_cast<const std::uint8_t*>(reply.data())) == count);

  lx::ByteReader items(req.data() + HEADER_LEN + root_len, req.size() - HEADER_LEN - root_len);
  lx::ByteReader entries(reinterpret_cast<const std::uint8_t*>(reply.data()) + 4, reply.size() - 4);
  std::string compact;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t aid = items.u32();
    items.u8();
    const std::string_view fact = items.lv32();
    const std::string_view entry = entries.lv32();
    check(entries.ok());
    if (!items.ok()) {
      check(entry.empty());
      break;
    }
    const bool written = lx::compress_fact(
        f.compressor, reinterpret_cast<const std::uint8_t*>(fact.data()), fact.size(), compact);
    if (!written) {
      check(entry.empty());
      continue;
    }
    if (!entry.empty()) check_packet(entry, aid, compact);
  }
  check(entries.done());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> req(data, data + size);
  bool valid_handle = false;
  if (size >= 8 && data[0] != 0xFF) {
    store_be64(req.data(), fixed().handle);
    valid_handle = true;
  }
  bool fits = false;
  if (size >= HEADER_LEN) {
    const std::uint32_t root_len = lx::load_be32(req.data() + 20);
    if (root_len > 0 && size > HEADER_LEN) req[HEADER_LEN] = 0xFF;
    fits = root_len <= size - HEADER_LEN;
  }

  const std::int32_t sized = call(req, CTX[0], nullptr, 0);
  if (!fits || !valid_handle) {
    check(sized == 0);
    std::uint8_t out[16];
    std::memset(out, SENTINEL, sizeof out);
    check(call(req, CTX[1], out, sizeof out) == 0);
    for (const std::uint8_t b : out) check(b == SENTINEL);
    for (const std::uint64_t id : CTX) check(empty_context(id));
    return 0;
  }
  check(sized <= -4);
  const auto n = static_cast<std::size_t>(-static_cast<std::int64_t>(sized));

  std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n]);
  check(call(req, CTX[1], exact.get(), n) == static_cast<std::int32_t>(n));
  std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[n - 1]);
  std::memset(small.get(), SENTINEL, n - 1);
  check(call(req, CTX[2], small.get(), n - 1) == sized);
  for (std::size_t i = 0; i + 1 < n; ++i) check(small[i] == SENTINEL);

  check_reply(req, std::string_view(reinterpret_cast<const char*>(exact.get()), n));
  for (const std::uint64_t id : CTX) empty_context(id);
  return 0;
}
