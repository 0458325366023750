// Memory running out inside a call: every allocation of a call is made to
// fail in turn. The call must return (an out_of_memory reply, or its
// failure value), never end the process, and what follows must never be a
// wrong reading: a source the failed call may have changed in part is
// forgotten, so later packets are refused or rebuilt exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbravexion_tessel.h"
#include "tests/support/fusion_calls.h"
#include "tests/support/temp_dir.h"
#include "wire/base64.h"

namespace {

// Allocations of this thread until the one that fails; -1: none fails.
thread_local long t_fail_in = -1;
thread_local bool t_failed = false;

void* allocate(std::size_t n, std::size_t align) {
  if (t_fail_in >= 0 && t_fail_in-- == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (n == 0) n = 1;
  void* p = align <= alignof(std::max_align_t)
                ? std::malloc(n)
                : std::aligned_alloc(align, (n + align - 1) / align * align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Under AddressSanitizer some allocations of the shared libraries still go
// through its own operator new and come back here to be freed; the pairs
// are sound (both ends are malloc and free), so its check of them is off.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0";
}

void* operator new(std::size_t n) { return allocate(n, 0); }
void* operator new[](std::size_t n) { return allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

const std::string OUT_OF_MEMORY = R"({"error":"out_of_memory"})";

using Json = decltype(&lx_fusion_run_json_v1);

// The reply of one call whose allocation number `fail_at` fails (-1: none);
// `failed` tells whether that allocation came.
std::string call(Json fn, const std::string& req, long fail_at, bool& failed) {
  std::string out(req.size() + 65536, '\0');
  t_failed = false;
  t_fail_in = fail_at;
  const std::int32_t rc = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                             reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  t_fail_in = -1;
  failed = t_failed;
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return out;
}

std::string run_req(std::uint64_t ctx, std::string_view raw, const std::string& root) {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + std::string(raw) +
         R"(","registry_root":")" + root + "\"}";
}

std::string receive_req(std::uint64_t ctx, std::string_view packet, const std::string& root) {
  std::string b64;
  lx::b64_encode(packet, b64);
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64 +
         R"(","registry_root":")" + root + "\"}";
}

std::uint64_t fresh_ctx() {
  static std::uint64_t next = 810'000;
  return next++;
}

// A full packet, a heartbeat, a difference, a heartbeat of the new values,
// and a second template.
const std::vector<std::string> READINGS = {
    "7;D.S.AAECAwQF|t1>K.C:TVK|", "7;D.S.AAECAwQG|t1>K.C:TVK|", "7;D.S.AAECAwQH|t1>K.C:Veo|",
    "7;D.S.AAECAwQI|t1>K.C:Veo|", "7;E.S.AAECAwQJ|q>K.C:TVK|"};

// The fact each reading must come back as.
std::vector<std::string> exact_facts() {
  std::vector<std::string> facts;
  for (const std::string& r : READINGS) {
    facts.push_back(lx_test::exact_fact(r, fresh_ctx(), fresh_ctx()));
  }
  return facts;
}

bool is_error(const std::string& reply) { return reply.starts_with(R"({"error":)"); }

// A receiver whose call for packet `k` runs out of memory at each of its
// allocations in turn: the failed call is at worst a lost packet. Later
// packets give the reading they give after that loss, their exact reading,
// or an error, in that context and in a new one that reads the registry
// files as the failed call left them.
TEST(OutOfMemory, ReceiverNeverAnswersAWrongReading) {
  const std::vector<std::string> facts = exact_facts();
  const lx_test::TempDir sender_dir;
  std::vector<std::string> packets;
  const std::uint64_t sender = fresh_ctx();
  for (const std::string& r : READINGS) {
    bool failed;
    packets.push_back(call(lx_fusion_run_json_v1, run_req(sender, r, sender_dir.str()), -1, failed));
    ASSERT_TRUE(lx_test::is_packet(packets.back()));
  }
  int failures = 0;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    // What a receiver that lost packet k answers.
    std::vector<std::string> lost(packets.size());
    const std::uint64_t reference = fresh_ctx();
    for (std::size_t j = 0; j < packets.size(); ++j) {
      bool failed;
      if (j != k) {
        lost[j] = lx_test::without_meta(
            call(lx_fusion_decompress_json_v1, receive_req(reference, packets[j], ""), -1, failed));
      }
    }
    for (long n = 0;; ++n) {
      SCOPED_TRACE("packet " + std::to_string(k) + ", allocation " + std::to_string(n));
      const lx_test::TempDir dir;
      const std::uint64_t ctx = fresh_ctx();
      bool failed;
      for (std::size_t i = 0; i < k; ++i) {
        call(lx_fusion_decompress_json_v1, receive_req(ctx, packets[i], dir.str()), -1, failed);
      }
      const std::string reply =
          call(lx_fusion_decompress_json_v1, receive_req(ctx, packets[k], dir.str()), n, failed);
      if (!failed) {
        EXPECT_EQ(lx_test::without_meta(reply), facts[k]);
        break;
      }
      ++failures;
      EXPECT_TRUE(reply == OUT_OF_MEMORY || lx_test::without_meta(reply) == facts[k]) << reply;
      // The same context, and a new one on the registry files as the
      // failed call left them.
      const lx_test::TempDir copy;
      fs::copy(dir.path(), copy.path(), fs::copy_options::recursive);
      for (const auto& [later, root] : {std::pair{ctx, dir.str()}, std::pair{fresh_ctx(), copy.str()}}) {
        for (std::size_t j = k + 1; j < packets.size(); ++j) {
          const std::string r =
              call(lx_fusion_decompress_json_v1, receive_req(later, packets[j], root), -1, failed);
          const std::string fact = lx_test::without_meta(r);
          EXPECT_TRUE(is_error(r) || fact == facts[j] || fact == lost[j]) << j << ": " << r;
        }
      }
    }
  }
  EXPECT_GT(failures, 0);
}

// A sender whose call for reading `k` runs out of memory at each of its
// allocations in turn: every packet it gives, before and after, is rebuilt
// exactly or refused by a receiver that gets them all.
TEST(OutOfMemory, SenderNeverMakesAWrongReading) {
  const std::vector<std::string> facts = exact_facts();
  int failures = 0;
  for (std::size_t k = 0; k < READINGS.size(); ++k) {
    for (long n = 0;; ++n) {
      SCOPED_TRACE("reading " + std::to_string(k) + ", allocation " + std::to_string(n));
      const lx_test::TempDir dir;
      const std::uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
      bool failed = false, any = false;
      for (std::size_t i = 0; i < READINGS.size(); ++i) {
        const std::string p = call(lx_fusion_run_json_v1, run_req(sender, READINGS[i], dir.str()),
                                   i == k ? n : -1, failed);
        any |= failed;
        if (i == k && failed) {
          EXPECT_TRUE(p == OUT_OF_MEMORY || lx_test::is_packet(p)) << p;
          if (!lx_test::is_packet(p)) continue;
        }
        ASSERT_TRUE(lx_test::is_packet(p)) << p;
        bool unused;
        const std::string r =
            call(lx_fusion_decompress_json_v1, receive_req(receiver, p, ""), -1, unused);
        EXPECT_TRUE(is_error(r) || lx_test::without_meta(r) == facts[i]) << i << ": " << r;
      }
      if (!any) break;
      ++failures;
    }
  }
  EXPECT_GT(failures, 0);
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string text(std::string_view s) { return be32(static_cast<std::uint32_t>(s.size())) + std::string(s); }

// Runs `body` with each of its allocations failing in turn until it makes
// no more; it must return every time, with `expect_ok` true of its result
// whenever no allocation failed. Returns how many allocations failed.
template <class Body, class Check>
int fail_each(Body body, Check expect_ok) {
  int failures = 0;
  for (long n = 0;; ++n) {
    t_failed = false;
    t_fail_in = n;
    const auto result = body();
    t_fail_in = -1;
    if (!t_failed) {
      EXPECT_TRUE(expect_ok(result)) << "allocation " << n;
      return failures;
    }
    ++failures;
  }
}

// The calls without a JSON reply give their failure value.
TEST(OutOfMemory, OtherCallsGiveTheirFailureValue) {
  std::string out(4096, '\0');
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  const auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };

  const std::string reading = "D.S.AAECAwQF|t1>K.C:TVK|";
  EXPECT_GE(fail_each([&] { return lx_auto_decompose_input(bytes(reading), reading.size(), o, out.size()); },
                      [](std::int32_t rc) { return rc > 0; }),
            0);

  const std::uint64_t h = lx_fusion_state_create_v1();
  ASSERT_NE(h, 0u);
  const std::string seed = be32(7) + be32(1) + be32(24) + text("D.{TS}|k>\x01:\x01|") + be32(2) +
                           text("a") + text("u");
  EXPECT_GT(fail_each([&] { return lx_fusion_state_seed_v1(h, bytes(seed), seed.size()); },
                      [](std::int32_t rc) { return rc == 1; }),
            0);
  const std::string heartbeat = be32(7) + "\x7f" + be32(24) + text("AAECAwQF") + be32(0);
  fail_each([&] { return lx_fusion_state_receive_apply_v1(h, bytes(heartbeat), heartbeat.size(), o, out.size()); },
            [](std::int32_t rc) { return rc >= 0; });
  const std::string apply = be32(7) + std::string(1, '\0') + text("D.{TS}|k>\x01:\x01|") + be32(2) +
                            text("b") + text("u");
  fail_each([&] { return lx_fusion_state_apply_v1(h, bytes(apply), apply.size(), o, out.size()); },
            [](std::int32_t rc) { return rc > 0; });
  EXPECT_EQ(lx_fusion_state_free_v1(h), 1);
  fail_each([] { return lx_fusion_state_create_v1(); }, [](std::uint64_t got) { return got != 0; });

  // A compressor with one unit, a fact and a batch of it.
  const std::string blob = be32(4) + std::string(1, '\1') + be32(1) + text("celsius") + text("C") +
                           be32(1) + text("ok") + text("K");
  std::uint64_t c = 0;
  fail_each([&] { return c = lx_compressor_create_v1(bytes(blob), blob.size()); },
            [](std::uint64_t got) { return got != 0; });
  ASSERT_NE(c, 0u);
  std::string fact = text("D") + text("ok");
  for (int i = 7; i >= 0; --i) fact.push_back(i == 7 ? '\x41' : '\0');  // 2^19 as binary64
  fact += be32(1) + text("t1") + text("ok");
  for (int i = 0; i < 8; ++i) fact.push_back(i == 0 ? '\x40' : '\0');  // 2.0
  fact += text("celsius") + be32(0xFFFFFFFF) + be32(0xFFFFFFFF) + be32(0xFFFFFFFF);
  fail_each([&] { return lx_compress_fact_v1(c, bytes(fact), fact.size(), o, out.size()); },
            [](std::int32_t rc) { return rc > 0; });
  std::string batch;
  for (int i = 7; i >= 0; --i) batch.push_back(static_cast<char>(c >> (8 * i)));
  batch += std::string(7, '\0') + "\x09" + be32(1) + be32(0) + be32(7) + std::string(1, '\0') +
           text(fact);
  fail_each([&] { return lx_pipeline_batch_v1(bytes(batch), batch.size(), o, out.size()); },
            [](std::int32_t rc) { return rc > 0; });
  EXPECT_EQ(lx_compressor_free_v1(c), 1);
}

}  // namespace
