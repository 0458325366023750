// Fusion: per-source template state, frames and packets, the encoder that
// chooses between full, difference and heartbeat, and the decoder that
// applies packets and rebuilds readings.
//
// Every operation on a FusionState runs with the state's lock held by the
// caller; nothing here locks.
#ifndef LX_FUSION_FUSION_H
#define LX_FUSION_FUSION_H

#include <sys/single_threaded.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "abi/text.h"
#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"
#include "wire/bytes.h"

namespace lx {

// ---- Template state --------------------------------------------------------

inline constexpr std::uint32_t FIRST_TID = 24;
inline constexpr std::uint32_t LAST_TID = 0xFFFFFFFF;

using ValueList = std::vector<std::string>;

// An encoder input as its caller received it, in two pieces, e.g. a reading
// text around its timestamp token, which is not part of the reading's
// template or values.
struct InputKey {
  std::string_view head, tail;
};

// A pointer to an element of its owner's own containers, kept to skip a
// lookup. A copied or moved owner starts without it (its containers are
// others) and looks the element up again.
template <class T>
struct OwnElement {
  T* at = nullptr;
  OwnElement() = default;
  OwnElement(const OwnElement&) {}
  OwnElement& operator=(const OwnElement&) {
    at = nullptr;
    return *this;
  }
};

// One source's templates: which id each signature has, each id's signature
// and last values, and the id the next new signature receives.
//
// Every change goes through a mutator, and the mutators keep two promises:
// no signature maps to an id that holds a different signature, and the
// shortcuts kept for repeated input and rebuilt heartbeats are dropped
// whenever a template or a value changes, so they never describe an older
// state.
class SourceState {
 public:
  using SigMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;
  using SigById = std::unordered_map<std::uint32_t, std::string>;
  using ValuesById = std::unordered_map<std::uint32_t, ValueList>;

  const SigMap& sig_to_tid() const { return sig_to_tid_; }
  const SigById& tid_to_sig() const { return tid_to_sig_; }
  const ValuesById& tid_to_vals() const { return tid_to_vals_; }
  std::uint32_t next_tid() const { return next_tid_; }

  std::optional<std::uint32_t> tid_of(std::string_view sig) const;
  const std::string* sig_of(std::uint32_t tid) const;
  // Null when the template has no values entry.
  const ValueList* values_of(std::uint32_t tid) const;

  // Gives `sig` the id next_tid (which then rises by one, stopping at
  // LAST_TID) and returns it.
  std::uint32_t assign_tid(std::string_view sig);
  // Enters sig <-> tid, replacing what was there; a signature the id held
  // before no longer maps to it.
  void bind(std::string_view sig, std::uint32_t tid);
  // Drops the template: its id, its signature's entry and its values.
  void forget(std::uint32_t tid);
  void set_values(std::uint32_t tid, std::span<const std::string_view> values);
  void set_values(std::uint32_t tid, ValueList values);
  // Replaces one stored value; the template must hold position k.
  void set_value(std::uint32_t tid, std::size_t k, std::string_view value);
  void set_next_tid(std::uint32_t tid) { next_tid_ = tid; }
  // Raises next_tid to at least tid + 1 (LAST_TID for LAST_TID).
  void raise_next_tid(std::uint32_t tid);

  // What the sender sent of a template since it (re)started: how many
  // packets, and in which packet each value position last changed, so that
  // a change can travel again in the packets after it. Packets count from 1.
  struct SendHistory {
    std::uint64_t packets = 0;
    std::uint64_t last_change = 0;          // the latest packet that changed a value
    std::vector<std::uint64_t> changed_at;  // per position; 0: not since the start
    std::uint64_t used = 0;                 // the source's use clock at the latest packet
  };
  // The template's history, started afresh (no packets, one position per
  // value) when it has none or `restart` is set. A history kept for another
  // number of values no longer fits the template: it starts afresh too, and
  // `restart` is set. A template loaded from a registry file or a seed has
  // none: what was sent before is unknown. After distrust_history a
  // template whose history starts afresh sets `restart`.
  SendHistory& send_history(std::uint32_t tid, std::size_t values, bool& restart);
  const SendHistory* find_send_history(std::uint32_t tid) const;
  SendHistory* find_send_history(std::uint32_t tid);
  // The next value of the source's use clock, which orders its templates by
  // their latest packet, for reusing the id of the least recently sent one.
  std::uint64_t tick() { return ++use_clock_; }

