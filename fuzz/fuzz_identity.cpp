// Every reading the sender accepts arrives exactly, on series of readings
// that the input chooses: each reading goes through run and decompress and
// through the handle API's apply and receive apply, and must either come
// back exactly or have been refused at the sender.
//
// Input: the choices of the reading series (sources, templates, values,
// timestamps, forced full packets), a byte or more per choice.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fusion/context_cache.h"
#include "tests/support/identity_check.h"
#include "tests/support/reading_series.h"

namespace {

constexpr int MAX_READINGS = 300;
constexpr std::uint64_t FIRST_CTX = 0x1F00'0000;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// Every input starts on empty contexts, and leaves no memory behind.
void empty_contexts(std::uint64_t first, std::uint64_t end) {
  for (std::uint64_t id = first; id < end; ++id) {
    const auto ctx = lx::context_get(id);
    ctx->clear();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lx_test::JsonLink json(FIRST_CTX, "", "");
  lx_test::HandleLink handles;
  lx_test::ReadingSeries series;
  lx_test::ByteChoices c(data, size);
  for (int i = 0; i < MAX_READINGS && !c.empty(); ++i) {
    const lx_test::Reading r = series.next(c);
    const bool force = c.chance(3);
    check(json.check(r, force).empty());
    check(handles.check(r, force).empty());
  }
  empty_contexts(FIRST_CTX, json.contexts_end());
  return 0;
}
