// The sending step shared by the run and batch calls: the encoder between
// the source's registry load and save.
#include <optional>
#include <string>
#include <utility>

#include "decompose/decompose.h"
#include "fusion/fusion.h"
#include "registry/registry.h"

namespace lx {

// Splits the text around its timestamp token, leaving the token out: with "17" at offset 3 of "ab
// 17 cd", the parts are "ab " and " cd". The offset is a pointer difference, so the token must be
// a view into this same text.
InputKey input_key(std::string_view text, const ReadingParts& parts) {
  const std::string_view token = parts.timestamp_token;
  const std::size_t token_at = static_cast<std::size_t>(token.data() - text.data());
  return {text.substr(0, token_at), text.substr(token_at + token.size())};
}

// On true, tid is set and the save is settled. On false, save_error is untouched but the registry
// is loaded, which encode_changed_text relies on.
bool repeated_text_heartbeat(FusionState& state, std::uint32_t aid, const EncodeOptions& opts,
                             const InputKey& input, std::string_view registry_root, SaveMode mode,
                             std::string& save_error, std::uint32_t& tid) {
  registry_load(state, aid, registry_root);
  if (!repeated_input_heartbeat(state, aid, input, opts, tid)) return false;
  // A repeat changes nothing worth saving, hence false; a save still pending from an earlier
  // failure can be retried here.
  save_error = registry_settle(state, aid, registry_root, false, mode);
  return true;
}

// Loads nothing itself, so the source's registry must be loaded first. An empty result settles
// nothing, and the caller must then decompose the text.
std::optional<FusionFrame> encode_changed_text(FusionState& state, std::uint32_t aid,
                                               EncodeOptions opts, const InputKey& input,
                                               std::string_view registry_root, SaveMode mode,
                                               std::string& save_error) {
  opts.packet_ids = true;
  auto frame = encode_changed_input(state, aid, opts, input);
  if (frame) {
    // Either flag alone makes the masked value nonzero, which converts to true.
    save_error = registry_settle(state, aid, registry_root,
                                 frame->flags() & (FLAG_NEW_TEMPLATE | FLAG_VALUES_CHANGED), mode);
  }
  return frame;
}

// Does its own load, so it also works without the two shortcuts before it.
FusionFrame encode_decomposed(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                              std::string_view sig, std::span<const std::string_view> values,
                              const InputKey& input, std::string_view registry_root, SaveMode mode,
                              std::string& save_error) {
  registry_load(state, aid, registry_root);
  opts.packet_ids = true;
  FusionFrame frame = encode_reading(state, aid, opts, sig, values, input);
  // Settled after encoding, so the save includes what this frame changed. A failure is reported in
  // save_error and the frame is still returned.
  save_error = registry_settle(state, aid, registry_root,
                               frame.flags() & (FLAG_NEW_TEMPLATE | FLAG_VALUES_CHANGED), mode);
  return frame;
}

FusionFrame encode_text(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                        std::string_view text, const ReadingParts& parts,
                        std::string_view registry_root, SaveMode mode,
                        std::string& save_error) {
  const InputKey input = input_key(text, parts);
  // tid starts uninitialised and is read only when the call returns true.
  if (std::uint32_t tid;
      repeated_text_heartbeat(state, aid, opts, input, registry_root, mode, save_error, tid)) {
    return heartbeat_frame(tid);
  }
  if (auto frame = encode_changed_text(state, aid, opts, input, registry_root, mode, save_error)) {
    return std::move(*frame);
  }
  std::string& sig = decompose_scratch();
  // split_reading found the head, so the text decomposes.
  const auto d = decompose_input(text, sig);
  return encode_decomposed(state, aid, opts, sig, d->values, input, registry_root, mode,
                           save_error);
}

}  // namespace lx