  // Registry bookkeeping kept with the source. A save that failed is
  // pending until a later one succeeds. A state read from a file this
  // process did not just write may differ from what receivers hold, so
  // after that each template's first packet is full, whatever the repeat.
  bool save_pending() const { return save_pending_; }
  void set_save_pending(bool pending) { save_pending_ = pending; }
  bool history_unknown() const { return history_unknown_; }
  // Forgets what was sent of every template: from now on each template's
  // next packet is full.
  void distrust_history();
  // Set when the source's registry file was saved without a flush under an
  // earlier boot of the system: a power cut may have left it older than the
  // last save, so nothing was loaded from it. A receiver then refuses
  // heartbeats and differences of templates it has not learned since, and
  // says why.
  bool unverified_file() const { return unverified_file_; }
  void set_unverified_file() { unverified_file_ = true; }

  // True, with `tid` the template of the last reading encoded without
  // error, when `input` names that reading again: it left the template
  // holding exactly its values, so the same input again is a heartbeat of
  // that template. False (`tid` untouched) otherwise.
  //
  // This and the other lookups of a heartbeat's template answer through a
  // flag and an out-parameter: GCC builds a returned optional id in memory
  // with two stores and reads it back with one load, which stalls, on the
  // path of every heartbeat.
  bool repeated_input(const InputKey& input, std::uint32_t& tid) const;
  // Remembers `input` with the template it was encoded under and, when they
  // are views into input.tail, where its values sit in it.
  void remember_input(const InputKey& input, std::uint32_t tid,
                      std::span<const std::string_view> values = {});
  // When `input` differs from the last remembered input only in bytes that
  // lie inside one of its values and hold none of the bytes that cut a
  // reading (';', '|', '>', ':', the slot byte), it decomposes into the same
  // signature: gives that template and the values, views into input.tail,
  // without decomposing it again, and the position of the one value that
  // may differ from the template's (values.size() when none does).
  bool changed_input_values(const InputKey& input, std::uint32_t& tid, ValueViews& values,
                            std::size_t& changed) const;
  // Remembers an input changed_input_values took, with the values and the
  // changed position it gave, as remember_input would: the values sit where
  // the last input's did, those after the changed one moved by the change in
  // length, so only the text is copied. The template's values may have
  // changed since (set_value); nothing else may have touched the state.
  void remember_changed_input(const InputKey& input, std::span<const std::string_view> values,
                              std::size_t changed);
  // The history of the template repeated_input names, looked up once per
  // remembered input: a stream of heartbeats finds it without a map lookup.
  SendHistory* repeated_input_history();

  // The reading last rebuilt for a template and where its timestamp sits:
  // while the template's values stay as they are, a heartbeat of it differs
  // from this text only there.
  struct Rebuilt {
    std::string text;
    std::uint32_t tid = 0;
    std::size_t ts_at = 0, ts_len = 0;
  };
  const Rebuilt* rebuilt(std::uint32_t tid) const;
  void remember_rebuilt(std::string_view text, std::uint32_t tid, std::size_t ts_at,
                        std::size_t ts_len);

 private:
  void forget_shortcuts();

