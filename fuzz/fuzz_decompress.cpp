// Sends a series of packets built from the input to the JSON receiving call
// and checks every reply: it is one compact JSON object whose members are
// in ascending byte order at every level, an error reply is one of the
// fixed texts or the CRC failure object, and the packet meta object agrees
// with lx_parse_header_min on the same bytes.
//
// Input: segments of one control byte, one length byte and that many bytes
// (cut short at the end of the input). Control bit 0 appends a valid CRC-16
// trailer to the bytes, so that packets get past the checksum; bit 1 puts
// the bytes themselves, not their base64, into "packet_b64"; bit 2 adds
// "max_reading_len" with the control byte's top five bits as its value.
//
// The calls are stateful (full packets teach templates). Three contexts
// receive the same requests, with a null buffer, an exact one and one a
// byte short; equal states give equal replies, so all three must report
// the same length. The contexts are emptied after each run, so a run
// depends on its input alone (and leaves no memory behind). No request
// names a registry root.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "abi/lx_limits.h"
#include "abi/request_reader.h"
#include "fusion/context_cache.h"
#include "json_api/json_api.h"
#include "lumbravexion_tessel.h"
#include "tests/support/dom_request_model.h"
#include "wire/base64.h"

namespace {

constexpr unsigned char SENTINEL = 0xA5;
constexpr std::size_t MAX_SEGMENTS = 16;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

constexpr std::uint64_t CTX[3] = {0x6465636f6d000001, 0x6465636f6d000002, 0x6465636f6d000003};

void empty_context(std::uint64_t id) {
  const auto ctx = lx::context_get(id);
  ctx->clear();
}

std::string b64(std::string_view bytes) {
  std::string out;
  lx::b64_encode(bytes, out);
  return out;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Canonical padded standard base64; false for anything else.
bool b64_decode(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t chars = text.size() - pad;
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < chars; ++i) {
    const int v = value(text[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return acc == 0;  // unused trailing bits are zero
}

// A JSON string body for arbitrary bytes; invalid UTF-8 stays invalid, so
// the request is then rejected as a whole.
std::string json_escape(std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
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
  return out;
}

const std::string_view FIXED_ERRORS[] = {
    R"({"error":"invalid_json"})",       R"({"error":"invalid_packet_b64"})",
    R"({"error":"Packet too short"})",   R"({"error":"Incomplete Binary Header"})",
    R"({"error":"unknown_command"})",    R"({"error":"fusion_receive_apply_failed"})",
    R"({"error":"json_encode_failed"})",
};

// Members in strictly ascending byte order at every level.
void check_sorted(simdjson::dom::element e) {
  simdjson::dom::object obj;
  if (e.get(obj) != simdjson::SUCCESS) return;
  std::string_view prev;
  bool first = true;
  for (auto field : obj) {
    check(first || prev < field.key);
    prev = field.key;
    first = false;
    check_sorted(field.value);
  }
}

void check_meta(simdjson::dom::element meta, std::string_view packet) {
  std::uint64_t slots[9];
  check(lx_parse_header_min(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size(),
                            slots, 9) == 1);
  std::uint64_t v = 0;
  bool b = false;
  check(meta["cmd"].get(v) == simdjson::SUCCESS && v == slots[0]);
  check(meta["base_cmd"].get(v) == simdjson::SUCCESS && v == slots[1]);
  check(meta["secure"].get(b) == simdjson::SUCCESS && b == (slots[2] == 1));
  check(meta["source_aid"].get(v) == simdjson::SUCCESS && v == slots[5]);
  check(meta["tid"].get(v) == simdjson::SUCCESS && v == slots[6]);
  check(meta["timestamp_raw"].get(v) == simdjson::SUCCESS && v == slots[7]);
  check(meta["crc16_ok"].get(b) == simdjson::SUCCESS && b == (slots[8] == 1));
  simdjson::dom::object obj;
  check(meta.get(obj) == simdjson::SUCCESS && obj.size() == 7);
}

// No white space outside strings.
bool compact(std::string_view json) {
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

std::uint16_t crc16(std::string_view bytes) {
  return lx_crc16_ccitt(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), 0x1021,
                        0xFFFF);
}

// The fixed error the checks before the context would give, or "" when the
// packet passes them (the CRC failure object counts as passing here).
std::string_view early_error(std::string_view packet_text, bool raw_text, std::string& packet) {
  if (raw_text && !utf8(packet_text)) return FIXED_ERRORS[0];
  if (!raw_text) {
    packet.assign(packet_text);
  } else if (!b64_decode(packet_text, packet)) {
    return FIXED_ERRORS[1];
  }
  if (packet.size() < 5) return FIXED_ERRORS[2];
  if (packet.size() < 4 * static_cast<std::size_t>(static_cast<unsigned char>(packet[1])) + 12) {
    return FIXED_ERRORS[3];
  }
  return "";
}

const std::string_view READING_TOO_LARGE = R"({"error":"reading_too_large"})";

// `max_len`: the request's max_reading_len, when it has one.
void check_reply(std::string_view reply, std::string_view bytes, bool raw_text,
                 std::optional<std::size_t> max_len) {
  check(!reply.empty() && reply.front() == '{' && reply.back() == '}');
  std::string packet;
  const std::string_view early = early_error(bytes, raw_text, packet);
  if (!early.empty()) {
    check(reply == early);
    return;
  }
  const auto cmd = static_cast<unsigned char>(packet[0]);
  const std::uint16_t want = crc16(std::string_view(packet).substr(0, packet.size() - 2));
  const bool crc_ok = static_cast<unsigned char>(packet[packet.size() - 2]) == (want >> 8) &&
                      static_cast<unsigned char>(packet[packet.size() - 1]) == (want & 0xFF);
  const bool data_cmd =
      cmd == 63 || cmd == 64 || cmd == 127 || cmd == 128 || cmd == 170 || cmd == 171;
  if (crc_ok && !data_cmd) {
    check(reply == FIXED_ERRORS[4]);
    return;
  }
  if (reply == READING_TOO_LARGE) {
    // Only a packet that is applied has a reading to refuse.
    check(max_len && crc_ok && data_cmd);
    return;
  }
  if (reply == FIXED_ERRORS[5]) {
    // A full packet fails only when its body is not text.
    const std::size_t body_at = 4 * static_cast<std::size_t>(static_cast<unsigned char>(packet[1])) + 9;
    const bool text_body = utf8(std::string_view(packet).substr(body_at, packet.size() - 3 - body_at));
    check(crc_ok && ((cmd != 63 && cmd != 64) || !text_body));
    return;
  }
  check(compact(reply));
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  check(parser.parse(simdjson::padded_string(reply)).get(doc) == simdjson::SUCCESS);
  simdjson::dom::object obj;
  check(doc.get(obj) == simdjson::SUCCESS);
  check_sorted(doc);

  simdjson::dom::element meta;
  check(obj["__packet_meta__"].get(meta) == simdjson::SUCCESS);
  check_meta(meta, packet);
  bool meta_crc_ok = false;
  check(meta["crc16_ok"].get(meta_crc_ok) == simdjson::SUCCESS && meta_crc_ok == crc_ok);
  std::string_view error;
  if (!crc_ok) {
    check(obj.size() == 2);
    check(obj["error"].get(error) == simdjson::SUCCESS && error == "CRC16 mismatch");
  } else {
    check(obj["error"].error() == simdjson::NO_SUCH_FIELD);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  for (std::size_t seg = 0; seg < MAX_SEGMENTS && at + 2 <= size; ++seg) {
    const std::uint8_t control = data[at];
    const std::size_t len = data[at + 1] < size - at - 2 ? data[at + 1] : size - at - 2;
    std::string bytes(reinterpret_cast<const char*>(data + at + 2), len);
    at += 2 + len;
    if (control & 1) {
      const std::uint16_t crc = lx_crc16_ccitt(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                               bytes.size(), 0x1021, 0xFFFF);
      bytes.push_back(static_cast<char>(crc >> 8));
      bytes.push_back(static_cast<char>(crc));
    }
    const bool raw_text = (control & 2) != 0;
    const std::string field = raw_text ? json_escape(bytes) : b64(bytes);
    std::optional<std::size_t> max_len;
    if (control & 4) max_len = control >> 3;
    const std::string max_member =
        max_len ? R"(,"max_reading_len":)" + std::to_string(*max_len) : std::string();

    std::unique_ptr<std::uint8_t[]> in[3];
    std::size_t in_len[3];
    for (int k = 0; k < 3; ++k) {
      const std::string req =
          R"({"ctx_id":)" + std::to_string(CTX[k]) + R"(,"packet_b64":")" + field + "\"" + max_member +
          "}";
      // Exactly the request's bytes on the heap, so reads past the end are reported.
      in[k].reset(new std::uint8_t[req.size()]);
      std::memcpy(in[k].get(), req.data(), req.size());
      in_len[k] = req.size();
    }
    {
      // The call's request reader takes what a whole-document reading
      // takes, read either way.
      const std::string_view req(reinterpret_cast<const char*>(in[0].get()), in_len[0]);
      for (const std::size_t limit : {std::size_t{0}, SIZE_MAX}) {
        lx::request_reader().set_document_limit(limit);
        lx::FusionDecompressReq got, model;
        const bool ok = lx::read_decompress_request(req, got);
        check(lx_model::read_decompress_request(req, model) == ok);
        check(!ok || lx_model::same(got, model));
      }
      lx::request_reader().set_document_limit(lx::MAX_DOCUMENT_REQUEST_LEN);
    }

    const std::int32_t sized = lx_fusion_decompress_json_v1(in[0].get(), in_len[0], nullptr, 0);
    check(sized < 0);
    const auto n = static_cast<std::size_t>(-static_cast<std::int64_t>(sized));
    constexpr std::size_t SLACK = 16;
    std::string out(n + SLACK, static_cast<char>(SENTINEL));
    check(lx_fusion_decompress_json_v1(in[1].get(), in_len[1],
                                       reinterpret_cast<std::uint8_t*>(out.data()),
                                       out.size()) == static_cast<std::int32_t>(n));
    for (std::size_t i = n; i < out.size(); ++i) {
      check(static_cast<unsigned char>(out[i]) == SENTINEL);
    }
    std::unique_ptr<std::uint8_t[]> small(new std::uint8_t[n - 1 ? n - 1 : 1]);
    std::memset(small.get(), SENTINEL, n - 1);
    check(lx_fusion_decompress_json_v1(in[2].get(), in_len[2], small.get(), n - 1) == sized);
    for (std::size_t i = 0; i + 1 < n; ++i) check(small[i] == SENTINEL);

    out.resize(n);
    check_reply(out, bytes, raw_text, max_len);
  }
  for (const std::uint64_t id : CTX) empty_context(id);
  return 0;
}
