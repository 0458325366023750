// Every call that takes a request refuses a length of 2^31 or more before it
// reads or allocates anything: the buffers given here are small and valid,
// so a call that looked at the length's bytes would read far past them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lumbravexion_tessel.h"

namespace {

TEST(RequestLength, TwoToThe31OrMoreIsRefusedUnread) {
  const std::string run_req = R"({"raw_input":"7;D.S.AAECAwQF|k>a:1|"})";
  const std::uint64_t state = lx_fusion_state_create_v1();
  std::uint8_t out[256];
  struct Case {
    const char* name;
    std::function<std::int64_t(const std::uint8_t*, std::size_t)> call;
  };
  const Case cases[] = {
      {"run", [&](auto in, auto len) { return lx_fusion_run_json_v1(in, len, out, sizeof out); }},
      {"relay", [&](auto in, auto len) { return lx_fusion_relay_json_v1(in, len, out, sizeof out); }},
      {"decompress",
       [&](auto in, auto len) { return lx_fusion_decompress_json_v1(in, len, out, sizeof out); }},
      {"batch", [&](auto in, auto len) { return lx_pipeline_batch_v1(in, len, out, sizeof out); }},
      {"decompose",
       [&](auto in, auto len) { return lx_auto_decompose_input(in, len, out, sizeof out); }},
      {"compressor", [&](auto in, auto len) { return lx_compressor_create_v1(in, len); }},
      {"compress", [&](auto in, auto len) { return lx_compress_fact_v1(1, in, len, out, sizeof out); }},
      {"seed", [&](auto in, auto len) { return lx_fusion_state_seed_v1(state, in, len); }},
      {"apply",
       [&](auto in, auto len) { return lx_fusion_state_apply_v1(state, in, len, out, sizeof out); }},
      {"receive apply",
       [&](auto in, auto len) {
         return lx_fusion_state_receive_apply_v1(state, in, len, out, sizeof out);
       }},
  };
  const auto* in = reinterpret_cast<const std::uint8_t*>(run_req.data());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t len : {std::size_t{1} << 31, std::size_t{1} << 63, SIZE_MAX}) {
      EXPECT_EQ(c.call(in, len), 0) << len;
    }
  }
  // The same buffer at its own length is a request like any other.
  EXPECT_GT(lx_fusion_run_json_v1(in, run_req.size(), out, sizeof out), 0);
  lx_fusion_state_free_v1(state);
}

}  // namespace
