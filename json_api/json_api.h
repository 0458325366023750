// The JSON entry points' request records and the helpers they share.
#ifndef LX_JSON_API_JSON_API_H
#define LX_JSON_API_JSON_API_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "decompose/decompose.h"
#include "registry/registry.h"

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
  // Present: saves are checked; true: also durable (registry::SaveMode).
  std::optional<bool> registry_sync;
};

// Makes a request record anew where it is, before a reader fills it in: a
// cleared copy assigned over it would be read back at once from the
// narrower stores that cleared it, a stalled load.
template <class Request>
void renew_request(Request& req) {
  static_assert(std::is_trivially_destructible_v<Request>);
  std::construct_at(&req);
}

// An object with any member order, or an array of 2 to 5 member values
// (ctx_id to registry_root); repeat, refresh and registry_sync in the
// object form only.
bool read_run_request(std::string_view text, FusionRunReq& req);

// "full" or "full_packet", ASCII letters in any case.
bool wants_full(std::string_view strategy);

// The source id of a reading's "aid;" prefix: the text before the first
// ';', trimmed of Unicode white space, as an optional '+' and decimal
// digits up to 4294967295. 0 when absent or anything else.
std::uint32_t aid_from_prefix(std::string_view raw_input);
// The same for a reading split_reading gave `parts` of, without looking
// for the ';' again.
std::uint32_t aid_from_prefix(std::string_view raw_input, const ReadingParts& parts);

struct FusionDecompressReq {
  std::uint64_t ctx_id = 0;
  std::string_view packet_b64;
  std::string_view registry_root;  // empty: none
  std::optional<bool> registry_sync;  // as in FusionRunReq
  // Present: a packet whose reading is longer is applied but refused.
  std::optional<std::uint64_t> max_reading_len;
};

// An object with any member order, or an array of 2 or 3 member values;
// registry_sync and max_reading_len in the object form only.
bool read_decompress_request(std::string_view text, FusionDecompressReq& req);

// The reply to a checked save that failed:
// {"error":"registry_save_failed","reason":"..."}, the reason cut to
// printable ASCII of at most MAX_SAVE_REASON bytes so that the reply stays
// within the bound the header gives for error replies.
inline constexpr std::size_t MAX_SAVE_REASON = 56;
SaveMode save_mode(std::optional<bool> registry_sync);
std::int32_t save_failed_reply(std::string_view reason, std::uint8_t* out, std::size_t out_cap);

// Test seam: when set, the run call calls it between its two holds of the
// context's lock (after the repeated-reading check, before the encoder),
// with the request's context id.
extern void (*run_between_holds)(std::uint64_t ctx_id);

std::int32_t fusion_run(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                        std::size_t out_cap);
std::int32_t fusion_decompress(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                               std::size_t out_cap);

}  // namespace lx

#endif
