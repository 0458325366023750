// The receiving call from many threads at once: each thread reuses its own
// buffers and the members of the reading it decoded last, so every reply
// must still be the one a single thread gets for the same request.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/seal_packet.h"
#include "wire/base64.h"

namespace {

using namespace std::string_literals;

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t TID = 24;
constexpr std::size_t THREADS = 6;
constexpr std::size_t ROUNDS = 300;

std::string b64(std::string_view bytes) {
  std::string out;
  lx::b64_encode(bytes, out);
  return out;
}

// One route (the source), the template id, the timestamp, the body, its
// CRC-8 and the CRC-16 trailer.
std::string packet(std::uint8_t cmd, std::uint32_t aid, std::uint8_t ts_low,
                   std::string_view body) {
  std::string p = {static_cast<char>(cmd), 1};
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(aid >> s));
  p.push_back(static_cast<char>(TID));
  p += "\x00\x01\x8b\xcf\xe5"s;
  p.push_back(static_cast<char>(ts_low));
  const std::size_t body_at = p.size();
  p += body;
  return lx_test::seal_packet(std::move(p), body_at);
}

std::string decompress(std::uint64_t ctx, const std::string& pkt) {
  const std::string req =
      R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64(pkt) + "\"}";
  std::string out(4096, '\0');
  const std::int32_t n =
      lx_fusion_decompress_json_v1(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                                   reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  return n > 0 ? out.substr(0, static_cast<std::size_t>(n)) : "rc " + std::to_string(n);
}

TEST(FusionDecompressConcurrency, HeartbeatsOfManySourcesOnManyThreads) {
  constexpr std::uint64_t CTX = 40'001;
  const std::string readings[] = {
      "7;D.S.AAECAwQF|t1>K.C:TVK|",
      "8;E.T.AAECAwQF|t1>K.C:TVK|t2>L.ppm:5|t3>M.Z:-1|&u4pr|#ZXhhbXBsZS5jb20|@aGk|",
      "9;F.U.AAECAwQF|t1>K.C:1|t2>K.C:2|t3>K.C:3|t4>K.C:4|t5>K.C:5|t6>K.C:6|t7>K.C:7|"
      "t8>K.C:8|t9>K.C:9|t10>K.C:a|t11>K.C:b|t12>K.C:c|",
  };
  std::vector<std::string> requests;
  for (std::uint32_t k = 0; k < std::size(readings); ++k) {
    ASSERT_GT(decompress(CTX, packet(CMD_FULL, 7 + k, 0, readings[k])).size(), 2u);
    for (std::uint8_t ts = 0; ts < 4; ++ts) {
      requests.push_back(packet(CMD_HEARTBEAT, 7 + k, ts, ""));
    }
  }
  std::vector<std::string> want;
  for (const std::string& r : requests) want.push_back(decompress(CTX, r));
  for (const std::string& w : want) ASSERT_NE(w.find(R"(,"s1_id":"t1",)"), w.npos) << w;

  std::vector<std::size_t> wrong(THREADS, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // Different strides: some threads repeat a request, others move on.
      for (std::size_t i = 0; i < ROUNDS; ++i) {
        const std::size_t at = (t + i * t) % requests.size();
        if (decompress(CTX, requests[at]) != want[at]) ++wrong[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<std::size_t>(THREADS, 0));
}

}  // namespace
