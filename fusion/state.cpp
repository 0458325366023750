/*
 * Keeps, for each source id, the templates it has bound to tids, their latest values and a send
 * history, along with shortcuts that spare work when an input or a rebuilt text comes round again.
 * FusionState finds the source and SourceState holds its maps. Changing a binding or a value, or
 * distrusting the history, drops the remembered input and rebuilt text, so the remember calls have
 * to follow such changes. Nothing here locks, and even a lookup may write the cached last source,
 * so callers must hold the state's lock throughout.
 */
#include <algorithm>
#include <cassert>
#include <cstring>

#include "abi/common_ends.h"
#include "fusion/fusion.h"

namespace lx {

// Creates an empty source for an unknown aid, where find_source returns null. The cached pointer
// requires that elements of sources_ stay in place and are not erased behind it.
SourceState& FusionState::source_of(std::uint32_t aid) {
  if (last_.at != nullptr && last_aid_ == aid) return *last_.at;
  SourceState& source = sources_[aid];
  last_aid_ = aid;
  last_.at = &source;
  return source;
}

SourceState* FusionState::find_source(std::uint32_t aid) {
  if (last_.at != nullptr && last_aid_ == aid) return last_.at;
  auto it = sources_.find(aid);
  if (it == sources_.end()) return nullptr;
  last_aid_ = aid;
  last_.at = &it->second;
  return last_.at;
}

void FusionState::replace_source(std::uint32_t aid, SourceState s) {
  // Assigning keeps an existing element where it is.
  sources_.insert_or_assign(aid, std::move(s));
}

// The element is overwritten rather than erased, which keeps the cached pointer valid. An unknown
// aid is ignored.
void FusionState::forget_source(std::uint32_t aid) noexcept {
  // Assigning an empty state allocates nothing.
  if (SourceState* s = find_source(aid)) *s = SourceState();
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
  // The counter stops at LAST_TID instead of wrapping. From then on each new signature is given
  // LAST_TID, and bind replaces the one that held it.
  if (next_tid_ != LAST_TID) ++next_tid_;
  bind(sig, tid);
  return tid;
}

// Points both maps at the new pairing. A signature may move to a new tid while its old tid still
// names it: after bind(A, 1) and bind(A, 2), both tids give A but A gives 2. The values of a tid
// that changes signature are not touched, so the caller sets them next, as install_template does.
void SourceState::bind(std::string_view sig, std::uint32_t tid) {
  forget_shortcuts();
  if (auto held = tid_to_sig_.find(tid); held != tid_to_sig_.end() && held->second != sig) {
    // Erase only if the old signature still leads to this tid. In the example above, bind(B, 1)
    // must leave A leading to 2.
    if (auto old = sig_to_tid_.find(held->second); old != sig_to_tid_.end() && old->second == tid) {
      sig_to_tid_.erase(old);
    }
    held->second.assign(sig);
    // The counts describe the old signature's values and say nothing about the new one.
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
    // As in bind, a signature that has since moved to another tid keeps its entry.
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

// The tid must already have values and k must lie within them; at throws otherwise, after the
// shortcuts are gone.
void SourceState::set_value(std::uint32_t tid, std::size_t k, std::string_view value) {
  forget_shortcuts();
  tid_to_vals_.at(tid).at(k).assign(value);
}

// Only ever raises the counter: with next_tid_ at 5, tid 9 makes it 10 and tid 3 leaves it at 5.
// LAST_TID is handled apart because there is no id after it.
void SourceState::raise_next_tid(std::uint32_t tid) {
  if (tid == LAST_TID) {
    next_tid_ = LAST_TID;
  } else if (next_tid_ < tid + 1) {
    next_tid_ = tid + 1;
  }
}

// restart is both input and output: the caller may pass true to force a reset, and it is set to
// true here but never to false. A changed number of values resets the entry, since changed_at has
// one element per value. A new entry starts from zero without asking for a restart, unless the
// history is unknown.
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

// Clearing alone would make every tid look newly created and in need of no restart; the flag makes
// send_history ask for one. Dropping the shortcuts also removes the cached pointer into history_
// and stops the next equal input from passing as a repeat.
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

bool SourceState::repeated_input(const InputKey& input, std::uint32_t& tid) const {
  const std::string_view last = last_input_;
  // Compares against head and tail joined, without joining them. The size test is needed because
  // the two could overlap: "aba" starts with "ab" and ends with "ba", yet is not "abba".
  if (last.empty() || last.size() != input.head.size() + input.tail.size() ||
      !last.starts_with(input.head) || !last.ends_with(input.tail)) {
    return false;
  }
  tid = last_input_tid_;
  return true;
}

// Positions count from the start of head and tail joined: with a head of 4 bytes, a 3-byte value
// at offset 10 of the tail is kept as 14 to 17. If a value does not lie within the tail, no
// positions are kept; repeated_input still works, but changed_input_values then returns false.
void SourceState::remember_input(const InputKey& input, std::uint32_t tid,
                                 std::span<const std::string_view> values) {
  last_input_.assign(input.head).append(input.tail);
  last_input_tid_ = tid;
  last_input_history_.at = nullptr;
  last_input_values_.clear();
  const char* tail = input.tail.data();
  for (const std::string_view v : values) {
    if (v.data() < tail || v.data() + v.size() > tail + input.tail.size()) {
      last_input_values_.clear();
      return;
    }
    const auto at = static_cast<std::uint32_t>(input.head.size() + (v.data() - tail));
    last_input_values_.emplace_back(at, at + static_cast<std::uint32_t>(v.size()));
  }
}

// Takes values and changed as changed_input_values gave them, with the same head, and updates the
// kept positions instead of collecting them afresh. The tid stays as it was. When changed equals
// the number of values, nothing moves.
void SourceState::remember_changed_input(const InputKey& input,
                                         std::span<const std::string_view> values,
                                         std::size_t changed) {
  last_input_.assign(input.head).append(input.tail);
  last_input_history_.at = nullptr;
  assert(values.size() == last_input_values_.size());
  if (changed < last_input_values_.size()) {
    auto& [start, end] = last_input_values_[changed];
    // The change in length, modulo 2^32 as the positions are kept.
    const auto grown = static_cast<std::uint32_t>(values[changed].size()) - (end - start);
    // If the value at 14 to 17 grows to 5 bytes, it ends at 19 and one at 18 to 20 moves to 20 to
    // 22. If it shrinks to 1 byte, grown is 2^32 - 2 and the end wraps round to 15.
    if (grown != 0) {
      end += grown;
      for (std::size_t k = changed + 1; k < last_input_values_.size(); ++k) {
        last_input_values_[k].first += grown;
        last_input_values_[k].second += grown;
      }
    }
  }
#ifndef NDEBUG
  for (std::size_t k = 0; k < values.size(); ++k) {
    const auto [start, end] = last_input_values_[k];
    assert(values[k].data() == input.tail.data() + (start - input.head.size()));
    assert(values[k].size() == end - start);
  }
#endif
}

namespace {

// Bytes whose place decides how a reading is cut, and the slot byte.
bool cuts_reading(std::string_view s) {
  for (const char c : s) {
    if (c == ';' || c == '|' || c == '>' || c == ':' || c == VALUE_SLOT) return true;
  }
  return false;
}

}  // namespace

// Tells whether the input differs from the remembered one inside a single value or not at all, so
// the same template applies without cutting the reading again. The values are views into
// input.tail. On false, values and changed may be partly filled and must not be used.
bool SourceState::changed_input_values(const InputKey& input, std::uint32_t& tid,
                                       ValueViews& values, std::size_t& changed) const {
  const std::string_view last = last_input_;
  const std::size_t head = input.head.size();
  if (last.empty() || last_input_values_.empty() || head > last.size() ||
      last.substr(0, head) != input.head) {
    return false;
  }
  // The differing bytes: last[from, last_to) became tail[from - head, new_to - head).
  const std::string_view old_tail = last.substr(head);
  const std::size_t p = common_prefix(old_tail, input.tail);
  // The suffix is limited to what the prefix left over, so the two cannot overlap: for "aa" and
  // "aaa" the prefix takes 2 and the suffix 0.
  const std::size_t s =
      common_suffix(old_tail, input.tail, std::min(old_tail.size(), input.tail.size()) - p);
  // Both sides are checked, since removing a cutting byte changes the cut as much as adding one.
  if (cuts_reading(old_tail.substr(p, old_tail.size() - s - p)) ||
      cuts_reading(input.tail.substr(p, input.tail.size() - s - p))) {
    return false;
  }
  // With an empty head, "k>1.5:20|" becoming "k>1.75:20|" gives p = 4 and s = 5, so from and
  // last_to are both 4 and grown is 1. The value at 2 to 5 holds the change and becomes 2 to 6;
  // the one at 6 to 8 moves to 7 to 9.
  const std::size_t from = head + p, last_to = last.size() - s;
  const std::ptrdiff_t grown =
      static_cast<std::ptrdiff_t>(input.tail.size()) - static_cast<std::ptrdiff_t>(old_tail.size());
  // Unless nothing differs, one value holds the whole change: a change in
  // a key or a literal segment changes the signature.
  bool held = grown == 0 && from == last_to;
  values.clear();
  changed = last_input_values_.size();
  for (const auto& [start, end] : last_input_values_) {
    std::size_t at = start, to = end;
    if (!held && start <= from && last_to <= end) {
      held = true;
      changed = values.size();
      to += grown;
    } else if (start >= last_to) {
      at += grown;
      to += grown;
    } else if (end > from) {
      // The change overlaps this value without lying inside it, so it also touches literal text.
      return false;
    }
    values.push_back(input.tail.substr(at - head, to - at));
  }
  tid = last_input_tid_;
  return held;
}

SourceState::SendHistory* SourceState::repeated_input_history() {
  // Entries of history_ leave it only through bind and forget, which drop
  // the remembered input first; a rehash keeps them where they are.
  if (last_input_history_.at == nullptr) last_input_history_.at = find_send_history(last_input_tid_);
  // Null if the tid has no history yet; the lookup is then tried again on the next call.
  return last_input_history_.at;
}

const SourceState::Rebuilt* SourceState::rebuilt(std::uint32_t tid) const {
  return !last_rebuilt_.text.empty() && last_rebuilt_.tid == tid ? &last_rebuilt_ : nullptr;
}

// An empty text counts as nothing remembered, which is how forget_shortcuts drops it.
void SourceState::remember_rebuilt(std::string_view text, std::uint32_t tid, std::size_t ts_at,
                                   std::size_t ts_len) {
  last_rebuilt_.text.assign(text);
  last_rebuilt_.tid = tid;
  last_rebuilt_.ts_at = ts_at;
  last_rebuilt_.ts_len = ts_len;
}

void SourceState::forget_shortcuts() {
  // No input is remembered while last_input_ is empty. The positions of its
  // values stay for remember_changed_input, after an encoding that changed
  // one of them.
  last_input_.clear();
  last_input_history_.at = nullptr;
  last_rebuilt_.text.clear();
}

void install_template(SourceState& s, std::string_view sig, std::uint32_t tid,
                      std::span<const std::string_view> values) {
  s.bind(sig, tid);
  s.set_values(tid, values);
  // Keeps a later assign_tid from giving this tid to another signature, as long as ids remain
  // below LAST_TID.
  s.raise_next_tid(tid);
}

}  // namespace lx
