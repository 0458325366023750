// The sending step shared by the run and batch calls: the encoder between
// the source's registry load and save.
#include <string>

#include "decompose/decompose.h"
#include "fusion/fusion.h"
#include "registry/registry.h"

namespace lx {

FusionFrame encode_text(FusionState& state, std::uint32_t aid, EncodeOptions opts,
                        std::string_view text, const ReadingParts& parts,
                        std::string_view registry_root) {
  const std::string_view token = parts.timestamp_token;
  const std::size_t token_at = static_cast<std::size_t>(token.data() - text.data());
  const InputKey input{text.substr(0, token_at), text.substr(token_at + token.size())};
  registry_load(state, aid, registry_root);
  if (const auto tid = repeated_input_heartbeat(state, aid, input, opts)) {
    return heartbeat_frame(*tid);
  }
  std::string& sig = decompose_scratch();
  // split_reading found the head, so the text decomposes.
  const auto d = decompose_input(text, sig);
  opts.packet_ids = true;
  FusionFrame frame = encode_reading(state, aid, opts, sig, d->values, input);
  if (frame.flags() & (FLAG_NEW_TEMPLATE | FLAG_VALUES_CHANGED)) {
    registry_save(state, aid, registry_root);
  }
  return frame;
}

}  // namespace lx
