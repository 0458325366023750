// The batch call: request and reply records, packet kinds per item in
// order, items that produce no packet, requests that produce no reply, and
// when registry files are read and written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/context_cache.h"
#include "lumbravexion_tessel.h"
#include "tests/support/seal_packet.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr char SENTINEL = '\xA5';
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

// 1700000000000 ms, the timestamp of every sample fact.
const std::string TS = "\x01\x8b\xcf\xe5\x68\x00"s;
const std::string COMPACT = "D1.1.AYvP5WgA|t1>K.C:TVK|";

std::uint64_t fresh_ctx() {
  static std::uint64_t next = 70'000;
  return next++;
}

using lx_test::TempDir;

// ---- Records -----------------------------------------------------------------

void append_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

void append_be64(std::string& out, std::uint64_t v) {
  append_be32(out, static_cast<std::uint32_t>(v >> 32));
  append_be32(out, static_cast<std::uint32_t>(v));
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + k]);
  return v;
}

void append_text(std::string& out, std::string_view s) {
  append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void append_f64(std::string& out, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  append_be64(out, bits);
}

struct Sensor {
  std::string id, state;
  double value;
  std::string unit;
};

struct Fact {
  std::string id = "D1";
  std::string state = "ONLINE";
  double ts = 1700000000.0;
  std::vector<Sensor> sensors = {{"t1", "ok", 21.5, "Celsius"}};
};

std::string fact_record(const Fact& f) {
  std::string r;
  append_text(r, f.id);
  append_text(r, f.state);
  append_f64(r, f.ts);
  append_be32(r, static_cast<std::uint32_t>(f.sensors.size()));
  for (const Sensor& s : f.sensors) {
    append_text(r, s.id);
    append_text(r, s.state);
    append_f64(r, s.value);
    append_text(r, s.unit);
  }
  for (int i = 0; i < 3; ++i) append_be32(r, 0xFFFFFFFF);  // no geohash, url, msg
  return r;
}

Fact with_value(double v) {
  Fact f;
  f.sensors[0].value = v;
  return f;
}

// Precision 4, seconds to milliseconds; celsius is C, online 1 and ok K.
std::uint64_t compressor() {
  static const std::uint64_t handle = [] {
    std::string blob;
    append_be32(blob, 4);
    blob.push_back(1);
    append_be32(blob, 1);
    append_text(blob, "celsius");
    append_text(blob, "C");
    append_be32(blob, 2);
    append_text(blob, "online");
    append_text(blob, "1");
    append_text(blob, "ok");
    append_text(blob, "K");
    return lx_compressor_create_v1(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  }();
  return handle;
}

struct Item {
  std::uint32_t aid = 7;
  std::uint8_t force_full = 0;
  std::string fact = fact_record(Fact{});
};

std::string item_bytes(const Item& it) {
  std::string r;
  append_be32(r, it.aid);
  r.push_back(static_cast<char>(it.force_full));
  append_text(r, it.fact);
  return r;
}

// The 24-byte header and root; items follow.
std::string header(std::uint64_t ctx, std::uint32_t count, std::string_view root = "",
                   std::uint64_t handle = compressor()) {
  std::string r;
  append_be64(r, handle);
  append_be64(r, ctx);
  append_be32(r, count);
  append_text(r, root);
  return r;
}

std::string request(std::uint64_t ctx, const std::vector<Item>& items, std::string_view root = "",
                    std::uint64_t handle = compressor()) {
  std::string r = header(ctx, static_cast<std::uint32_t>(items.size()), root, handle);
  for (const Item& it : items) r += item_bytes(it);
  return r;
}

struct Reply {
  std::int32_t rc;
  std::string bytes;
};

// Calls with a buffer of `cap` sentinel bytes (null when `cap` is 0) and
// checks that nothing past the reply was touched.
Reply batch(std::string_view req, std::size_t cap = 1 << 16) {
  std::string out(cap, SENTINEL);
  const std::int32_t rc = lx_pipeline_batch_v1(
      req.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
      cap ? reinterpret_cast<std::uint8_t*>(out.data()) : nullptr, cap);
  const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) : 0;
  EXPECT_LE(written, cap);
  EXPECT_EQ(out.find_first_not_of(SENTINEL, written), std::string::npos)
      << "bytes past the reply were written";
  return {rc, out.substr(0, written)};
}

struct Entries {
  std::uint32_t count = 0;
  std::vector<std::string> packets;  // empty string: an empty entry
};

// The reply record, which must parse exactly to its end.
Entries entries(const Reply& r) {
  Entries e;
  EXPECT_GE(r.rc, 4);
  if (r.rc < 4) return e;
  e.count = be32(r.bytes, 0);
  std::size_t at = 4;
  while (at < r.bytes.size()) {
    EXPECT_LE(at + 4, r.bytes.size()) << "entry length cut short";
    if (at + 4 > r.bytes.size()) break;
    const std::uint32_t len = be32(r.bytes, at);
    EXPECT_LE(at + 4 + len, r.bytes.size()) << "entry cut short";
    e.packets.push_back(r.bytes.substr(at + 4, len));
    at += 4 + len;
  }
  return e;
}

Entries run(const std::vector<Item>& items, std::uint64_t ctx, std::string_view root = "") {
  return entries(batch(request(ctx, items, root)));
}

// The packet a sender with one route entry builds.
std::string packet(std::uint8_t cmd, std::uint32_t aid, std::uint8_t tid, std::string_view body,
                   std::string_view ts = TS) {
  std::string p;
  p.push_back(static_cast<char>(cmd));
  p.push_back(1);
  append_be32(p, aid);
  p.push_back(static_cast<char>(tid));
  p.append(ts);
  const std::size_t body_at = p.size();
  p.append(body);
  return lx_test::seal_packet(std::move(p), body_at);
}

std::string full(std::uint32_t aid, std::string_view compact = COMPACT, std::uint8_t tid = 24,
                 std::string_view ts = TS) {
  return packet(CMD_FULL, aid, tid, std::to_string(aid) + ";" + std::string(compact), ts);
}

std::string heartbeat(std::uint32_t aid, std::uint8_t tid = 24) {
  return packet(CMD_HEARTBEAT, aid, tid, "");
}

// ---- Tests -------------------------------------------------------------------

TEST(PipelineBatch, CompressorSampleIsTheExpectedText) {
  ASSERT_NE(compressor(), 0u);
  const std::string rec = fact_record(Fact{});
  std::string out(64, '\0');
  const std::int32_t n =
      lx_compress_fact_v1(compressor(), reinterpret_cast<const std::uint8_t*>(rec.data()),
                          rec.size(), reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  EXPECT_EQ(out.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), COMPACT);
}

TEST(PipelineBatch, NoItems) {
  const std::uint64_t ctx = fresh_ctx();
  const Reply r = batch(header(ctx, 0));
  EXPECT_EQ(r.rc, 4);
  EXPECT_EQ(r.bytes, "\0\0\0\0"s);
  // Bytes after the N-th item are ignored.
  EXPECT_EQ(batch(header(ctx, 0) + item_bytes({})).bytes, "\0\0\0\0"s);
  const Entries e = run({{}}, ctx);
  ASSERT_EQ(e.packets.size(), 1u);
  EXPECT_EQ(e.packets[0], full(7));  // nothing was encoded before
}

TEST(PipelineBatch, FullThenHeartbeatThenDifference) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string f21 = fact_record(with_value(21.5));
  const std::string f22 = fact_record(with_value(22.0));  // 220000 is Veo
  const Entries e = run({{7, 0, f21}, {7, 0, f21}, {7, 0, f22}, {7, 0, f22}, {7, 0, f21}}, ctx);
  EXPECT_EQ(e.count, 5u);
  ASSERT_EQ(e.packets.size(), 5u);
  EXPECT_EQ(e.packets[0], full(7));
  EXPECT_EQ(e.packets[0].substr(13, 27), "7;D1.1.AYvP5WgA|t1>K.C:TVK|");
  EXPECT_EQ(e.packets[1], heartbeat(7));
  EXPECT_EQ(e.packets[1], "\x7f\x01\x00\x00\x00\x07\x18\x01\x8b\xcf\xe5\x68\x00\x00\x66\xe1"s);
  EXPECT_EQ(e.packets[2], packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s));
  EXPECT_EQ(e.packets[3], heartbeat(7));
  EXPECT_EQ(e.packets[4], packet(CMD_DIFF, 7, 24, "\x02\x03TVK"s));

  // The context remembers across calls.
  EXPECT_EQ(run({{7, 0, f21}}, ctx).packets, std::vector<std::string>{heartbeat(7)});
  EXPECT_EQ(run({{7, 0, f21}}, fresh_ctx()).packets, std::vector<std::string>{full(7)});
}

