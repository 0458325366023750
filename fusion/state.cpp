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

std::optional<std::uint32_t> SourceState::tid_of(std::string_view sig) const {
  auto it = sig_to_tid_.find(sig);
  if (it == sig_to_tid_.end()) return std::nullopt;
  return it->second;
}

const std::string* SourceState::sig_of(std::uint32_t tid) const {
  auto it = tid_to_sig_.find(tid);
  return it == tid_to_sig_.end() ? nullptr : &it->second;
}

const ValueList* SourceState::values_of(std::uint32_t tid) const {
  auto it = tid_to_vals_.find(tid);
  return it == tid_to_vals_.end() ? nullptr : &it->second;
}

std::uint32_t SourceState::assign_tid(std::string_view sig) {
  const std::uint32_t tid = next_tid_;
  if (next_tid_ != LAST_TID) ++next_tid_;
  bind(sig, tid);
  return tid;
}

void SourceState::bind(std::string_view sig, std::uint32_t tid) {
  forget_shortcuts();
  if (auto held = tid_to_sig_.find(tid); held != tid_to_sig_.end() && held->second != sig) {
    if (auto old = sig_to_tid_.find(held->second); old != sig_to_tid_.end() && old->second == tid) {
      sig_to_tid_.erase(old);
    }
    held->second.assign(sig);
    history_.erase(tid);
  } else if (held == tid_to_sig_.end()) {
    tid_to_sig_.emplace(tid, std::string(sig));
  }
  if (auto it = sig_to_tid_.find(sig); it != sig_to_tid_.end()) {
    it->second = tid;
  } else {
    sig_to_tid_.emplace(std::string(sig), tid);
  }
}

void SourceState::forget(std::uint32_t tid) {
  forget_shortcuts();
  if (auto held = tid_to_sig_.find(tid); held != tid_to_sig_.end()) {
    if (auto it = sig_to_tid_.find(held->second); it != sig_to_tid_.end() && it->second == tid) {
      sig_to_tid_.erase(it);
    }
    tid_to_sig_.erase(held);
  }
  tid_to_vals_.erase(tid);
  history_.erase(tid);
}

void SourceState::set_values(std::uint32_t tid, std::span<const std::string_view> values) {
  forget_shortcuts();
  ValueList& stored = tid_to_vals_[tid];
  stored.resize(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) stored[k].assign(values[k]);
}

void SourceState::set_values(std::uint32_t tid, ValueList values) {
  forget_shortcuts();
  tid_to_vals_.insert_or_assign(tid, std::move(values));
}

void SourceState::set_value(std::uint32_t tid, std::size_t k, std::string_view value) {
  forget_shortcuts();
  tid_to_vals_.at(tid).at(k).assign(value);
}

void SourceState::raise_next_tid(std::uint32_t tid) {
  if (tid == LAST_TID) {
    next_tid_ = LAST_TID;
  } else if (next_tid_ < tid + 1) {
    next_tid_ = tid + 1;
  }
}

SourceState::SendHistory& SourceState::send_history(std::uint32_t tid, std::size_t values,
                                                    bool& restart) {
  auto [it, created] = history_.try_emplace(tid);
  SendHistory& h = it->second;
  if (!created && h.changed_at.size() != values) restart = true;
  if (created && history_unknown_) restart = true;
  if (restart || created) {
    h.packets = 0;
    h.last_change = 0;
    h.changed_at.assign(values, 0);
  }
  return h;
}

void SourceState::distrust_history() {
  forget_shortcuts();
  history_.clear();
  history_unknown_ = true;
}

const SourceState::SendHistory* SourceState::find_send_history(std::uint32_t tid) const {
  auto it = history_.find(tid);
  return it == history_.end() ? nullptr : &it->second;
}

SourceState::SendHistory* SourceState::find_send_history(std::uint32_t tid) {
  auto it = history_.find(tid);
  return it == history_.end() ? nullptr : &it->second;
}

std::optional<std::uint32_t> SourceState::repeated_input(InputKey input) const {
  const std::string_view last = last_input_;
  if (last.empty() || last.size() != input.head.size() + input.tail.size() ||
      !last.starts_with(input.head) || !last.ends_with(input.tail)) {
    return std::nullopt;
  }
  return last_input_tid_;
}

void SourceState::remember_input(InputKey input, std::uint32_t tid) {
  last_input_.assign(input.head).append(input.tail);
  last_input_tid_ = tid;
}

const SourceState::Rebuilt* SourceState::rebuilt(std::uint32_t tid) const {
  return !last_rebuilt_.text.empty() && last_rebuilt_.tid == tid ? &last_rebuilt_ : nullptr;
}

void SourceState::remember_rebuilt(std::string_view text, std::uint32_t tid, std::size_t ts_at,
                                   std::size_t ts_len) {
  last_rebuilt_.text.assign(text);
  last_rebuilt_.tid = tid;
  last_rebuilt_.ts_at = ts_at;
  last_rebuilt_.ts_len = ts_len;
}

void SourceState::forget_shortcuts() {
  last_input_.clear();
  last_rebuilt_.text.clear();
}

void install_template(SourceState& s, std::string_view sig, std::uint32_t tid,
                      std::span<const std::string_view> values) {
  s.bind(sig, tid);
  s.set_values(tid, values);
  s.raise_next_tid(tid);
}

}  // namespace lx
