// Fusion states behind handles, for hosts that frame and persist packets
// themselves.
#include <memory>
#include <mutex>
#include <optional>

#include "abi/abi.h"
#include "abi/contain.h"
#include "abi/export.h"
#include "abi/lx_limits.h"
#include "decompose/decompose.h"
#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"
#include "wire/bytes.h"
#include "wire/wire.h"

namespace lx {
namespace {

// Lives until the process ends, so calls racing with exit never see it torn down.
HandleTable<SharedFusionState>& state_table() {
  static auto* table = new HandleTable<SharedFusionState>(FIRST_FUSION_STATE_HANDLE);
  return *table;
}

constexpr std::size_t MIN_APPLY_LEN = 9;
constexpr std::size_t MIN_RECEIVE_LEN = 9;
constexpr std::size_t MIN_SEED_LEN = 8;

constexpr std::size_t APPLY_FORCE_AT = 4;

struct ApplyRecord {
  std::uint32_t aid;
  bool force_full;
  std::string_view sig;
  ValueViews values;
};

// Views into the record; values are collected as they are read, so a large
// count backed by few bytes reserves nothing.
bool read_apply_record(const std::uint8_t* in, std::size_t len, ApplyRecord& rec) {
  if (len < MIN_APPLY_LEN) return false;
  ByteReader r(in, len);
  rec.aid = r.u32();
  rec.force_full = r.u8() != 0;
  rec.sig = r.lv32();
  const std::uint32_t count = r.u32();
  for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
    const std::string_view v = r.lv32();
    if (r.ok()) rec.values.push_back(v);
  }
  return r.done();
}

struct ReceiveRecord {
  std::uint32_t aid;
  std::uint8_t cmd;
  std::uint32_t tid;
  std::string_view timestamp_text;
  std::string_view payload;
};

bool read_receive_record(const std::uint8_t* in, std::size_t len, ReceiveRecord& rec) {
  if (len < MIN_RECEIVE_LEN) return false;
  ByteReader r(in, len);
  rec.aid = r.u32();
  rec.cmd = r.u8();
  rec.tid = r.u32();
  rec.timestamp_text = r.lv32();
  rec.payload = r.lv32();
  return r.done();
}

}  // namespace
}  // namespace lx

