// Template state on disk: one JSON file per source under a caller-named
// root, read the first time a source is met and rewritten after changes.
// Both operations are best effort: failures are silent and leave the
// in-memory state as it was. The caller holds the state's lock.
#ifndef LX_REGISTRY_REGISTRY_H
#define LX_REGISTRY_REGISTRY_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "decompose/decompose.h"
#include "fusion/fusion.h"

namespace lx {

// root/D[0..2]/D[2..4]/N.json, D the id zero-padded to 10 digits, N plain.
std::string registry_path(std::string_view root, std::uint32_t aid);

// An empty root means none: neither operation touches the file system.
void registry_load(FusionState& state, std::uint32_t aid, std::string_view root);
void registry_save(const FusionState& state, std::uint32_t aid, std::string_view root);

// The file's text for one source's state, in the exact indented layout.
std::string registry_render(std::uint32_t aid, const SourceState& state);

// Reads a file's text into a source's state. Absent when the text breaks
// the reader's rules or yields no template.
std::optional<SourceState> registry_parse(std::string_view text);

// The sending step, in two parts that each want the state's lock; a caller
// may decompose the text between them without it. InputKey of a reading
// text: the text around its timestamp token (`parts` are split_reading of
// the text, which rebuilds exactly: rebuilds_exactly).
InputKey input_key(std::string_view text, const ReadingParts& parts);

// After the source's registry file is loaded: the template of a heartbeat
// when the source sent this same text last (timestamp token aside) and the
// template's history allows one, without decomposing the text again.
std::optional<std::uint32_t> repeated_text_heartbeat(FusionState& state, std::uint32_t aid,
                                                     const EncodeOptions& opts, InputKey input,
                                                     std::string_view registry_root);

// After repeated_text_heartbeat found none, under the same hold: the frame
// of a text that differs from the source's last one only inside a value
// (encode_changed_input), without decomposing it, saved as
// encode_decomposed saves.
std::optional<FusionFrame> encode_changed_text(FusionState& state, std::uint32_t aid,
                                               EncodeOptions opts, InputKey input,
                                               std::string_view registry_root);

// The decomposed reading through the encoder, between the source's registry
// load and the save that follows when the frame reports a new template or
// changed values. The frame's template id fits a packet.
FusionFrame encode_decomposed(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                              std::string_view sig, std::span<const std::string_view> values,
                              InputKey input, std::string_view registry_root);

// Both parts under one hold of the lock, for callers that hold it anyway.
FusionFrame encode_text(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                        std::string_view text, const ReadingParts& parts,
                        std::string_view registry_root);

}  // namespace lx

#endif
