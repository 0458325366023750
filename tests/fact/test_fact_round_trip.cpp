// Every fact comes back as it went in, or the compressor refuses it: random
// facts with every separator in every field, extreme and non-finite numbers
// and empty optional texts, through compress, the batch and run calls and
// decompress.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fact/fact.h"
#include "lumbravexion_tessel.h"
#include "tests/support/fact_round_trip.h"
#include "tests/support/reading_series.h"

namespace {

TEST(FactRoundTrip, EveryFactComesBackOrIsRefused) {
  const std::string blob = lx_test::rt_codes_blob();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(blob.data());
  const std::uint64_t handle = lx_compressor_create_v1(bytes, blob.size());
  ASSERT_NE(handle, 0u);
  const auto compressor = lx::read_compressor_blob(bytes, blob.size());
  ASSERT_TRUE(compressor.has_value());
  std::size_t refused = 0, total = 0;
  std::uint64_t first_ctx = 0x2E00'0000;
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    lx_test::SeededChoices c(seed);
    lx_test::FactGenerator gen;
    lx_test::FactRoundTrip trip(first_ctx, handle, *compressor);
    first_ctx = trip.contexts_end();
    for (int batch = 0; batch < 60; ++batch) {
      std::vector<lx_test::RtFact> facts;
      std::vector<bool> force;
      const std::size_t n = 1 + c.below(8);
      for (std::size_t i = 0; i < n; ++i) {
        // A changed copy of an earlier fact now and then, for differences
        // and heartbeats.
        if (!facts.empty() && c.chance(40)) {
          lx_test::RtFact again = facts[c.below(facts.size())];
          if (!again.sensors.empty() && c.chance(50)) again.sensors[0].value += 1.25;
          facts.push_back(again);
        } else {
          facts.push_back(gen.next(c));
        }
        force.push_back(c.chance(10));
      }
      for (const auto& f : facts) {
        const std::string rec = lx_test::rt_record(f);
        std::string out;
        refused += lx::compress_fact(*compressor, reinterpret_cast<const std::uint8_t*>(rec.data()),
                                     rec.size(), out)
                       ? 0
                       : 1;
        ++total;
      }
      const std::string why = trip.check(facts, force);
      ASSERT_EQ(why, "") << "batch " << batch;
    }
  }
  // Both outcomes occur often enough to mean something.
  EXPECT_GT(refused, total / 10);
  EXPECT_LT(refused, total * 9 / 10);
  EXPECT_EQ(lx_compressor_free_v1(handle), 1);
}

}  // namespace
