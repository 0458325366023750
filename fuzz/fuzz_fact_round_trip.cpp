// Every fact comes back as it went in, or the compressor refuses it, on
// facts that the input chooses (texts with every separator, extreme and
// non-finite numbers, absent and empty optional texts): each batch goes
// through compress, the batch and run calls and decompress.
//
// Input: the choices of the facts, a byte or more per choice.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "fusion/context_cache.h"
#include "tests/support/fact_round_trip.h"
#include "tests/support/reading_series.h"

namespace {

constexpr int MAX_BATCHES = 40;
constexpr std::uint64_t FIRST_CTX = 0x2F00'0000;

void check(bool cond) {
  if (!cond) __builtin_trap();
}

struct Compressor {
  std::string blob = lx_test::rt_codes_blob();
  std::uint64_t handle =
      lx_compressor_create_v1(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  lx::FactCompressor compressor =
      *lx::read_compressor_blob(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Compressor c;
  lx_test::FactRoundTrip trip(FIRST_CTX, c.handle, c.compressor);
  lx_test::FactGenerator gen;
  lx_test::ByteChoices choices(data, size);
  for (int b = 0; b < MAX_BATCHES && !choices.empty(); ++b) {
    std::vector<lx_test::RtFact> facts;
    std::vector<bool> force;
    const std::size_t n = 1 + choices.below(6);
    for (std::size_t i = 0; i < n; ++i) {
      if (!facts.empty() && choices.chance(40)) {
        facts.push_back(facts[choices.below(facts.size())]);
      } else {
        facts.push_back(gen.next(choices));
      }
      force.push_back(choices.chance(10));
    }
    check(trip.check(facts, force).empty());
  }
  // Every input starts on empty contexts, and leaves no memory behind.
  for (std::uint64_t id = FIRST_CTX; id < trip.contexts_end(); ++id) {
    const auto ctx = lx::context_get(id);
    ctx->clear();
  }
  return 0;
}