TEST(PipelineBatch, FullPacketBodyCarriesTheSourceId) {
  const std::uint64_t ctx = fresh_ctx();
  const std::uint32_t aids[] = {0, 1, 10, 4294967295u, 7};
  std::vector<Item> items;
  for (const std::uint32_t aid : aids) items.push_back({aid, 0, fact_record(Fact{})});
  const Entries e = run(items, ctx);
  ASSERT_EQ(e.packets.size(), std::size(aids));
  // Each source has its own templates, so each starts with a full packet.
  for (std::size_t i = 0; i < std::size(aids); ++i) {
    SCOPED_TRACE(aids[i]);
    EXPECT_EQ(e.packets[i], full(aids[i]));
  }
  EXPECT_EQ(e.packets[0].substr(13, 2), "0;");
  EXPECT_EQ(e.packets[3].substr(13, 11), "4294967295;");
}

TEST(PipelineBatch, NewTemplatesOfOneSource) {
  const std::uint64_t ctx = fresh_ctx();
  Fact two = Fact{};
  two.sensors.push_back({"h1", "ok", 40.25, "%"});
  Fact other_id = Fact{};
  other_id.id = "D2";
  const Entries e = run({{7, 0, fact_record(Fact{})},
                         {7, 0, fact_record(two)},
                         {7, 0, fact_record(other_id)},
                         {7, 0, fact_record(Fact{})},
                         {7, 0, fact_record(two)}},
                        ctx);
  ASSERT_EQ(e.packets.size(), 5u);
  EXPECT_EQ(e.packets[0], full(7, COMPACT, 24));
  EXPECT_EQ(e.packets[1], full(7, COMPACT + "h1>K.%:1GHW|", 25));
  EXPECT_EQ(e.packets[2], full(7, "D2.1.AYvP5WgA|t1>K.C:TVK|", 26));
  EXPECT_EQ(e.packets[3], heartbeat(7, 24));
  EXPECT_EQ(e.packets[4], heartbeat(7, 25));
}