  SigMap sig_to_tid_;
  SigById tid_to_sig_;
  ValuesById tid_to_vals_;
  std::uint32_t next_tid_ = FIRST_TID;
  std::unordered_map<std::uint32_t, SendHistory> history_;
  std::uint64_t use_clock_ = 0;
  std::string last_input_;  // empty: none
  std::uint32_t last_input_tid_ = 0;
  // Start and end of each value in last_input_ while it is not empty; none
  // when not known.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> last_input_values_;
  // Points into history_; a copied or moved state looks it up again.
  OwnElement<SendHistory> last_input_history_;
  Rebuilt last_rebuilt_;  // empty text: none
  bool save_pending_ = false;
  bool history_unknown_ = false;
  bool unverified_file_ = false;
};

class FusionState {
 public:
  // The source's state, created empty (next_tid FIRST_TID) on first use.
  SourceState& source_of(std::uint32_t aid);
  // The source's state or null; never creates.
  SourceState* find_source(std::uint32_t aid);
  // Puts `s` in place of the source's state; its old templates are dropped.
  void replace_source(std::uint32_t aid, SourceState s);
  // Makes the source's state as new, when it has one (ForgetOnUnwind).
  void forget_source(std::uint32_t aid) noexcept;

  const std::unordered_map<std::uint32_t, SourceState>& sources() const { return sources_; }

  // Which context works on this state (its ctx_id, 0 and 1 both giving 1),
  // or 0 for a state of no context. The registry keeps, per owner and
  // source, a record of the owner's last save while the owner's receivers
  // hold that state; `on_record` says whether such a record may exist, so
  // that a call that may change the state without saving it withdraws it.
  // A state given an owner starts on record: an earlier state of the same
  // owner may have left one.
  std::uint64_t owner() const { return owner_; }
  void set_owner(std::uint64_t owner) {
    owner_ = owner;
    on_record_ = true;
  }
  bool on_record() const { return on_record_; }
  void set_on_record(bool on) { on_record_ = on; }

 private:
  std::unordered_map<std::uint32_t, SourceState> sources_;
  // The source found last, found again without hashing: the calls on a
  // state are mostly for one source. Sources are never erased, so an
  // element keeps its address.
  std::uint32_t last_aid_ = 0;
  bool on_record_ = false;
  OwnElement<SourceState> last_;
  std::uint64_t owner_ = 0;
};

// Forgets a source's state (as new: no templates) when the scope it guards
// is left by an exception. A call that ran out of memory part-way may have
// changed the state in part, and a half-changed state could rebuild a
// reading other than the one sent. Forgotten, the source sends its next
// readings whole and, as a receiver, refuses heartbeats and differences
// until full packets teach it again. Declare it after the lock it works
// under, so that it runs before the lock is released.
class ForgetOnUnwind {
 public:
  ForgetOnUnwind(FusionState& state, std::uint32_t aid)
      : state_(state), aid_(aid), exceptions_(std::uncaught_exceptions()) {}
  ForgetOnUnwind(const ForgetOnUnwind&) = delete;
  ForgetOnUnwind& operator=(const ForgetOnUnwind&) = delete;
  ~ForgetOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) state_.forget_source(aid_);
  }

 private:
  FusionState& state_;
  std::uint32_t aid_;
  int exceptions_;
};

// Bytes of a cache line, the unit in which cores take memory from each other.
inline constexpr std::size_t CACHE_LINE = 64;

