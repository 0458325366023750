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

void replace_values(ValueList& stored, std::span<const std::string_view> values) {
  stored.resize(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) stored[k].assign(values[k]);
}

std::optional<FusionFrame> encode(SourceState& source, bool force_full, std::string_view sig,
                                  std::span<const std::string_view> values) {
  std::uint8_t new_flag = 0;
  std::uint32_t tid;
  if (const auto known = tid_of(source, sig)) {
    tid = *known;
  } else {
    tid = assign_tid(source, sig);
    new_flag = FLAG_NEW_TEMPLATE;
  }
  ValueList& stored = values_of(source, tid);
  const std::size_t n = values.size();

  const auto full = [&](bool replace) {
    if (replace) replace_values(stored, values);
    const std::uint8_t changed = replace ? FLAG_VALUES_CHANGED : 0;
    return FusionFrame{frame_header(CMD_FULL, tid, FLAG_FULL | changed | new_flag, 0)};
  };

  if (force_full) {
    const bool same = stored.size() == n && std::equal(stored.begin(), stored.end(),
                                                       values.begin());
    return full(!same);
  }
  if (n != stored.size()) return full(true);

  SmallList<std::uint32_t, 16> changed;
  std::size_t entries_len = 0;
  bool too_long = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (stored[k] == values[k]) continue;
    changed.push_back(static_cast<std::uint32_t>(k));
    entries_len += 1 + values[k].size();
    too_long = too_long || values[k].size() > MAX_DIFF_VALUE_LEN;
  }
  if (changed.empty()) return FusionFrame{frame_header(CMD_HEARTBEAT, tid, new_flag, 0)};
  // A difference can address only the first 128 positions, so larger
  // templates send their changes as full frames.
  if (n > MAX_DIFF_POSITIONS) return full(true);
  if (too_long) return std::nullopt;

  const std::size_t mask_len = (n + 7) / 8;
  std::string bytes = frame_header(CMD_DIFF, tid, FLAG_VALUES_CHANGED | new_flag,
                                   mask_len + entries_len);
  bytes.append(mask_len, '\0');
  for (const std::uint32_t k : changed) {
    bytes[FRAME_HEADER_LEN + mask_len - 1 - k / 8] |= static_cast<char>(1u << (k % 8));
    bytes.push_back(static_cast<char>(values[k].size()));
    bytes.append(values[k]);
    stored[k].assign(values[k]);
  }
  return FusionFrame{std::move(bytes)};
}

bool same_input(const SourceState& source, InputKey input) {
  const std::string_view last = source.last_input;
  return !last.empty() && last.size() == input.head.size() + input.tail.size() &&
         last.starts_with(input.head) && last.ends_with(input.tail);
}

}  // namespace

std::optional<FusionFrame> encode_reading(FusionState& state, std::uint32_t aid, bool force_full,
                                          std::string_view sig,
                                          std::span<const std::string_view> values,
                                          InputKey input) {
  SourceState& source = state.source_of(aid);
  auto frame = encode(source, force_full, sig, values);
  forget_repeats(source);
  if (frame) {
    source.last_input.append(input.head).append(input.tail);
    source.last_input_tid = frame->tid();
  }
  return frame;
}

FusionFrame heartbeat_frame(std::uint32_t tid) {
  return FusionFrame{frame_header(CMD_HEARTBEAT, tid, 0, 0)};
}

std::optional<std::uint32_t> repeated_input_tid(FusionState& state, std::uint32_t aid,
                                                InputKey input) {
  const SourceState* source = state.find_source(aid);
  if (source == nullptr || !same_input(*source, input)) return std::nullopt;
  return source->last_input_tid;
}

}  // namespace lx