TEST(PipelineBatch, ForceFull) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string f21 = fact_record(with_value(21.5));
  const std::string f22 = fact_record(with_value(22.0));
  const Entries e = run(
      {{7, 0, f21}, {7, 1, f21}, {7, 0xff, f21}, {7, 0, f21}, {7, 0x80, f22}, {7, 0, f22}}, ctx);
  ASSERT_EQ(e.packets.size(), 6u);
  EXPECT_EQ(e.packets[0], full(7));
  EXPECT_EQ(e.packets[1], full(7));
  EXPECT_EQ(e.packets[2], full(7));
  EXPECT_EQ(e.packets[3], heartbeat(7));
  // A forced full packet with a changed value records that value.
  EXPECT_EQ(e.packets[4], full(7, "D1.1.AYvP5WgA|t1>K.C:Veo|"));
  EXPECT_EQ(e.packets[5], heartbeat(7));
}

TEST(PipelineBatch, ItemWithoutPacketGetsAnEmptyEntry) {
  const std::string good = fact_record(Fact{});
  std::string bad_utf8_fact = fact_record(Fact{});
  bad_utf8_fact[4] = '\xff';  // first byte of the id
  std::string short_sensors = good;
  short_sensors[27] = 2;  // sensor count 2, one entry present
  Fact no_dot;
  no_dot.id = "a|b";  // the head is "a": no '.'
  struct Row {
    std::string what;
    std::string fact;
  };
  const Row rows[] = {
      {"empty", ""},
      {"trailing byte", good + "x"},
      {"cut short", good.substr(0, good.size() - 1)},
      {"count beyond entries", short_sensors},
      {"invalid UTF-8", bad_utf8_fact},
      {"does not decompose", fact_record(no_dot)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint64_t ctx = fresh_ctx();
    const Reply r = batch(request(ctx, {{7, 0, row.fact}, {7, 0, good}, {7, 0, row.fact}}));
    const Entries e = entries(r);
    EXPECT_EQ(e.count, 3u);
    ASSERT_EQ(e.packets.size(), 3u);
    EXPECT_EQ(e.packets[0], "");
    // The item was not encoded: the good fact is still new.
    EXPECT_EQ(e.packets[1], full(7));
    EXPECT_EQ(e.packets[2], "");
    EXPECT_EQ(r.bytes.substr(0, 8), "\0\0\0\3\0\0\0\0"s);
    EXPECT_EQ(r.bytes.substr(r.bytes.size() - 4), "\0\0\0\0"s);
  }
}

// A fact the compressor refuses (a text a receiver would split or rebuild
// differently) gets an empty entry, changes nothing, and the batch goes on:
// the ids "X;D1" and "Y;D1", which once shared one template, a slot
// byte in a key or the device id, a '.' in a sensor state and a unit
// holding ';'.
TEST(PipelineBatch, FactsNoReceiverCouldReadBackGetEmptyEntries) {
  std::vector<Fact> refused(7);
  refused[0].id = "X;D1";
  refused[1].id = "Y;D1";
  refused[2].sensors[0].id = "t\x01";
  refused[3].id = "D\x01";
  refused[4].sensors[0].state = "o.k";
  refused[5].sensors[0].unit = "C;x";
  refused[6].id = "D.1";
  std::vector<Item> items;
  for (const Fact& f : refused) items.push_back({7, 0, fact_record(f)});
  items.push_back({7, 0, fact_record(Fact{})});
  const Entries e = run(items, fresh_ctx());
  ASSERT_EQ(e.packets.size(), items.size());
  for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(e.packets[i], "") << i;
  EXPECT_EQ(e.packets.back(), full(7));  // template 24: the refused facts took no id
}

TEST(PipelineBatch, ValueTooLongForADifferenceGoesWhole) {
  // No state code: the state travels as written, in value 0.
  auto with_state = [](char c) {
    Fact f;
    f.sensors[0].state = std::string(300, c);
    return fact_record(f);
  };
  auto reading = [](char c) { return "D1.1.AYvP5WgA|t1>" + std::string(300, c) + ".C:TVK|"; };
  const std::uint64_t ctx = fresh_ctx();
  const Entries e = run({{7, 0, with_state('a')},
                         {7, 0, with_state('b')},
                         {7, 0, with_state('b')},
                         {7, 1, with_state('b')}},
                        ctx);
  ASSERT_EQ(e.packets.size(), 4u);
  EXPECT_EQ(e.packets[0], full(7, reading('a')));
  // 302 bytes cannot travel in a difference.
  EXPECT_EQ(e.packets[1], full(7, reading('b')));
  EXPECT_EQ(e.packets[2], heartbeat(7));
  EXPECT_EQ(e.packets[3], full(7, reading('b')));
}

TEST(PipelineBatch, ItemCutShortEndsTheReply) {
  const std::string good = item_bytes({});
  // Everything that can follow one complete item without forming a second.
  const std::string tails[] = {
      "",
      "\0\0"s,
      "\0\0\0\x07"s,
      "\0\0\0\x07\0"s,
      "\0\0\0\x07\0\0\0"s,
      good.substr(0, 9),
      good.substr(0, good.size() - 1),
  };
  for (const std::string& tail : tails) {
    SCOPED_TRACE(tail.size());
    const std::uint64_t ctx = fresh_ctx();
    const Reply r = batch(header(ctx, 3) + good + tail);
    const Entries e = entries(r);
    EXPECT_EQ(e.count, 3u);
    ASSERT_EQ(e.packets.size(), 2u);
    EXPECT_EQ(e.packets[0], full(7));
    EXPECT_EQ(e.packets[1], "");
    EXPECT_EQ(r.rc, static_cast<std::int32_t>(4 + 4 + full(7).size() + 4));
  }
  // An item count far beyond what the request holds.
  const Entries e = entries(batch(header(fresh_ctx(), 0xFFFFFFFF)));
  EXPECT_EQ(e.count, 0xFFFFFFFFu);
  EXPECT_EQ(e.packets, std::vector<std::string>{""});
}

TEST(PipelineBatch, RequestsWithoutReply) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string good = request(ctx, {{}});

  // Freed and never issued compressor handles.
  std::string blob;
  append_be32(blob, 4);
  blob.push_back(0);
  append_be32(blob, 0);
  append_be32(blob, 0);
  const std::uint64_t freed =
      lx_compressor_create_v1(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  ASSERT_NE(freed, 0u);
  ASSERT_EQ(lx_compressor_free_v1(freed), 1);

  std::vector<std::string> requests = {
      request(ctx, {{}}, "", 0),
      request(ctx, {{}}, "", freed),
      request(ctx, {{}}, "", 0xFFFFFFFFFFFFFFFFu),
  };
  for (std::size_t n = 0; n < 24; ++n) requests.push_back(good.substr(0, n));
  // The root runs past the end of the request.
  std::string past = header(ctx, 0, "abc");
  requests.push_back(past.substr(0, past.size() - 1));
  std::string huge = header(ctx, 0);
  huge[20] = huge[21] = huge[22] = huge[23] = '\xff';
  requests.push_back(huge + "root");
  std::string beyond = request(ctx, {{}});
  beyond[23] = static_cast<char>(beyond.size() - 24 + 1);
  requests.push_back(beyond);

  for (const std::string& req : requests) {
    SCOPED_TRACE(req.size());
    EXPECT_EQ(batch(req).rc, 0);
    EXPECT_EQ(batch(req, 0).rc, 0);
  }
  // None of them encoded anything on the context.
  EXPECT_EQ(run({{}}, ctx).packets, std::vector<std::string>{full(7)});

  // A root exactly as long as the rest of the request is fine.
  EXPECT_EQ(batch(header(fresh_ctx(), 0, "\xff\xfe")).bytes, "\0\0\0\0"s);
}

// A reply that did not reach the host carried packets never sent: each
// source of the batch sends its templates whole next.
TEST(PipelineBatch, ReplyBufferRule) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string req = request(ctx, {{}, {}});
  const std::size_t full_len = 4 + 4 + full(7).size() + 4 + heartbeat(7).size();
  EXPECT_EQ(batch(req, 0).rc, -static_cast<std::int32_t>(full_len));
  EXPECT_EQ(batch(req, full_len - 1).rc, -static_cast<std::int32_t>(full_len));
  const Reply r = batch(req, full_len);
  EXPECT_EQ(r.rc, static_cast<std::int32_t>(full_len));
  EXPECT_EQ(entries(r).packets, (std::vector<std::string>{full(7), heartbeat(7)}));
  const std::size_t hb_len = 4 + 2 * (4 + heartbeat(7).size());
  EXPECT_EQ(batch(req, hb_len).rc, static_cast<std::int32_t>(hb_len));
}

