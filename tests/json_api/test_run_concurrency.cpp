// The sending call from many threads: contexts shared between threads must
// serialise their calls, private ones must behave as if alone, and every
// reply must be a whole packet.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;
constexpr int THREADS = 8;
constexpr int ROUNDS = 150;

struct Sent {
  std::int32_t rc = 0;
  std::uint8_t cmd = 0;
  std::uint32_t aid = 0;
  std::uint64_t tid = 0;
  std::string bytes;
  std::string body;
};

// Checks from any thread; failures are counted and reported by the test.
std::atomic<int> g_bad_packets{0};

Sent run(std::uint64_t ctx, const std::string& raw, const std::string& extra = "") {
  const std::string req =
      R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + raw + "\"" + extra + "}";
  Sent s;
  std::string out(1024, '\0');
  s.rc = lx_fusion_run_json_v1(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                               reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  std::array<std::uint64_t, 9> meta{};
  if (s.rc < 16 ||
      lx_parse_header_min(reinterpret_cast<const std::uint8_t*>(out.data()),
                          static_cast<std::size_t>(s.rc), meta.data(), meta.size()) != 1 ||
      meta[8] != 1 || meta[3] != 1) {
    g_bad_packets.fetch_add(1);
    return s;
  }
  s.bytes = out.substr(0, static_cast<std::size_t>(s.rc));
  s.cmd = static_cast<std::uint8_t>(meta[0]);
  s.aid = static_cast<std::uint32_t>(meta[5]);
  s.tid = meta[6];
  s.body = s.bytes.substr(13, s.bytes.size() - 16);
  return s;
}

void run_threads(const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
}

TEST(FusionRunConcurrency, OneContextSerialisesIdenticalReadings) {
  constexpr std::uint64_t SHARED = 30'001;
  g_bad_packets = 0;
  std::atomic<int> full{0}, heartbeat{0}, other{0};
  run_threads([&](int) {
    for (int i = 0; i < ROUNDS; ++i) {
      const Sent s = run(SHARED, "7;D.S.AAECAwQF|k>a:1|x>b:2|");
      if (s.cmd == CMD_FULL)
        ++full;
      else if (s.cmd == CMD_HEARTBEAT && s.body.empty() && s.tid == 24)
        ++heartbeat;
      else
        ++other;
    }
  });
  EXPECT_EQ(g_bad_packets.load(), 0);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(heartbeat.load(), THREADS * ROUNDS - 1);
  EXPECT_EQ(other.load(), 0);
}

TEST(FusionRunConcurrency, RacingValuesOnOneSourceStayConsistent) {
  // Every thread writes its own value into the same template. In the order
  // the context serialises them, each call compares against the previous
  // one, so a difference always carries the sender's own value and there is
  // exactly one full packet.
  constexpr std::uint64_t SHARED = 30'002;
  g_bad_packets = 0;
  std::atomic<int> full{0}, wrong{0};
  run_threads([&](int t) {
    const std::string v = "v" + std::to_string(t);
    const std::string own_diff = std::string("\x02", 1) + static_cast<char>(v.size()) + v;
    for (int i = 0; i < ROUNDS; ++i) {
      const Sent s = run(SHARED, "7;D.S.AAECAwQF|k>a:" + v + "|");
      if (s.cmd == CMD_FULL)
        ++full;
      else if (s.cmd == CMD_DIFF ? s.body != own_diff : s.cmd != CMD_HEARTBEAT)
        ++wrong;
    }
  });
  EXPECT_EQ(g_bad_packets.load(), 0);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(FusionRunConcurrency, SharedAndPrivateContextsGiveTheSamePackets) {
  // Each thread sends one series as its own source on a context that all
  // threads share, and the same series on a private context. Sources do
  // not interfere, so both must give identical packets.
  constexpr std::uint64_t SHARED = 30'003;
  constexpr std::uint64_t PAIRED = 30'004;  // shared by two threads each
  g_bad_packets = 0;
  std::atomic<int> mismatches{0};
  run_threads([&](int t) {
    const std::uint64_t priv = 30'100 + static_cast<std::uint64_t>(t);
    const std::uint64_t pair = PAIRED + 1000 * static_cast<std::uint64_t>(t / 2);
    const std::string src = R"(,"src_aid":)" + std::to_string(500 + t);
    for (int i = 0; i < ROUNDS; ++i) {
      // Values change every third reading; a second template every fifth.
      const std::string raw = (i % 5 == 4 ? "9;E.AAECAwQF|" : "9;D.S.AAECAwQF|") +
                              std::string("k>") + std::to_string(i / 3) + ":u|m>" +
                              std::to_string(i / 6) + ":w|";
      const Sent a = run(SHARED, raw, src);
      const Sent b = run(priv, raw, src);
      const Sent c = run(pair, raw, src);
      if (a.bytes != b.bytes || b.bytes != c.bytes || a.aid != 500u + t) ++mismatches;
    }
  });
  EXPECT_EQ(g_bad_packets.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(FusionRunConcurrency, RegistryFilesOfConcurrentContexts) {
  std::string tmpl = (fs::temp_directory_path() / "lx_run_conc_XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string root = tmpl;
  const std::string with_root = R"(,"registry_root":")" + root + "\"";
  g_bad_packets = 0;
  // Threads share the root, and pairs of threads share a context; each
  // thread has a source of its own.
  run_threads([&](int t) {
    const std::uint64_t ctx = 30'200 + static_cast<std::uint64_t>(t / 2);
    const std::string prefix = std::to_string(600 + t) + ";";
    for (int i = 0; i < ROUNDS; ++i) {
      run(ctx, prefix + "D.S.AAECAwQF|k>" + std::to_string(i) + ":u|", with_root);
    }
  });
  EXPECT_EQ(g_bad_packets.load(), 0);
  // Made anew (2,048 newer contexts evict them), the contexts find each
  // source's last values on disk, as their own last saves.
  for (std::uint64_t i = 0; i < 2048; ++i) run(30'400 + i, "1;D.AAECAwQF|L|", "");
  for (int t = 0; t < THREADS; ++t) {
    const Sent s =
        run(30'200 + static_cast<std::uint64_t>(t / 2),
            std::to_string(600 + t) + ";D.S.AAECAwQF|k>" + std::to_string(ROUNDS - 1) + ":u|",
            with_root);
    EXPECT_EQ(s.cmd, CMD_HEARTBEAT) << "source " << 600 + t;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(FusionRunConcurrency, ContextsEvictedWhileInUse) {
  // More contexts than the cache holds, from all threads at once: calls on
  // an evicted context finish on their own reference, and later calls start
  // over with a full packet.
  g_bad_packets = 0;
  std::atomic<int> unexpected{0};
  run_threads([&](int t) {
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t ctx = 40'000 + static_cast<std::uint64_t>(t) * 1000 + i % 350;
      const Sent s = run(ctx, "7;D.S.AAECAwQF|k>a:1|");
      if (s.cmd != CMD_FULL && s.cmd != CMD_HEARTBEAT) ++unexpected;
    }
  });
  EXPECT_EQ(g_bad_packets.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