// The lock of a shared state. One call's work under it is short, shorter
// than putting a thread to sleep and waking it, so a thread that finds it
// held first spins for a while. In a process that never started a second
// thread nobody else can hold it, and glibc takes and gives back a normal
// mutex there without an atomic instruction (about a twentieth of a
// heartbeat's time), so the lock goes straight to it. It has a cache line
// of its own: a spinning thread then takes no line from the one that works
// on the state.
class alignas(CACHE_LINE) StateMutex {
 public:
  void lock() {
    if (__libc_single_threaded) {
      mu_.lock();
      return;
    }
    for (int i = 0; i < SPINS; ++i) {
      if (mu_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  static constexpr int SPINS = 128;
  std::mutex mu_;
};

// A fusion state shared by reference: behind a handle, or one source of a
// context. The mutex is held for one call's whole work on the state.
struct SharedFusionState {
  StateMutex mu;
  alignas(CACHE_LINE) FusionState state;
};

// Teaches the state a template: sig <-> tid and tid -> values, replacing
// what was there (a signature the id held before is dropped), and raises
// next_tid to at least tid + 1.
void install_template(SourceState& s, std::string_view sig, std::uint32_t tid,
                      std::span<const std::string_view> values);

// Reads a seed record (aid, templates with ids, signatures and values).
// Absent when any field runs past the end or bytes are left over.
std::optional<std::pair<std::uint32_t, SourceState>> read_seed_record(const std::uint8_t* data,
                                                                      std::size_t len);

// ---- Frames ----------------------------------------------------------------

inline constexpr std::size_t FRAME_HEADER_LEN = 10;
inline constexpr std::uint8_t FLAG_NEW_TEMPLATE = 1;
inline constexpr std::uint8_t FLAG_VALUES_CHANGED = 2;
inline constexpr std::uint8_t FLAG_FULL = 4;

// Only positions below this can travel in a difference, with a mask of at
// most MAX_MASK_LEN bytes, and only values up to MAX_DIFF_VALUE_LEN bytes.
inline constexpr std::size_t MAX_DIFF_POSITIONS = LX_DIFF_MAX_POSITIONS;
inline constexpr std::size_t MAX_MASK_LEN = LX_DIFF_MASK_MAX_LEN;
inline constexpr std::size_t MAX_DIFF_VALUE_LEN = LX_DIFF_VALUE_MAX_LEN;
static_assert(MAX_MASK_LEN * 8 == MAX_DIFF_POSITIONS);

// The largest repetition a sender accepts.
inline constexpr std::uint32_t MAX_REPEAT = LX_REPEAT_MAX;

// The encoder's result: cmd (1), tid (4), flags (1), payload_len (4), payload.
struct FusionFrame {
  std::string bytes;

  std::uint8_t cmd() const { return static_cast<std::uint8_t>(bytes[0]); }
  std::uint32_t tid() const {
    return load_be32(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 1);
  }
  std::uint8_t flags() const { return static_cast<std::uint8_t>(bytes[5]); }
  std::string_view payload() const { return std::string_view(bytes).substr(FRAME_HEADER_LEN); }
};

// Frames take their bytes from the calling thread's spare storage; a caller
// done with a frame gives its bytes back with recycle_frame (leaving it
// empty), so that a stream of differences allocates nothing. Storage larger
// than KEPT_BUFFER_CAPACITY is freed instead.
void recycle_frame(FusionFrame& frame);

struct EncodeOptions {
  // Send a full frame whatever the state holds.
  bool force_full = false;
  // Repetition R (1 to MAX_REPEAT): a difference also carries every value
  // that changed in the template's last R - 1 packets, a heartbeat is sent
  // only when no value changed in its last R, and the first R packets of a
  // template (also after the state was loaded) are full. Then a receiver
  // that gets at least one of every R consecutive packets of a template
  // rebuilds every reading exactly.
  std::uint32_t repeat = 1;
  // Refresh K: every K-th packet of a template is full; 0: never.
  std::uint64_t refresh = 0;
  // The frame goes into a packet, whose template id is one byte: new
  // signatures reuse the id of the source's least recently used template
  // once the 8-bit ids are handed out, and a template holding a larger id
  // starts again under a new one.
  bool packet_ids = false;
};

// Compares a decomposed reading with the source's state, updates the state
// and returns the frame to send: a full frame for a new template, a forced
// one, stored values the source lacks, or changes a difference cannot carry
// (positions from 128 up, values over 255 bytes); otherwise a difference
// with the changed values, or a heartbeat. The caller has checked that the
// signature holds one slot per value (count_slots).
// `input` names the reading for repeated_input_heartbeat; empty remembers
// none.
FusionFrame encode_reading(FusionState& state, std::uint32_t aid, const EncodeOptions& opts,
                           std::string_view sig, std::span<const std::string_view> values,
                           const InputKey& input = {});

// The frame of a reading that changed_input_values takes apart without
// decomposing, encoded as encode_reading would encode its decomposition;
// absent when it cannot be.
std::optional<FusionFrame> encode_changed_input(FusionState& state, std::uint32_t aid,
                                                const EncodeOptions& opts, const InputKey& input);

// A heartbeat of a known template: no flags, no payload.
FusionFrame heartbeat_frame(std::uint32_t tid);

// True, with `tid` the template of the source's last encoded reading, when
// `input` names that reading again and its next packet may be a heartbeat
// under `opts` (not forced full): encoding it would give that heartbeat and
// change nothing but the template's history, which this records. False
// (`tid` untouched, nothing recorded) otherwise.
bool repeated_input_heartbeat(FusionState& state, std::uint32_t aid, const InputKey& input,
                              const EncodeOptions& opts, std::uint32_t& tid);

// ---- Packets ---------------------------------------------------------------

// cmd, route_count 1, aid, tid, 6 timestamp bytes, body, CRC-8, CRC-16.
inline constexpr std::size_t PACKET_OVERHEAD = 16;
inline constexpr std::size_t MIN_PACKET_LEN = LX_PACKET_MIN_LEN;
inline constexpr std::size_t PACKET_META_SLOTS = LX_PACKET_META_SLOTS;

// A packet carries the template id in one byte.
inline constexpr std::uint32_t MAX_PACKET_TID = 0xFF;

// Writes the packet, PACKET_OVERHEAD + body.size() bytes, at `dst`; tid is
// at most MAX_PACKET_TID. `timestamp` is the reading's token decoded
// (decode_timestamp_token).
void write_packet(std::uint8_t* dst, std::uint8_t cmd, std::uint32_t aid, std::uint32_t tid,
                  const std::uint8_t timestamp[TIMESTAMP_LEN], std::string_view body);

// Appends the packet; false (and `out` unchanged) when tid is above
// MAX_PACKET_TID.
bool append_packet(std::string& out, std::uint8_t cmd, std::uint32_t aid, std::uint32_t tid,
                   const std::uint8_t timestamp[TIMESTAMP_LEN], std::string_view body);

struct PacketMeta {
  std::uint64_t cmd, base_cmd, secure, route_count, tid_offset, source_aid, tid, timestamp_raw,
      crc16_ok;
};
static_assert(sizeof(PacketMeta) == PACKET_META_SLOTS * sizeof(std::uint64_t));

// Header length a packet with `route_count` route entries needs at least.
constexpr std::size_t packet_min_len(std::size_t route_count) {
  return LX_PACKET_HEADER_LEN(route_count);
}

// Reads the header facts; false when the packet is shorter than 5 bytes or
// than its route count requires. Never reads outside `len` bytes.
bool parse_packet_header(const std::uint8_t* data, std::size_t len, PacketMeta& meta);

// ---- Decoder ---------------------------------------------------------------

// Teaches the receiver a template from a full packet's decomposed reading.
void apply_full(FusionState& state, std::uint32_t aid, std::uint32_t tid, std::string_view sig,
                std::span<const std::string_view> values);

// Applies a heartbeat (127) or difference (170) to a known template and
// rebuilds the reading into `out` (its old contents are replaced). False on
// any failure, `out` then holding nothing useful; a difference that was
// read completely stays applied even when the rebuild then fails.
bool apply_update(FusionState& state, std::uint32_t aid, std::uint8_t cmd, std::uint32_t tid,
                  std::string_view timestamp_text, std::string_view payload, std::string& out);

// Fills the first "{TS}" of `sig` with the timestamp text and the i-th
// slot byte of `sig` with the i-th value, into `out` (replaced). Slots are
// found in the signature only, so inserted text may hold any byte. False
// when `sig` has no "{TS}" or not exactly one slot per value. `ts_at` gets
// the timestamp's offset in `out`.
bool rebuild_reading(std::string& out, std::string_view sig, std::string_view timestamp_text,
                     std::span<const std::string> values, std::size_t& ts_at);

}  // namespace lx

#endif