namespace lx {
namespace {

std::uint64_t state_create() {
  auto& table = state_table();
  const std::uint64_t handle = table.draw();
  table.insert(handle, std::make_shared<SharedFusionState>());
  return handle;
}

std::int32_t state_seed(std::uint64_t handle, const std::uint8_t* in, std::size_t in_len) {
  if (handle == 0 || in == nullptr || in_len == 0 || in_len >= MAX_REQUEST_LEN) return 0;
  const auto obj = state_table().get(handle);
  if (!obj || in_len < MIN_SEED_LEN) return 0;
  auto seeded = read_seed_record(in, in_len);
  if (!seeded) return 0;
  std::lock_guard lock(obj->mu);
  const ForgetOnUnwind forget(obj->state, seeded->first);
  obj->state.replace_source(seeded->first, std::move(seeded->second));
  return 1;
}

std::int32_t state_apply(std::uint64_t handle, const std::uint8_t* in, std::size_t in_len,
                         std::uint8_t* out, std::size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0 || in_len >= MAX_REQUEST_LEN) return 0;
  const auto obj = state_table().get(handle);
  if (!obj || in_len < MIN_APPLY_LEN) return 0;
  // The record from its force_full byte on; without that byte it names the
  // reading for repeated_input_heartbeat.
  const std::string_view record(reinterpret_cast<const char*>(in) + APPLY_FORCE_AT,
                                in_len - APPLY_FORCE_AT);
  const InputKey input{record.substr(1), {}};
  const std::uint32_t aid = load_be32(in);
  FusionFrame frame;
  std::uint32_t heartbeat_tid = 0;
  bool repeated;
  {
    std::lock_guard lock(obj->mu);
    // A catch costs nothing unless something is thrown, where a guard asks
    // the runtime for the count of exceptions twice: a heartbeat is over in
    // a few dozen nanoseconds.
    try {
      repeated = repeated_input_heartbeat(obj->state, aid, input,
                                          {.force_full = record.front() != 0}, heartbeat_tid);
      if (!repeated) {
        ApplyRecord rec;
        // A reading whose text a receiver would take for a placeholder could
        // not be rebuilt as it was.
        if (!read_apply_record(in, in_len, rec) ||
            !placeholders_distinct(rec.sig, rec.values.size())) {
          return 0;
        }
        frame = encode_reading(obj->state, rec.aid, {.force_full = rec.force_full}, rec.sig,
                               rec.values, input);
      }
    } catch (...) {
      obj->state.forget_source(aid);
      throw;
    }
    // A frame that does not reach the host was never sent: the source's
    // next frames must not count on it.
    const std::size_t len = repeated ? lx::FRAME_HEADER_LEN : frame.bytes.size();
    if (out == nullptr || len > out_cap || len >= lx::MAX_REPLY_LEN) {
      obj->state.find_source(aid)->distrust_history();
    }
  }
  if (repeated) {
    // The commonest reply needs no frame: a heartbeat has no flags and no
    // payload.
    char heartbeat[FRAME_HEADER_LEN] = {static_cast<char>(CMD_HEARTBEAT)};
    store_be32(heartbeat + 1, heartbeat_tid);
    return write_reply(std::string_view(heartbeat, sizeof heartbeat), out, out_cap);
  }
  const std::int32_t result = write_reply(frame.bytes, out, out_cap);
  recycle_frame(frame);
  return result;
}

std::int32_t state_receive(std::uint64_t handle, const std::uint8_t* in, std::size_t in_len,
                           std::uint8_t* out, std::size_t out_cap) {
  if (handle == 0 || in == nullptr || in_len == 0 || in_len >= MAX_REQUEST_LEN) return 0;
  const auto obj = state_table().get(handle);
  if (!obj) return 0;
  ReceiveRecord rec;
  if (!read_receive_record(in, in_len, rec)) return 0;
  thread_local std::string text;
  // Trimmed however the call ends.
  struct Trim {
    ~Trim() { trim_thread_buffer(text); }
  } const trim;
  bool applied;
  {
    std::lock_guard lock(obj->mu);
    try {
      applied = apply_update(obj->state, rec.aid, rec.cmd, rec.tid, rec.timestamp_text,
                             rec.payload, text);
    } catch (...) {
      obj->state.forget_source(rec.aid);
      throw;
    }
  }
  return applied ? write_reply(text, out, out_cap) : 0;
}

constexpr auto NO_HANDLE = []() noexcept { return std::uint64_t{0}; };
constexpr auto NO_RESULT = []() noexcept { return std::int32_t{0}; };

}  // namespace
}  // namespace lx

LX_EXPORT std::uint64_t lx_fusion_state_create_v1() noexcept {
  return lx::contain(lx::state_create, lx::NO_HANDLE);
}

LX_EXPORT std::int32_t lx_fusion_state_free_v1(std::uint64_t handle) noexcept {
  return lx::contain([&] { return lx::state_table().remove(handle) ? 1 : 0; }, lx::NO_RESULT);
}

LX_EXPORT std::int32_t lx_fusion_state_seed_v1(std::uint64_t handle, const std::uint8_t* in,
                                               std::size_t in_len) noexcept {
  return lx::contain([&] { return lx::state_seed(handle, in, in_len); }, lx::NO_RESULT);
}

LX_EXPORT std::int32_t lx_fusion_state_apply_v1(std::uint64_t handle, const std::uint8_t* in,
                                                std::size_t in_len, std::uint8_t* out,
                                                std::size_t out_cap) noexcept {
  return lx::contain([&] { return lx::state_apply(handle, in, in_len, out, out_cap); },
                     lx::NO_RESULT);
}

LX_EXPORT std::int32_t lx_fusion_state_receive_apply_v1(std::uint64_t handle,
                                                        const std::uint8_t* in, std::size_t in_len,
                                                        std::uint8_t* out,
                                                        std::size_t out_cap) noexcept {
  return lx::contain([&] { return lx::state_receive(handle, in, in_len, out, out_cap); },
                     lx::NO_RESULT);
}
