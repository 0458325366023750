// The JSON entry points' request records and the helpers they share.
#ifndef LX_JSON_API_JSON_API_H
#define LX_JSON_API_JSON_API_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace lx {

// Views borrow the request reader's document (valid until its next parse).
struct FusionRunReq {
  std::uint64_t ctx_id = 0;
  std::string_view raw_input;
  std::string_view strategy;
  std::optional<std::uint32_t> src_aid;
  std::string_view registry_root;  // empty: none
  // Loss tolerance, in the object form only (see EncodeOptions).
  std::uint32_t repeat = 1;
  std::uint64_t refresh = 0;
};

// An object with any member order, or an array of 2 to 5 member values
// (ctx_id to registry_root).
bool read_run_request(std::string_view text, FusionRunReq& req);

// "full" or "full_packet", ASCII letters in any case.
bool wants_full(std::string_view strategy);

// The source id of a reading's "aid;" prefix: the text before the first
// ';', trimmed of Unicode white space, as an optional '+' and decimal
// digits up to 4294967295. 0 when absent or anything else.
std::uint32_t aid_from_prefix(std::string_view raw_input);

struct FusionDecompressReq {
  std::uint64_t ctx_id = 0;
  std::string_view packet_b64;
  std::string_view registry_root;  // empty: none
};

// An object with any member order, or an array of 2 or 3 member values.
bool read_decompress_request(std::string_view text, FusionDecompressReq& req);

std::int32_t fusion_run(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                        std::size_t out_cap);
std::int32_t fusion_decompress(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                               std::size_t out_cap);

}  // namespace lx

#endif
