// Template state on disk: one JSON file per source under a caller-named
// root, read the first time a source is met and rewritten after changes.
// A load that fails leaves the in-memory state as it was; a save that
// fails says why and is remembered by the source, whose next save then
// writes its whole state again. The caller holds the state's lock.
#ifndef LX_REGISTRY_REGISTRY_H
#define LX_REGISTRY_REGISTRY_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "abi/json_reader.h"
#include "decompose/decompose.h"
#include "fusion/fusion.h"

namespace lx {

// root/D[0..2]/D[2..4]/N.json, D the id zero-padded to 10 digits, N plain.
std::string registry_path(std::string_view root, std::uint32_t aid);

// A root holding a file of this name makes every save below it durable
// and checked, whatever the call asks: the way for callers whose request
// cannot say so.
inline constexpr std::string_view SYNC_MARKER = ".registry-sync";

// A save that is not durable adds this member, which readers skip, as the
// file's last: the kernel's id of the boot the save was made under. After a
// power cut such a file may be older than the last save, so a file marked
// with another boot than the running one is not loaded (the source is
// marked SourceState::unverified_file). Durable saves write no mark.
inline constexpr std::string_view UNSYNCED_MEMBER = "unsynced_boot";

// Whether the source's file is a regular file below the root, reached
// without following links (see registry_internal.h).
bool registry_file_exists(std::string_view root, std::uint32_t aid);

// How a call saves. Durable: the file's data, then its directory entry (and
// those of directories the save made) reach the disk before the save counts
// as done. Checked: a save that fails fails the call.
struct SaveMode {
  bool durable = false;
  bool checked = false;
};

namespace registry_detail {
void load(FusionState& state, std::uint32_t aid, std::string_view root);
void withdraw(FusionState& state, std::uint32_t aid);
std::string settle(FusionState& state, std::uint32_t aid, std::string_view root, bool changed,
                   SaveMode mode);
std::string settle_received(FusionState& state, std::uint32_t aid, std::string_view root,
                            bool changed, SaveMode mode);
}  // namespace registry_detail

// Fills the source's state from its file when the state does not hold the
// source. An empty root means none: no file is touched (most calls name no
// root, and pay one test here, not a call), but a state whose owner's last
// save is on record (FusionState::on_record) withdraws that record, as the
// call may change the state without saving it.
//
// A loaded source whose file is not what its owner last saved at that path
// (and the owner's receivers hold) has history_unknown set. A file saved
// without a flush under an earlier boot is not loaded: the source is made
// empty with unverified_file set.
inline void registry_load(FusionState& state, std::uint32_t aid, std::string_view root) {
  if (!root.empty()) {
    registry_detail::load(state, aid, root);
  } else if (state.on_record()) {
    registry_detail::withdraw(state, aid);
  }
}
// Empty when the file was written (or there was nothing to write), else
// the step that failed and the system's reason, e.g. "rename: No space left
// on device". Either way the source's save_pending says whether it failed.
// A save that is not durable marks the file with the running boot
// (UNSYNCED_MEMBER), and is flushed all the same when the file it replaces
// may be one without that mark; the first save of a path in the process
// removes temporary files earlier saves left beside it; the first durable
// one flushes the entries of the directories that lead to the file.
std::string registry_save(FusionState& state, std::uint32_t aid, std::string_view root,
                          SaveMode mode = {});
// After a sending call's work on the source: saves when `changed` or when
// the source's last save failed, in `mode` or, under a root with
// SYNC_MARKER, durable and checked. Returns the reason of a failed checked
// save (empty otherwise); such a failure leaves the source's templates to
// be sent whole again (distrust_history), as the failed call hands out no
// packet.
inline std::string registry_settle(FusionState& state, std::uint32_t aid, std::string_view root,
                                   bool changed, SaveMode mode) {
  return root.empty() ? std::string() : registry_detail::settle(state, aid, root, changed, mode);
}
// After a receiving call changed the source: saves as registry_settle. A
// save that fails leaves no file a later holder would trust: the file is
// removed (and the removal flushed where a power cut could undo it) and the
// source forgotten, so that its templates must be learned again from full
// packets. Returns the reason of a failed checked save, or of a removal
// that failed whatever the mode (the file may then hold an older state).
inline std::string registry_settle_received(FusionState& state, std::uint32_t aid,
                                            std::string_view root, bool changed, SaveMode mode) {
  return root.empty() ? std::string()
                      : registry_detail::settle_received(state, aid, root, changed, mode);
}

// The file's text for one source's state, in the exact indented layout.
std::string registry_render(std::uint32_t aid, const SourceState& state);

// A template of a registry file: the last record of its id, which names a
// template (a decimal id), with its values when they all decode.
struct RegistryTemplate {
  std::uint32_t tid = 0;
  std::string_view sig;  // into the reader's document
  std::optional<ValueList> values;
};

// Reads a file's text with `reader`: its templates in file order. Absent
// when the text breaks the reader's rules or yields no template. The
// signatures stay valid until the reader's next parse. `unsynced`, when
// given, gets the file's unsynced mark (UNSYNCED_MEMBER), if it has one.
std::optional<std::vector<RegistryTemplate>> registry_read(
    JsonReader& reader, std::string_view text,
    std::optional<std::string_view>* unsynced = nullptr);

// Reads a file's text into a source's state (registry_read with the
// calling thread's file reader).
std::optional<SourceState> registry_parse(std::string_view text,
                                          std::optional<std::string_view>* unsynced = nullptr);

// The sending step, in two parts that each want the state's lock; a caller
// may decompose the text between them without it. InputKey of a reading
// text: the text around its timestamp token (`parts` are split_reading of
// the text, which rebuilds exactly: rebuilds_exactly).
InputKey input_key(std::string_view text, const ReadingParts& parts);

// After the source's registry file is loaded: true, with `tid` the
// template of a heartbeat, when the source sent this same text last
// (timestamp token aside) and the template's history allows one, without
// decomposing the text again (repeated_input_heartbeat). A save it makes
// for a pending failure follows `mode`; `save_error` gets the reason when
// that save fails.
bool repeated_text_heartbeat(FusionState& state, std::uint32_t aid, const EncodeOptions& opts,
                             const InputKey& input, std::string_view registry_root, SaveMode mode,
                             std::string& save_error, std::uint32_t& tid);

// After repeated_text_heartbeat found none, under the same hold: the frame
// of a text that differs from the source's last one only inside a value
// (encode_changed_input), without decomposing it, saved as
// encode_decomposed saves.
std::optional<FusionFrame> encode_changed_text(FusionState& state, std::uint32_t aid,
                                               EncodeOptions opts, const InputKey& input,
                                               std::string_view registry_root, SaveMode mode,
                                               std::string& save_error);

// The decomposed reading through the encoder, between the source's registry
// load and the save that follows when the frame reports a new template or
// changed values, or when an earlier save failed (registry_settle). The
// frame's template id fits a packet.
FusionFrame encode_decomposed(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                              std::string_view sig, std::span<const std::string_view> values,
                              const InputKey& input, std::string_view registry_root, SaveMode mode,
                              std::string& save_error);

// Both parts under one hold of the lock, for callers that hold it anyway.
FusionFrame encode_text(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                        std::string_view text, const ReadingParts& parts,
                        std::string_view registry_root, SaveMode mode,
                        std::string& save_error);

}  // namespace lx

#endif
