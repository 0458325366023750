// The receiving side: full packets teach templates, heartbeats and
// differences are applied to known templates and the reading rebuilt.
#include <cstring>
#include <utility>

#include "abi/small_list.h"
#include "decompose/decompose.h"
#include "fusion/fusion.h"
#include "wire/wire.h"

namespace lx {
namespace {

struct Entry {
  std::size_t position;
  std::string_view value;
};

// Reads a difference body against `count` stored values. Templates of more
// than 128 values carry a full 16-byte mask for positions 0 to 127.
bool read_difference(std::string_view payload, std::size_t count, SmallList<Entry, 16>& entries) {
  const std::size_t mask_len = count > MAX_DIFF_POSITIONS ? MAX_MASK_LEN : (count + 7) / 8;
  const std::size_t positions = count > MAX_DIFF_POSITIONS ? MAX_DIFF_POSITIONS : count;
  if (payload.size() < mask_len) return false;
  const auto* mask = reinterpret_cast<const std::uint8_t*>(payload.data());
  std::size_t cursor = mask_len;
  for (std::size_t k = 0; k < positions; ++k) {
    if ((mask[mask_len - 1 - k / 8] & (1u << (k % 8))) == 0) continue;
    if (cursor >= payload.size()) return false;
    const std::size_t len = static_cast<std::uint8_t>(payload[cursor]);
    if (cursor + 1 + len > payload.size()) return false;
    entries.push_back({k, payload.substr(cursor + 1, len)});
    cursor += 1 + len;
  }
  return true;
}

}  // namespace

void apply_full(FusionState& state, std::uint32_t aid, std::uint32_t tid, std::string_view sig,
                std::span<const std::string_view> values) {
  install_template(state.source_of(aid), sig, tid, values);
}


bool apply_update(FusionState& state, std::uint32_t aid, std::uint8_t cmd, std::uint32_t tid,
                  std::string_view timestamp_text, std::string_view payload, std::string& out) {
  SourceState* source = state.find_source(aid);
  if (source == nullptr) return false;
  if (cmd == CMD_HEARTBEAT) {
    if (const SourceState::Rebuilt* last = source->rebuilt(tid)) {
      out.assign(last->text, 0, last->ts_at);
      out.append(timestamp_text);
      out.append(last->text, last->ts_at + last->ts_len);
      return true;
    }
  }
  const std::string* sig = source->sig_of(tid);
  if (sig == nullptr) return false;
  const ValueList* stored = source->values_of(tid);
  if (stored == nullptr) return false;

  if (cmd == CMD_DIFF) {
    SmallList<Entry, 16> entries;
    if (!read_difference(payload, stored->size(), entries)) return false;
    for (const Entry& e : entries) source->set_value(tid, e.position, e.value);
  } else if (cmd != CMD_HEARTBEAT) {
    return false;
  }
  std::size_t ts_at;
  if (!rebuild_reading(out, *sig, timestamp_text, *stored, ts_at)) return false;
  source->remember_rebuilt(out, tid, ts_at, timestamp_text.size());
  return true;
}

bool rebuild_reading(std::string& out, std::string_view sig, std::string_view timestamp_text,
                     std::span<const std::string> values, std::size_t& ts_at) {
  const std::size_t sig_ts_at = sig.find(TS_PLACEHOLDER);
  if (sig_ts_at == std::string_view::npos) return false;
  std::size_t values_len = 0;
  for (const std::string& v : values) values_len += v.size();
  // Written into room for every byte of the signature and of the values,
  // then cut to what was written: each placed value replaces a slot byte.
  out.resize(sig.size() - TS_PLACEHOLDER.size() + timestamp_text.size() + values_len);
  char* p = out.data();
  std::size_t next = 0;
  // Copies `part` of the signature with its slots filled; false on a slot
  // beyond the last value.
  const auto fill = [&](std::string_view part) {
    for (const char c : part) {
      if (c != VALUE_SLOT) {
        *p++ = c;
        continue;
      }
      if (next == values.size()) return false;
      const std::string& v = values[next++];
      std::memcpy(p, v.data(), v.size());
      p += v.size();
    }
    return true;
  };
  if (!fill(sig.substr(0, sig_ts_at))) return false;
  const std::size_t at = static_cast<std::size_t>(p - out.data());
  std::memcpy(p, timestamp_text.data(), timestamp_text.size());
  p += timestamp_text.size();
  if (!fill(sig.substr(sig_ts_at + TS_PLACEHOLDER.size())) || next != values.size()) return false;
  out.resize(static_cast<std::size_t>(p - out.data()));
  ts_at = at;
  return true;
}

}  // namespace lx
