// Parses arbitrary bytes as a registry file. A state that comes out must be
// consistent, and writing it out and reading that back must give the same
// templates: ids, signatures, last values and the next template id.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "registry/registry.h"

namespace {

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// A template without a values entry and one with an empty list are written
// alike ("[]").
lx::ValueList values_or_empty(const lx::SourceState& s, std::uint32_t tid) {
  const lx::ValueList* v = s.values_of(tid);
  return v ? *v : lx::ValueList{};
}

void check_consistent(const lx::SourceState& s) {
  check(!s.tid_to_sig().empty());
  check(s.next_tid() >= lx::FIRST_TID);
  for (const auto& [tid, sig] : s.tid_to_sig()) {
    check(tid < s.next_tid() || s.next_tid() == lx::LAST_TID);
  }
  // No signature maps to an id that holds another one. (A signature whose
  // id a later member of the file took over maps to none.)
  for (const auto& [sig, tid] : s.sig_to_tid()) check(s.tid_to_sig().at(tid) == sig);
  for (const auto& [tid, values] : s.tid_to_vals()) check(s.tid_to_sig().count(tid) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size heap copy, so that any read past the text is reported.
  const std::unique_ptr<char[]> copy(new char[size ? size : 1]);
  if (size) std::memcpy(copy.get(), data, size);
  const std::optional<lx::SourceState> state =
      lx::registry_parse(std::string_view(copy.get(), size));
  if (!state) return 0;
  check_consistent(*state);

  const std::uint32_t aid = static_cast<std::uint32_t>(size * 2654435761u);
  const std::string text = lx::registry_render(aid, *state);
  const std::optional<lx::SourceState> again = lx::registry_parse(text);
  check(again.has_value());
  check_consistent(*again);
  check(again->next_tid() == state->next_tid());
  check(again->tid_to_sig().size() == state->tid_to_sig().size());
  for (const auto& [tid, sig] : state->tid_to_sig()) {
    const auto it = again->tid_to_sig().find(tid);
    check(it != again->tid_to_sig().end());
    // A signature that is not UTF-8 is written as "".
    const bool utf8 = simdjson::validate_utf8(sig.data(), sig.size());
    check(it->second == (utf8 ? sig : std::string()));
    check(values_or_empty(*again, tid) == values_or_empty(*state, tid));
  }
  // Written ids are plain decimal and signatures unique per id, so the
  // signature map is exactly the inverse of the id map, up to which of
  // several ids sharing a signature wins.
  for (const auto& [sig, tid] : again->sig_to_tid()) check(again->tid_to_sig().at(tid) == sig);

  // The written form is stable.
  check(lx::registry_parse(lx::registry_render(aid, *again)).has_value());
  return 0;
}