TEST(PipelineBatch, UnusableTimestampTokenLeavesStateAndRegistryAlone) {
  // The id's '|' would end the head early: "D.y|z.1.AYvP5WgA|..." has the
  // head D.y, so the token would be "y". The compressor refuses such an id,
  // with or without a forced full packet, before any state or file changes.
  Fact short_token;
  short_token.id = "D.y|z";
  const TempDir dir;
  const std::uint64_t ctx = fresh_ctx();
  Entries e = run({{7, 0, fact_record(short_token)},
                   {7, 1, fact_record(short_token)},
                   {7, 0, fact_record(Fact{})}},
                  ctx, dir.str());
  ASSERT_EQ(e.packets.size(), 3u);
  EXPECT_EQ(e.packets[0], "");
  EXPECT_EQ(e.packets[1], "");
  EXPECT_EQ(e.packets[2], full(7));  // still template 24
}

TEST(PipelineBatch, RegistryFiles) {
  const TempDir dir;
  const std::string f21 = fact_record(with_value(21.5));
  const std::string f22 = fact_record(with_value(22.0));
  const std::uint64_t ctx = fresh_ctx();
  EXPECT_EQ(run({{7, 0, f21}, {1234567, 0, f21}}, ctx, dir.str()).packets,
            (std::vector<std::string>{full(7), full(1234567)}));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "00" / "00" / "7.json"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "00" / "01" / "1234567.json"));

  // The context, made anew (as after its eviction), reads its own files:
  // no full packet needed.
  ASSERT_FALSE(lx::context_use(ctx).clear());
  EXPECT_EQ(run({{7, 0, f21}, {7, 0, f22}}, ctx, dir.str()).packets,
            (std::vector<std::string>{heartbeat(7), packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s)}));
  // Another context reads them too, but they are not its saves: its
  // receivers may hold anything, so each template goes whole first.
  EXPECT_EQ(run({{1234567, 0, f22}}, fresh_ctx(), dir.str()).packets,
            (std::vector<std::string>{full(1234567, "D1.1.AYvP5WgA|t1>K.C:Veo|")}));
  // The difference was saved.
  ASSERT_FALSE(lx::context_use(ctx).clear());
  EXPECT_EQ(run({{7, 0, f22}}, ctx, dir.str()).packets, std::vector<std::string>{heartbeat(7)});
}

