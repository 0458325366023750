// Chooses between a full frame, a difference and a heartbeat for one
// reading, and brings the sender's state up to date.
#include <algorithm>

#include "decompose/small_list.h"
#include "fusion/fusion.h"
#include "wire/bytes.h"
#include "wire/wire.h"

namespace lx {
namespace {

// The frame is allocated once at its final size; header-only frames fit in
// the string's inline storage.
std::string frame_header(std::uint8_t cmd, std::uint32_t tid, std::uint8_t flags,
                         std::size_t payload_len) {
  std::string bytes;
  bytes.reserve(FRAME_HEADER_LEN + payload_len);
  bytes.resize(FRAME_HEADER_LEN);
  bytes[0] = static_cast<char>(cmd);
  store_be32(bytes.data() + 1, tid);
  bytes[5] = static_cast<char>(flags);
  store_be32(bytes.data() + 6, static_cast<std::uint32_t>(payload_len));
  return bytes;
}

// An id for a signature the source does not know. A packet carries only
// 8-bit ids, so once the source has handed those out, the id of its least
// recently used template is taken back: that template is forgotten, and the
// full frame sent under its id replaces it at every receiver.
std::uint32_t new_tid(SourceState& source, std::string_view sig, bool packet_ids) {
  if (!packet_ids || source.next_tid() <= MAX_PACKET_TID) return source.assign_tid(sig);
  std::optional<std::uint32_t> oldest;
  for (const auto& [tid, held] : source.tid_to_sig()) {
    if (tid <= MAX_PACKET_TID &&
        (!oldest || source.last_use(tid) < source.last_use(*oldest) ||
         (source.last_use(tid) == source.last_use(*oldest) && tid < *oldest))) {
      oldest = tid;
    }
  }
  const std::uint32_t tid = oldest.value_or(FIRST_TID);
  source.forget(tid);
  source.bind(sig, tid);
  return tid;
}

FusionFrame encode(SourceState& source, const EncodeOptions& opts, std::string_view sig,
                   std::span<const std::string_view> values) {
  std::uint8_t new_flag = 0;
  std::optional<std::uint32_t> known = source.tid_of(sig);
  // A template whose id cannot travel (kept from before ids were reused)
  // starts again under one that can.
  if (known && opts.packet_ids && *known > MAX_PACKET_TID) {
    source.forget(*known);
    known.reset();
  }
  std::uint32_t tid;
  if (known) {
    tid = *known;
  } else {
    tid = new_tid(source, sig, opts.packet_ids);
    new_flag = FLAG_NEW_TEMPLATE;
  }
  source.mark_used(tid);
  static const ValueList NONE;
  const ValueList* found = source.values_of(tid);
  const ValueList& stored = found ? *found : NONE;
  const std::size_t n = values.size();

  // A template without a values entry gets one (empty for no values).
  const auto full = [&](bool replace) {
    if (replace || found == nullptr) source.set_values(tid, values);
    const std::uint8_t changed = replace ? FLAG_VALUES_CHANGED : 0;
    return FusionFrame{frame_header(CMD_FULL, tid, FLAG_FULL | changed | new_flag, 0)};
  };

  // A receiver learns a template only from a full frame, so every new one
  // is sent whole, whether or not it has values.
  if (opts.force_full || new_flag) {
    const bool same = stored.size() == n && std::equal(stored.begin(), stored.end(),
                                                       values.begin());
    return full(!same);
  }
  // Values the sender does not hold (lost from its registry file) may be
  // missing at the receiver too.
  if (found == nullptr || stored.size() != n) return full(true);

  SmallList<std::uint32_t, 16> changed;
  std::size_t entries_len = 0;
  bool too_long = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (stored[k] == values[k]) continue;
    changed.push_back(static_cast<std::uint32_t>(k));
    entries_len += 1 + values[k].size();
    too_long = too_long || values[k].size() > MAX_DIFF_VALUE_LEN;
  }
  if (changed.empty()) return FusionFrame{frame_header(CMD_HEARTBEAT, tid, 0, 0)};
  // A difference addresses only the first 128 positions and carries values
  // of at most 255 bytes; other changes travel in a full frame.
  if (n > MAX_DIFF_POSITIONS || too_long) return full(true);

  const std::size_t mask_len = (n + 7) / 8;
  std::string bytes = frame_header(CMD_DIFF, tid, FLAG_VALUES_CHANGED, mask_len + entries_len);
  bytes.append(mask_len, '\0');
  for (const std::uint32_t k : changed) {
    bytes[FRAME_HEADER_LEN + mask_len - 1 - k / 8] |= static_cast<char>(1u << (k % 8));
    bytes.push_back(static_cast<char>(values[k].size()));
    bytes.append(values[k]);
    source.set_value(tid, k, values[k]);
  }
  return FusionFrame{std::move(bytes)};
}

}  // namespace

FusionFrame encode_reading(FusionState& state, std::uint32_t aid, const EncodeOptions& opts,
                           std::string_view sig, std::span<const std::string_view> values,
                           InputKey input) {
  SourceState& source = state.source_of(aid);
  FusionFrame frame = encode(source, opts, sig, values);
  if (!input.head.empty() || !input.tail.empty()) source.remember_input(input, frame.tid());
  return frame;
}

FusionFrame heartbeat_frame(std::uint32_t tid) {
  return FusionFrame{frame_header(CMD_HEARTBEAT, tid, 0, 0)};
}

std::optional<std::uint32_t> repeated_input_tid(FusionState& state, std::uint32_t aid,
                                                InputKey input) {
  const SourceState* source = state.find_source(aid);
  if (source == nullptr) return std::nullopt;
  return source->repeated_input(input);
}

}  // namespace lx
