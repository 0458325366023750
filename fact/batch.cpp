// The batch call: many fact records through compression and fusion under
// one hold of each source they name, one packet (or an empty entry) per fact.
#include <algorithm>
#include <cassert>
#include <exception>
#include <mutex>
#include <vector>

#include "abi/abi.h"
#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "abi/text.h"
#include "decompose/decompose.h"
#include "fact/fact.h"
#include "fusion/context_cache.h"
#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"
#include "registry/registry.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace lx {
namespace {

constexpr std::size_t BATCH_HEADER_LEN = 24;  // handle, ctx_id, item count, root length
constexpr std::size_t MIN_ITEM_LEN = 9;       // aid, force_full, fact length
constexpr std::size_t RESERVE_PER_ITEM = 24;

std::uint64_t load_be64(const std::uint8_t* p) {
  return (std::uint64_t{load_be32(p)} << 32) | load_be32(p + 4);
}

// The sources a batch's facts name, each with its state, in ascending order
// of source id. The batch holds all their locks for the whole call, taken
// in that order, so that calls holding several never wait for each other
// in a circle.
class BatchSources {
 public:
  BatchSources(std::uint64_t ctx_id, ByteReader items, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t aid = items.u32();
      items.u8();
      items.lv32();
      if (!items.ok()) break;
      aids_.push_back(aid);
    }
    std::sort(aids_.begin(), aids_.end());
    aids_.erase(std::unique(aids_.begin(), aids_.end()), aids_.end());
    calls_.reserve(aids_.size());
    locks_.reserve(aids_.size());
    for (const std::uint32_t aid : aids_) calls_.emplace_back(ctx_id, aid);
    for (const SourceCall& call : calls_) locks_.emplace_back(call.source()->mu);
  }

  // Each source's templates send their next packets full: the batch's
  // reply, with their packets, did not reach the host.
  void distrust_all() {
    for (std::size_t i = 0; i < aids_.size(); ++i) {
      if (SourceState* s = calls_[i].source()->state.find_source(aids_[i])) s->distrust_history();
    }
  }

  BatchSources(const BatchSources&) = delete;
  BatchSources& operator=(const BatchSources&) = delete;
  // A batch left by an exception forgets its sources, as ForgetOnUnwind
  // does, before their locks are released.
  ~BatchSources() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    for (std::size_t i = 0; i < locks_.size(); ++i) {
      calls_[i].source()->state.forget_source(aids_[i]);
    }
  }

  FusionState& state_of(std::uint32_t aid) {
    const auto at = std::lower_bound(aids_.begin(), aids_.end(), aid);
    assert(at != aids_.end() && *at == aid);
    return calls_[static_cast<std::size_t>(at - aids_.begin())].source()->state;
  }

 private:
  std::vector<std::uint32_t> aids_;
  std::vector<SourceCall> calls_;
  std::vector<std::unique_lock<StateMutex>> locks_;
  const int exceptions_ = std::uncaught_exceptions();
};

struct Batch {
  const FactCompressor& compressor;
  BatchSources& sources;
  std::string_view root;
  std::string compact;
  std::string body;
};

// Appends the packet for one fact; false (nothing appended) for an empty
// entry.
bool run_item(Batch& b, std::uint32_t aid, bool force_full, const std::uint8_t* fact,
              std::size_t fact_len, std::string& out) {
  if (!compress_fact(b.compressor, fact, fact_len, b.compact) || !valid_utf8(b.compact)) {
    return false;
  }
  // The reading has the shape a run request's "aid;" reading has, and is
  // split as the receiver splits the full packet's body: the whole compact
  // text is the template, whatever it holds.
  b.body.clear();
  append_decimal(b.body, aid);
  b.body.push_back(';');
  b.body.append(b.compact);
  const auto parts = split_reading(b.body);
  if (!parts || !rebuilds_exactly(b.body, *parts)) return false;
  // A token that cannot go into a packet fails before any state changes.
  std::uint8_t ts[TIMESTAMP_LEN];
  if (!decode_timestamp_token(parts->timestamp_token, ts)) return false;
  // Saves are checked and durable only under a root with SYNC_MARKER; a
  // failed one gives the fact an empty entry.
  std::string save_error;
  FusionFrame frame = encode_text(b.sources.state_of(aid), aid, {.force_full = force_full}, b.body,
                                  *parts, b.root, {}, save_error);
  if (!save_error.empty()) {
    recycle_frame(frame);
    return false;
  }
  const std::string_view body = (frame.flags() & FLAG_FULL) ? std::string_view(b.body)
                                                            : frame.payload();
  const bool appended = append_packet(out, frame.cmd(), aid, frame.tid(), ts, body);
  recycle_frame(frame);
  return appended;
}

}  // namespace

std::int32_t pipeline_batch(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                            std::size_t out_cap) {
  if (in == nullptr || in_len < BATCH_HEADER_LEN || in_len >= MAX_REQUEST_LEN) return 0;
  const ThreadBufferTrim trim;
  const std::uint64_t handle = load_be64(in);
  const std::uint64_t ctx_id = load_be64(in + 8);
  const std::uint32_t count = load_be32(in + 16);
  const std::uint32_t root_len = load_be32(in + 20);
  if (root_len > in_len - BATCH_HEADER_LEN) return 0;
  std::string_view root(reinterpret_cast<const char*>(in + BATCH_HEADER_LEN), root_len);
  if (!valid_utf8(root)) root = {};

  const auto compressor = compressor_table().get(handle);
  if (!compressor) return 0;

  ByteReader r(in + BATCH_HEADER_LEN + root_len, in_len - BATCH_HEADER_LEN - root_len);
  const std::size_t backed = r.remaining() / MIN_ITEM_LEN;
  std::string reply;
  reply.reserve(4 + RESERVE_PER_ITEM * (count < backed ? count : backed));
  append_be32(reply, count);
  {
    BatchSources sources(ctx_id, r, count);
    Batch b{*compressor, sources, root, {}, {}};
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t aid = r.u32();
      const bool force_full = r.u8() != 0;
      const std::string_view fact = r.lv32();
      if (!r.ok()) {
        append_be32(reply, 0);
        break;
      }
      const std::size_t len_at = reply.size();
      append_be32(reply, 0);
      if (run_item(b, aid, force_full, reinterpret_cast<const std::uint8_t*>(fact.data()),
                   fact.size(), reply)) {
        store_be32(reply.data() + len_at, static_cast<std::uint32_t>(reply.size() - len_at - 4));
      }
    }
    std::int32_t result;
    if (!reply_fits(reply.size(), out, out_cap, result)) sources.distrust_all();
  }
  return write_reply(reply, out, out_cap);
}

}  // namespace lx

LX_EXPORT std::int32_t lx_pipeline_batch_v1(const std::uint8_t* in, std::size_t in_len,
                                            std::uint8_t* out, std::size_t out_cap) noexcept {
  return lx::contain([&] { return lx::pipeline_batch(in, in_len, out, out_cap); },
                     []() noexcept { return std::int32_t{0}; });
}