// A failed save shows in no entry, unless the root holds the sync marker:
// then the item's entry is empty and the template's next packet is full.
TEST(PipelineBatch, FailedSaveUnderASyncRootGivesAnEmptyEntry) {
  const std::string f21 = fact_record(with_value(21.5));
  const std::string f22 = fact_record(with_value(22.0));
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked);
    const TempDir dir;
    if (marked) std::ofstream(dir.path() / ".registry-sync");
    const std::uint64_t ctx = fresh_ctx();
    EXPECT_EQ(run({{7, 0, f21}}, ctx, dir.str()).packets, std::vector<std::string>{full(7)});
    const fs::path file = dir.path() / "00" / "00" / "7.json";
    fs::remove(file);
    fs::create_directories(file);
    const std::vector<std::string> failed = run({{7, 0, f22}}, ctx, dir.str()).packets;
    EXPECT_EQ(failed, std::vector<std::string>{marked ? "" : packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s)});
    fs::remove(file);
    // The same fact again: the pending save is written; a marked root sends
    // the template whole, as no receiver got the failed item's packet.
    EXPECT_EQ(run({{7, 0, f22}}, ctx, dir.str()).packets,
              std::vector<std::string>{marked ? full(7, "D1.1.AYvP5WgA|t1>K.C:Veo|") : heartbeat(7)});
    EXPECT_TRUE(fs::is_regular_file(file));
  }
}

