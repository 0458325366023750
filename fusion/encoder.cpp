// Chooses between a full frame, a difference and a heartbeat for one
// reading, and brings the sender's state up to date.
#include <algorithm>

#include "abi/lx_limits.h"
#include "abi/small_list.h"
#include "fusion/fusion.h"
#include "wire/bytes.h"
#include "wire/wire.h"

namespace lx {
namespace {

std::string& spare_frame_bytes() {
  thread_local std::string spare;
  return spare;
}

// Bytes a string holds without any storage of its own: header-only frames.
const std::size_t INLINE_FRAME_CAPACITY = std::string().capacity();

// The frame is sized once for its payload, in the thread's spare storage
// when it does not fit inline and a frame was recycled.
std::string frame_header(std::uint8_t cmd, std::uint32_t tid, std::uint8_t flags,
                         std::size_t payload_len) {
  std::string bytes;
  if (FRAME_HEADER_LEN + payload_len > INLINE_FRAME_CAPACITY) {
    bytes.swap(spare_frame_bytes());
    bytes.clear();
  }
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
// recently sent template is taken back: that template is forgotten, and the
// full frame sent under its id replaces it at every receiver.
std::uint32_t new_tid(SourceState& source, std::string_view sig, bool packet_ids) {
  if (!packet_ids || source.next_tid() <= MAX_PACKET_TID) return source.assign_tid(sig);
  const auto last_use = [&](std::uint32_t tid) {
    const SourceState::SendHistory* h = source.find_send_history(tid);
    return h ? h->used : 0;
  };
  std::optional<std::uint32_t> oldest;
  std::uint64_t oldest_use = 0;
  for (const auto& [tid, held] : source.tid_to_sig()) {
    if (tid > MAX_PACKET_TID) continue;
    const std::uint64_t use = last_use(tid);
    if (!oldest || use < oldest_use || (use == oldest_use && tid < *oldest)) {
      oldest = tid;
      oldest_use = use;
    }
  }
  const std::uint32_t tid = oldest.value_or(FIRST_TID);
  source.forget(tid);
  source.bind(sig, tid);
  return tid;
}

// Whether packet `i` of a template must be full whatever changed: one of
// its first R packets, or a refresh.
// Values are mostly a few bytes long: compared without a library call,
// which would cost more than the comparison.
bool same_value(std::string_view a, std::string_view b) {
  constexpr std::size_t SHORT = 16;
  if (a.size() != b.size()) return false;
  if (a.size() > SHORT) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

bool whole_by_count(std::uint64_t i, const EncodeOptions& opts) {
  return (opts.repeat > 1 && i <= opts.repeat) || (opts.refresh != 0 && i % opts.refresh == 0);
}

// The first packet of the last R, packet `i` included.
std::uint64_t window_start(std::uint64_t i, std::uint32_t repeat) {
  return i > repeat ? i - repeat + 1 : 1;
}

// `known`: the signature's template when the caller has it already, and
// with it `changed`: the only position whose value may differ from the
// stored one (values.size() for none).
FusionFrame encode(SourceState& source, const EncodeOptions& opts, std::string_view sig,
                   std::span<const std::string_view> values,
                   std::optional<std::uint32_t> known = std::nullopt,
                   std::optional<std::size_t> changed_only = std::nullopt) {
  std::uint8_t new_flag = 0;
  if (!known) known = source.tid_of(sig);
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
  static const ValueList NONE;
  const ValueList* found = source.values_of(tid);
  const ValueList& stored = found ? *found : NONE;
  const std::size_t n = values.size();
  // Values the sender does not hold (lost from its registry file) may be
  // missing at the receiver too: the template starts again, as a new one.
  bool restart = new_flag || found == nullptr || stored.size() != n;
  SourceState::SendHistory& h = source.send_history(tid, n, restart);
  const std::uint64_t i = h.packets + 1;
  h.packets = i;
  h.used = source.tick();

  // A template without a values entry gets one (empty for no values).
  const auto full = [&](bool replace) {
    if (replace || found == nullptr) source.set_values(tid, values);
    const std::uint8_t changed = replace ? FLAG_VALUES_CHANGED : 0;
    return FusionFrame{frame_header(CMD_FULL, tid, FLAG_FULL | changed | new_flag, 0)};
  };
  if (restart) {
    const bool same = stored.size() == n && std::equal(stored.begin(), stored.end(),
                                                       values.begin());
    return full(!same);
  }

  // Carried: the values that change now, and with repetition those that
  // changed in the template's last R - 1 packets.
  const std::uint64_t window = window_start(i, opts.repeat);
  const bool recent = h.last_change >= window;
  SmallList<std::uint32_t, 16> carried;
  std::size_t entries_len = 0;
  bool changed = false, too_long = false;
  for (std::size_t k = 0; k < n; ++k) {
    if ((!changed_only || k == *changed_only) && !same_value(stored[k], values[k])) {
      changed = true;
      h.changed_at[k] = i;
    } else if (!recent || h.changed_at[k] < window) {
      continue;
    }
    carried.push_back(static_cast<std::uint32_t>(k));
    entries_len += 1 + values[k].size();
    too_long = too_long || values[k].size() > MAX_DIFF_VALUE_LEN;
  }
  if (changed) h.last_change = i;

  // A difference addresses only the first 128 positions and carries values
  // of at most 255 bytes; other changes travel in a full frame.
  if (opts.force_full || whole_by_count(i, opts) ||
      (!carried.empty() && (n > MAX_DIFF_POSITIONS || too_long))) {
    return full(changed);
  }
  if (carried.empty()) return FusionFrame{frame_header(CMD_HEARTBEAT, tid, 0, 0)};

  const std::size_t mask_len = (n + 7) / 8;
  std::string bytes = frame_header(CMD_DIFF, tid, changed ? FLAG_VALUES_CHANGED : 0,
                                   mask_len + entries_len);
  bytes.append(mask_len, '\0');
  for (const std::uint32_t k : carried) {
    bytes[FRAME_HEADER_LEN + mask_len - 1 - k / 8] |= static_cast<char>(1u << (k % 8));
    bytes.push_back(static_cast<char>(values[k].size()));
    bytes.append(values[k]);
    if (!same_value(stored[k], values[k])) source.set_value(tid, k, values[k]);
  }
  return FusionFrame{std::move(bytes)};
}

}  // namespace

FusionFrame encode_reading(FusionState& state, std::uint32_t aid, const EncodeOptions& opts,
                           std::string_view sig, std::span<const std::string_view> values,
                           const InputKey& input) {
  SourceState& source = state.source_of(aid);
  FusionFrame frame = encode(source, opts, sig, values);
  if (!input.head.empty() || !input.tail.empty()) source.remember_input(input, frame.tid(), values);
  return frame;
}

std::optional<FusionFrame> encode_changed_input(FusionState& state, std::uint32_t aid,
                                                const EncodeOptions& opts, const InputKey& input) {
  SourceState* source = state.find_source(aid);
  std::uint32_t tid;
  ValueViews values;
  std::size_t changed;
  if (source == nullptr || !source->changed_input_values(input, tid, values, changed) ||
      (opts.packet_ids && tid > MAX_PACKET_TID)) {
    return std::nullopt;
  }
  // The template holds the signature the input decomposes into; encode
  // never needs it for a template it knows.
  FusionFrame frame = encode(*source, opts, {}, values, tid, changed);
  source->remember_changed_input(input, values, changed);
  return frame;
}

void recycle_frame(FusionFrame& frame) {
  const std::size_t capacity = frame.bytes.capacity();
  if (capacity > INLINE_FRAME_CAPACITY && capacity <= KEPT_BUFFER_CAPACITY) {
    spare_frame_bytes().swap(frame.bytes);
  }
  frame.bytes.clear();
}

FusionFrame heartbeat_frame(std::uint32_t tid) {
  return FusionFrame{frame_header(CMD_HEARTBEAT, tid, 0, 0)};
}

bool repeated_input_heartbeat(FusionState& state, std::uint32_t aid, const InputKey& input,
                              const EncodeOptions& opts, std::uint32_t& tid) {
  SourceState* source = state.find_source(aid);
  std::uint32_t repeated;
  if (source == nullptr || opts.force_full || !source->repeated_input(input, repeated)) {
    return false;
  }
  // Packets since the last encoding were this same reading: nothing changed
  // after the template's last change.
  SourceState::SendHistory* h = source->repeated_input_history();
  if (h == nullptr) return false;
  const std::uint64_t i = h->packets + 1;
  if (whole_by_count(i, opts) || h->last_change >= window_start(i, opts.repeat)) return false;
  h->packets = i;
  h->used = source->tick();
  tid = repeated;
  return true;
}

}  // namespace lx
