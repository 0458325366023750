// Sends readings through the public exports and checks that each one either
// comes back exactly or was refused at the sender:
//
// - JsonLink: run on a sending context, decompress on a receiving one. The
//   reply to every packet must equal, packet meta aside, the reply that the
//   same reading gives as a full packet.
// - HandleLink: apply on one fusion-state handle, receive apply on another,
//   as a host that frames packets itself does: a full frame seeds the
//   receiver with the template (under an id of the host's own per source
//   and template), later frames are applied to it and must rebuild the
//   reading exactly.
//
// Each check returns an empty text, or what went wrong.
#ifndef LX_TESTS_SUPPORT_IDENTITY_CHECK_H
#define LX_TESTS_SUPPORT_IDENTITY_CHECK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/reading_series.h"
#include "tests/support/seal_packet.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace lx_test {

inline const std::string DECOMPOSE_FAILED = R"({"error":"auto_decompose_failed"})";

inline std::string json_string(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (b < 0x20) {
      out += "\\u00";
      out += HEX[b >> 4];
      out += HEX[b & 15];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

using Export = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

// The reply of a byte-reply call, sized so that it always fits; "" for 0.
inline std::string call_export(Export fn, std::string_view req, std::size_t cap) {
  std::string out(cap, '\0');
  const std::int32_t n = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                            reinterpret_cast<std::uint8_t*>(out.data()), cap);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The decompress reply without its "__packet_meta__" member.
inline std::string without_meta(std::string reply) {
  const std::string key = "\"__packet_meta__\":{";
  const std::size_t at = reply.find(key);
  if (at == std::string::npos) return reply;
  std::size_t end = reply.find('}', at) + 1;
  std::size_t begin = at;
  if (reply[end] == ',') {
    ++end;
  } else if (reply[begin - 1] == ',') {
    --begin;
  }
  reply.erase(begin, end - begin);
  return reply;
}

class JsonLink {
 public:
  // Roots may be empty (none) or name the same directory.
  JsonLink(std::uint64_t first_ctx, std::string sender_root, std::string receiver_root)
      : next_ctx_(first_ctx),
        sender_root_(std::move(sender_root)),
        receiver_root_(std::move(receiver_root)) {
    sender_ = next_ctx_++;
    receiver_ = next_ctx_++;
    reference_ = next_ctx_++;
  }

  // The contexts used so far, from the first one on.
  std::uint64_t contexts_end() const { return next_ctx_; }

  // A process that starts again keeps only what its registry files hold.
  void restart_sender() { sender_ = next_ctx_++; }
  void restart_receiver() { receiver_ = next_ctx_++; }

  // Members added to every run request, such as loss options.
  void set_run_members(std::string members) { run_members_ = std::move(members); }

  // The sender's reply to the reading: a packet, or an error text.
  std::string send(const Reading& r, bool force_full = false) {
    std::string req = "{\"ctx_id\":" + std::to_string(sender_) +
                      ",\"raw_input\":" + json_string(r.text) + root_member(sender_root_) +
                      run_members_;
    if (force_full) req += ",\"strategy\":\"full\"";
    req += "}";
    return call_export(lx_fusion_run_json_v1, req, r.text.size() + 64);
  }

  // Delivers the packet of the reading to the receiver.
  std::string receive(const Reading& r, std::string_view packet) {
    // Any reply fits: a JSON text escapes a byte in at most six.
    const std::size_t cap = 6 * r.text.size() + 4096;
    const std::string got = without_meta(decompress(receiver_, packet, receiver_root_, cap));
    // The same reading as a full packet, on a receiver that learns nothing
    // it keeps.
    std::string full(1, '\x3f');
    full += '\x01';
    lx::append_be32(full, r.aid);
    full += packet.substr(6, 7);  // template id and timestamp
    full += r.text;
    const std::string want =
        without_meta(decompress(reference_, seal_packet(full, 13), "", cap));
    if (got != want) return "received " + got + "\n  expected " + want;
    return "";
  }

  std::string check(const Reading& r, bool force_full = false) {
    const std::string packet = send(r, force_full);
    if (!r.rebuildable) {
      return packet == DECOMPOSE_FAILED ? "" : "a reading no receiver can rebuild was not refused";
    }
    if (packet.empty() || packet.front() == '{') return "the sender refused the reading: " + packet;
    return receive(r, packet);
  }

 private:
  static std::string root_member(const std::string& root) {
    return root.empty() ? "" : ",\"registry_root\":" + json_string(root);
  }

  static std::string decompress(std::uint64_t ctx, std::string_view packet,
                                const std::string& root, std::size_t cap) {
    std::string b64;
    lx::b64_encode(packet, b64);
    const std::string req = "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64 +
                            "\"" + root_member(root) + "}";
    return call_export(lx_fusion_decompress_json_v1, req, cap);
  }

  std::uint64_t next_ctx_;
  std::string sender_root_, receiver_root_;
  std::string run_members_;
  std::uint64_t sender_, receiver_, reference_;
};

class HandleLink {
 public:
  HandleLink() : sender_(lx_fusion_state_create_v1()), receiver_(lx_fusion_state_create_v1()) {}
  ~HandleLink() {
    lx_fusion_state_free_v1(sender_);
    lx_fusion_state_free_v1(receiver_);
  }
  HandleLink(const HandleLink&) = delete;
  HandleLink& operator=(const HandleLink&) = delete;

  std::string check(const Reading& r, bool force_full = false) {
    const Decomposed d = decompose(r.text);
    if (!d.ok) return "the reading does not decompose";
    std::string rec;
    lx::append_be32(rec, r.aid);
    rec += force_full ? '\x01' : '\x00';
    append_lv(rec, d.sig);
    lx::append_be32(rec, static_cast<std::uint32_t>(d.values.size()));
    for (const std::string& v : d.values) append_lv(rec, v);
    const std::string frame = call(lx_fusion_state_apply_v1, sender_, rec, rec.size() + 64);
    if (!r.rebuildable) return frame.empty() ? "" : "a reading no receiver can rebuild was not refused";
    if (frame.size() < 10) return "the sender refused the reading";

    const auto cmd = static_cast<std::uint8_t>(frame[0]);
    const std::uint32_t tid = lx::load_be32(reinterpret_cast<const std::uint8_t*>(frame.data()) + 1);
    const auto key = std::make_pair(r.aid, tid);
    if (cmd == 0x3f) {
      if (!ids_.count(key)) ids_[key] = static_cast<std::uint32_t>(ids_.size());
      std::string seed;
      lx::append_be32(seed, ids_[key]);
      lx::append_be32(seed, 1);
      lx::append_be32(seed, tid);
      append_lv(seed, d.sig);
      lx::append_be32(seed, static_cast<std::uint32_t>(d.values.size()));
      for (const std::string& v : d.values) append_lv(seed, v);
      if (lx_fusion_state_seed_v1(receiver_, reinterpret_cast<const std::uint8_t*>(seed.data()),
                                  seed.size()) != 1) {
        return "the receiver refused the seed";
      }
      return "";
    }
    if (!ids_.count(key)) return "a frame for a template never sent whole";
    std::string in;
    lx::append_be32(in, ids_[key]);
    in += static_cast<char>(cmd);
    lx::append_be32(in, tid);
    append_lv(in, r.token);
    append_lv(in, std::string_view(frame).substr(10));
    const std::string text =
        call(lx_fusion_state_receive_apply_v1, receiver_, in, r.canonical.size() + 64);
    if (text != r.canonical) return "received " + text + "\n  expected " + r.canonical;
    return "";
  }

 private:
  struct Decomposed {
    bool ok = false;
    std::string sig;
    std::vector<std::string> values;
  };

  static void append_lv(std::string& out, std::string_view s) {
    lx::append_be32(out, static_cast<std::uint32_t>(s.size()));
    out += s;
  }

  static std::string call(std::int32_t (*fn)(std::uint64_t, const std::uint8_t*, std::size_t,
                                             std::uint8_t*, std::size_t),
                          std::uint64_t h, std::string_view in, std::size_t cap) {
    std::string out(cap, '\0');
    const std::int32_t n = fn(h, reinterpret_cast<const std::uint8_t*>(in.data()), in.size(),
                              reinterpret_cast<std::uint8_t*>(out.data()), cap);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }

  static Decomposed decompose(std::string_view text) {
    Decomposed d;
    const std::string rec = call_export(lx_auto_decompose_input, text, 2 * text.size() + 64);
    if (rec.size() < 12) return d;
    const auto* p = reinterpret_cast<const std::uint8_t*>(rec.data());
    lx::ByteReader r(p, rec.size());
    const std::uint32_t ts_len = r.u32(), sig_len = r.u32(), count = r.u32();
    r.bytes(ts_len);
    d.sig = std::string(r.bytes(sig_len));
    for (std::uint32_t i = 0; i < count && r.ok(); ++i) d.values.emplace_back(r.lv32());
    d.ok = r.done();
    return d;
  }

  std::uint64_t sender_, receiver_;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> ids_;
};

}  // namespace lx_test

#endif