TEST(PipelineBatch, RootThatIsNotUtf8IsNoRoot) {
  const TempDir dir;
  const std::string f21 = fact_record(with_value(21.5));
  // A file where the unusable root would lead, made from a valid save.
  const std::string bad_root = dir.str() + "/r\xff";
  const TempDir good;
  const std::uint64_t saver = fresh_ctx();
  ASSERT_EQ(run({{7, 0, f21}}, saver, good.str()).packets.size(), 1u);
  fs::create_directories(fs::path(bad_root) / "00" / "00");
  fs::copy_file(good.path() / "00" / "00" / "7.json", fs::path(bad_root) / "00" / "00" / "7.json");
  ASSERT_FALSE(lx::context_use(saver).clear());
  ASSERT_EQ(run({{7, 0, f21}}, saver, good.str()).packets,
            std::vector<std::string>{heartbeat(7)});

  for (const std::string& root : {bad_root, dir.str() + "/\xc3", dir.str() + "/\xed\xa0\x80"}) {
    SCOPED_TRACE(root);
    // Not read: the fact is new to the context.
    EXPECT_EQ(run({{7, 0, f21}}, fresh_ctx(), root).packets, std::vector<std::string>{full(7)});
  }
  // Not written: nothing beside the planted file.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    files += entry.is_regular_file() ? 1 : 0;
  }
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename().string(), "r\xff");
}

TEST(PipelineBatch, NoRootWritesNothing) {
  const TempDir dir;
  const bool had_top = fs::exists("/00");
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const std::uint64_t ctx = fresh_ctx();
  const Entries e = run({{7, 0, fact_record(with_value(21.5))},
                         {7, 0, fact_record(with_value(22.0))},
                         {8, 0, fact_record(with_value(21.5))}},
                        ctx);
  fs::current_path(before);
  EXPECT_EQ(e.packets.size(), 3u);
  EXPECT_TRUE(dir.empty());
  if (!had_top) {
    EXPECT_FALSE(fs::exists("/00"));
  }
}

}  // namespace
