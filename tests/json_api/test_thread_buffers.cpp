// A large request leaves the calling thread's reusable buffers no larger
// than the bound they keep between calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "abi/request_reader.h"
#include "abi/lx_limits.h"
#include "decompose/decompose.h"
#include "lumbravexion_tessel.h"

namespace {

TEST(ThreadBuffers, LargeRequestsDoNotKeepTheirMemory) {
  const std::string big_value(4 << 20, 'v');
  const std::string run_req =
      R"({"ctx_id":77001,"raw_input":"7;D.S.AAECAwQF|k>)" + big_value + R"(:1|"})";
  // A decompress request as large, though not a valid packet.
  const std::string decompress_req =
      R"({"ctx_id":77001,"packet_b64":")" + std::string(4 << 20, 'A') + R"("})";
  for (const std::string* req : {&run_req, &decompress_req}) {
    std::string out(run_req.size() + 64, '\0');
    const auto fn = req == &run_req ? lx_fusion_run_json_v1 : lx_fusion_decompress_json_v1;
    EXPECT_NE(fn(reinterpret_cast<const std::uint8_t*>(req->data()), req->size(),
                 reinterpret_cast<std::uint8_t*>(out.data()), out.size()),
              0);
    EXPECT_LE(lx::request_reader().kept_bytes(), 2 * lx::KEPT_BUFFER_CAPACITY);
    EXPECT_LE(lx::decompose_scratch().capacity(), lx::KEPT_BUFFER_CAPACITY);
  }
  // The decomposition export builds its signature in the same buffer.
  const std::string reading = "7;D" + big_value + ".S.AAECAwQF|k>v:1|";
  std::string out(reading.size() + 64, '\0');
  EXPECT_GT(lx_auto_decompose_input(reinterpret_cast<const std::uint8_t*>(reading.data()),
                                    reading.size(), reinterpret_cast<std::uint8_t*>(out.data()),
                                    out.size()),
            0);
  EXPECT_LE(lx::decompose_scratch().capacity(), lx::KEPT_BUFFER_CAPACITY);
}

}  // namespace
