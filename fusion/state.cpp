#include "fusion/fusion.h"

namespace lx {

SourceState& FusionState::source_of(std::uint32_t aid) { return sources_[aid]; }

SourceState* FusionState::find_source(std::uint32_t aid) {
  auto it = sources_.find(aid);
  return it == sources_.end() ? nullptr : &it->second;
}

void FusionState::replace_source(std::uint32_t aid, SourceState s) {
  sources_.insert_or_assign(aid, std::move(s));
}

std::optional<std::uint32_t> tid_of(const SourceState& s, std::string_view sig) {
  auto it = s.sig_to_tid.find(sig);
  if (it == s.sig_to_tid.end()) return std::nullopt;
  return it->second;
}

std::uint32_t assign_tid(SourceState& s, std::string_view sig) {
  const std::uint32_t tid = s.next_tid;
  if (s.next_tid != LAST_TID) ++s.next_tid;
  s.sig_to_tid.insert_or_assign(std::string(sig), tid);
  s.tid_to_sig.insert_or_assign(tid, std::string(sig));
  return tid;
}

ValueList& values_of(SourceState& s, std::uint32_t tid) { return s.tid_to_vals[tid]; }

const ValueList* find_values(const SourceState& s, std::uint32_t tid) {
  auto it = s.tid_to_vals.find(tid);
  return it == s.tid_to_vals.end() ? nullptr : &it->second;
}

void forget_repeats(SourceState& s) {
  s.last_input.clear();
  s.last_rebuilt.text.clear();
}

void install_template(SourceState& s, std::string_view sig, std::uint32_t tid,
                      std::span<const std::string_view> values) {
  forget_repeats(s);
  s.sig_to_tid.insert_or_assign(std::string(sig), tid);
  s.tid_to_sig.insert_or_assign(tid, std::string(sig));
  s.tid_to_vals.insert_or_assign(tid, ValueList(values.begin(), values.end()));
  if (tid != LAST_TID && s.next_tid < tid + 1) s.next_tid = tid + 1;
  if (tid == LAST_TID) s.next_tid = LAST_TID;
}

}  // namespace lx
