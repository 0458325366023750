// The JSON sending call through the shared library: request forms, source
// ids, packet kinds, reply sizes and the relay entry point.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

using namespace std::string_literals;

constexpr char SENTINEL = '\xA5';
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

const std::string INVALID_JSON = R"({"error":"invalid_json"})";
const std::string DECOMPOSE_FAILED = R"({"error":"auto_decompose_failed"})";

// The reading most tests send; source 7, template 24, timestamp 00..05.
const std::string READING = "7;D.S.AAECAwQF|k>a:1|";
const std::string FULL_PACKET =
    "\x3f\x01\x00\x00\x00\x07\x18\x00\x01\x02\x03\x04\x05"s + READING + "\xe7\xa1\x88"s;
const std::string HEARTBEAT = "\x7f\x01\x00\x00\x00\x07\x18\x00\x01\x02\x03\x04\x05\x00\x2c\xec"s;
// READING with its last value changed to 2.
const std::string DIFF_PACKET =
    "\xaa\x01\x00\x00\x00\x07\x18\x00\x01\x02\x03\x04\x05\x02\x01\x32\x5d\x51\xe8"s;

// Contexts are process-wide: every test takes ids of its own.
std::uint64_t fresh_ctx() {
  static std::uint64_t next = 10'000;
  return next++;
}

using Entry = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

struct Reply {
  std::int32_t rc;
  std::string bytes;  // what was written; empty unless rc > 0
  bool operator==(const Reply&) const = default;
};

void PrintTo(const Reply& r, std::ostream* os) {
  static constexpr char HEX[] = "0123456789abcdef";
  *os << "rc " << r.rc << ", bytes";
  for (const char ch : r.bytes) {
    const auto b = static_cast<unsigned char>(ch);
    *os << ' ' << HEX[b >> 4] << HEX[b & 15];
  }
}

// Calls with a buffer of `cap` sentinel bytes (null when `cap` is 0) and
// checks that nothing past the reply was touched.
Reply call(Entry fn, std::string_view req, std::size_t cap = 4096) {
  std::string out(cap, SENTINEL);
  const std::int32_t rc = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                             cap ? reinterpret_cast<std::uint8_t*>(out.data()) : nullptr, cap);
  const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) : 0;
  EXPECT_LE(written, cap);
  EXPECT_EQ(out.find_first_not_of(SENTINEL, written), std::string::npos)
      << "bytes past the reply were written for " << req;
  return {rc, out.substr(0, written)};
}

Reply run(std::string_view req, std::size_t cap = 4096) {
  return call(lx_fusion_run_json_v1, req, cap);
}

// {"ctx_id":<ctx>,"raw_input":"<raw>"<extra>}; `raw` and `extra` are JSON
// source text.
std::string request(std::uint64_t ctx, std::string_view raw, std::string_view extra = "") {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + std::string(raw) + "\"" +
         std::string(extra) + "}";
}

struct Packet {
  std::array<std::uint64_t, 9> meta{};
  std::string body;
  std::uint8_t cmd() const { return static_cast<std::uint8_t>(meta[0]); }
  std::uint32_t aid() const { return static_cast<std::uint32_t>(meta[5]); }
  std::uint64_t tid() const { return meta[6]; }
};

// A reply that must be a well-formed packet with one route entry.
Packet packet_of(const Reply& r) {
  Packet p;
  EXPECT_GE(r.rc, 16) << "no packet";
  if (r.rc < 16) return p;
  const auto* data = reinterpret_cast<const std::uint8_t*>(r.bytes.data());
  EXPECT_EQ(lx_parse_header_min(data, r.bytes.size(), p.meta.data(), p.meta.size()), 1);
  EXPECT_EQ(p.meta[3], 1u) << "route count";
  EXPECT_EQ(p.meta[8], 1u) << "CRC-16";
  p.body = r.bytes.substr(13, r.bytes.size() - 16);
  EXPECT_EQ(static_cast<std::uint8_t>(r.bytes[r.bytes.size() - 3]),
            lx_crc8(data + 13, p.body.size(), 0x07, 0x00))
      << "CRC-8";
  return p;
}

TEST(FusionRun, FullThenHeartbeatThenDifference) {
  // The default context: ctx_id absent, 0 and 1 all name it.
  EXPECT_EQ(run(R"({"raw_input":"7;D.S.AAECAwQF|k>a:1|"})"), (Reply{37, FULL_PACKET}));
  EXPECT_EQ(run(R"({"raw_input":"7;D.S.AAECAwQF|k>a:1|"})"), (Reply{16, HEARTBEAT}));
  EXPECT_EQ(run(R"({"ctx_id":1,"raw_input":"7;D.S.AAECAwQF|k>a:2|"})"), (Reply{19, DIFF_PACKET}));
  EXPECT_EQ(run(R"({"ctx_id":0,"raw_input":"7;D.S.AAECAwQF|k>a:2|"})"), (Reply{16, HEARTBEAT}));
}

TEST(FusionRun, DifferenceCarriesOnlyTheChangedValues) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string head = "7;D.S.AAECAwQF|";
  EXPECT_EQ(packet_of(run(request(ctx, head + "a>v0:v1|b>v2:v3|c>v4:v5|d>v6:v7|e>v8:v9|"))).cmd(),
            CMD_FULL);
  // Values 1 and 9 of ten change.
  EXPECT_EQ(run(request(ctx, head + "a>v0:21.5|b>v2:v3|c>v4:v5|d>v6:v7|e>v8:7|")).bytes,
            "\xaa\x01\x00\x00\x00\x07\x18\x00\x01\x02\x03\x04\x05"
            "\x02\x02\x04\x32\x31\x2e\x35\x01\x37\xd9\x12\x4f"s);
  // Value 0 becomes empty: a two-byte mask and one zero length byte.
  const Packet p = packet_of(run(request(ctx, head + "a>:21.5|b>v2:v3|c>v4:v5|d>v6:v7|e>v8:7|")));
  EXPECT_EQ(p.cmd(), CMD_DIFF);
  EXPECT_EQ(p.body, "\x00\x01\x00"s);
  // Equal bytes, not equal numbers: 1.0 to 1.00 is a change.
  packet_of(run(request(ctx, "7;N.AAECAwQF|x>1.0:u|")));
  EXPECT_EQ(packet_of(run(request(ctx, "7;N.AAECAwQF|x>1.00:u|"))).body, "\x01\x04" + "1.00"s);
}

TEST(FusionRun, StrategyForcesFullOnlyForTheTwoNamesInAnyCase) {
  struct Row {
    const char* strategy;  // JSON source text of the string
    bool forces;
  };
  const Row rows[] = {
      {"full", true},         {"FULL", true},          {"Full_Packet", true}, {"full_packet", true},
      {"fUlL_pAcKeT", true},  {"full ", false},        {" full", false},      {"fullpacket", false},
      {"full-packet", false}, {"full_packet ", false}, {"", false},           {"normal", false},
      {"full\\u0000", false}, {"\\uff46ull", false},   {"FULL\\t", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.strategy);
    const std::uint64_t ctx = fresh_ctx();
    ASSERT_EQ(packet_of(run(request(ctx, READING))).cmd(), CMD_FULL);
    const std::string extra = R"(,"strategy":")" + std::string(row.strategy) + "\"";
    const Packet p = packet_of(run(request(ctx, READING, extra)));
    EXPECT_EQ(p.cmd(), row.forces ? CMD_FULL : CMD_HEARTBEAT);
    EXPECT_EQ(p.tid(), 24u);
    EXPECT_EQ(p.body, row.forces ? READING : "");
  }
}

TEST(FusionRun, ForcedFullRecordsTheValuesItCarries) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string full = R"(,"strategy":"full")";
  EXPECT_EQ(run(request(ctx, READING, full)).bytes, FULL_PACKET);
  EXPECT_EQ(run(request(ctx, READING)).bytes, HEARTBEAT);
  EXPECT_EQ(packet_of(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|", full))).cmd(), CMD_FULL);
  EXPECT_EQ(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|")).bytes, HEARTBEAT);
}

TEST(FusionRun, SrcAidOverridesThePrefix) {
  const std::uint64_t ctx = fresh_ctx();
  Packet p = packet_of(run(request(ctx, READING, R"(,"src_aid":9)")));
  EXPECT_EQ(p.cmd(), CMD_FULL);
  EXPECT_EQ(p.aid(), 9u);
  EXPECT_EQ(p.body, READING);  // the prefix still travels

  // Source 7 has its own history; 9 remembers the reading.
  p = packet_of(run(request(ctx, READING)));
  EXPECT_EQ(p.cmd(), CMD_FULL);
  EXPECT_EQ(p.aid(), 7u);
  p = packet_of(run(request(ctx, READING, R"(,"src_aid":9)")));
  EXPECT_EQ(p.cmd(), CMD_HEARTBEAT);
  EXPECT_EQ(p.aid(), 9u);

  // 0 is a source id like any other, not "absent".
  p = packet_of(run(request(ctx, READING, R"(,"src_aid":0)")));
  EXPECT_EQ(p.cmd(), CMD_FULL);
  EXPECT_EQ(p.aid(), 0u);
  EXPECT_EQ(packet_of(run(request(ctx, READING, R"(,"src_aid":4294967295)"))).aid(), 4294967295u);
}

TEST(FusionRun, SourceIdFromPrefix) {
  struct Row {
    std::string prefix;  // JSON source text
    std::uint32_t aid;
  };
  std::vector<Row> rows = {
      {" 7 ;", 7},
      {"+7;", 7},
      {"007;", 7},
      {"4294967295;", 4294967295u},
      {"+0;", 0},
      {"-7;", 0},
      {"7a;", 0},
      {"7 7;", 0},
      {"++7;", 0},
      {"+;", 0},
      {" ;", 0},
      {";", 0},
      {"4294967296;", 0},
      {"99999999999999999999;", 0},
      {"0x7;", 0},
      {"\\u0667;", 0},  // ARABIC-INDIC DIGIT SEVEN
      {"", 0},          // no ';' at all
      {"7;8;", 7},      // the first ';' ends the prefix
  };
  // Every Unicode White_Space character is trimmed on both sides.
  for (const char* ws :
       {"\\t", "\\n", "\\u000b", "\\f", "\\r", " ", "\\u0085", "\\u00a0", "\\u1680", "\\u2000",
        "\\u2005", "\\u200a", "\\u2028", "\\u2029", "\\u202f", "\\u205f", "\\u3000"}) {
    rows.push_back({std::string(ws) + "7" + ws + ";", 7});
    rows.push_back({std::string(ws) + ws + "7;", 7});
  }
  // Neither are these, so they make the prefix unreadable.
  for (const char* not_ws : {"\\u200b", "\\u180e", "\\ufeff", "\\u2060", "\\u00ad", "\\u001f"}) {
    rows.push_back({std::string(not_ws) + "7;", 0});
    rows.push_back({"7" + std::string(not_ws) + ";", 0});
  }

  const std::uint64_t ctx = fresh_ctx();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    const Packet p = packet_of(run(request(ctx, row.prefix + "D.S.AAECAwQF|k>a:1|")));
    EXPECT_EQ(p.aid(), row.aid);
  }
}

TEST(FusionRun, MalformedRequestsAreInvalidJson) {
  const std::string raw = R"("raw_input":"7;D.S.AAECAwQF|k>a:1|")";
  const std::string r = R"("7;D.S.AAECAwQF|k>a:1|")";
  std::string deep = "{" + raw + R"(,"x":)" + std::string(127, '[') + std::string(127, ']') + "}";
  const std::vector<std::string> requests = {
      // ctx_id
      R"({"ctx_id":-1,)" + raw + "}",
      R"({"ctx_id":1.5,)" + raw + "}",
      R"({"ctx_id":1.0,)" + raw + "}",
      R"({"ctx_id":1e2,)" + raw + "}",
      R"({"ctx_id":"1",)" + raw + "}",
      R"({"ctx_id":null,)" + raw + "}",
      R"({"ctx_id":18446744073709551616,)" + raw + "}",
      R"({"ctx_id":1,"ctx_id":2,)" + raw + "}",
      // raw_input
      R"({"raw_input":null})",
      R"({"raw_input":5})",
      R"({"raw_input":["7;D.S.AAECAwQF|k>a:1|"]})",
      R"({"ctx_id":5})",
      R"({})",
      "{" + raw + "," + raw + "}",
      // strategy, src_aid, registry_root
      "{" + raw + R"(,"strategy":null})",
      "{" + raw + R"(,"strategy":1})",
      "{" + raw + R"(,"strategy":"","strategy":""})",
      "{" + raw + R"(,"src_aid":4294967296})",
      "{" + raw + R"(,"src_aid":-1})",
      "{" + raw + R"(,"src_aid":7.0})",
      "{" + raw + R"(,"src_aid":"7"})",
      "{" + raw + R"(,"src_aid":1,"src_aid":1})",
      "{" + raw + R"(,"registry_root":5})",
      "{" + raw + R"(,"registry_root":false})",
      "{" + raw + R"(,"registry_root":null,"registry_root":null})",
      // array form
      "[]",
      "[5]",
      "[5," + r + R"(,"",null,null,6])",
      "[-1," + r + "]",
      "[5," + r + ",null]",
      "[null," + r + "]",
      "[5,null]",
      // not one JSON value
      "{" + raw + "} x",
      "{" + raw + "},",
      "{" + raw + "}{}",
      "{" + raw + ",}",
      "{" + raw,
      R"({"raw_input":"7;D.S.AAECAwQF|k>a:1|)",
      "\v{" + raw + "}",
      " ",
      // invalid UTF-8 anywhere in the text
      "{\"raw_input\":\"7;D.S.AAECAwQF|k>\xff:1|\"}",
      "{\"raw_input\":\"7;D.S.AAECAwQF|k>\xc0\xaf:1|\"}",
      "{\"raw_input\":\"7;D.S.AAECAwQF|k>\xed\xa0\x80:1|\"}",
      "{" + raw + ",\"x\xe3\x80\":1}",
      // raw control byte inside a string
      "{\"raw_input\":\"7;D.S.AAECAwQF|k>a\t:1|\"}",
      // 128 levels
      deep,
      // other top-level values
      r,
      "5",
      "null",
      "true",
  };
  for (const std::string& req : requests) {
    SCOPED_TRACE(req);
    EXPECT_EQ(run(req), (Reply{24, INVALID_JSON}));
  }
}

TEST(FusionRun, AcceptedRequestForms) {
  struct Row {
    std::function<std::string(std::uint64_t ctx)> make;
    std::uint32_t aid;
  };
  const std::string r = R"("7;D.S.AAECAwQF|k>a:1|")";
  const auto c = [](std::uint64_t ctx) { return std::to_string(ctx); };
  const Row rows[] = {
      {[&](auto ctx) { return "[" + c(ctx) + "," + r + "]"; }, 7},
      {[&](auto ctx) { return "[" + c(ctx) + "," + r + R"(,"",null,null])"; }, 7},
      {[&](auto ctx) { return "[" + c(ctx) + "," + r + R"(,"x",9,""])"; }, 9},
      {[&](auto ctx) { return R"({"raw_input":)" + r + R"(,"ctx_id":)" + c(ctx) + "}"; }, 7},
      {[&](auto ctx) { return request(ctx, "7;D.S.AAECAwQF|k>a:1|", R"(,"src_aid":null)"); }, 7},
      {[&](auto ctx) { return request(ctx, "7;D.S.AAECAwQF|k>a:1|", R"(,"registry_root":null)"); },
       7},
      {[&](auto ctx) { return request(ctx, "7;D.S.AAECAwQF|k>a:1|", R"(,"strategy":"")"); }, 7},
      {[&](auto ctx) {
         return request(ctx, "7;D.S.AAECAwQF|k>a:1|",
                        R"(,"extra":[1,{"ctx_id":-1}],"Raw_Input":null)");
       },
       7},
      {[&](auto ctx) { return " \t\r\n" + request(ctx, "7;D.S.AAECAwQF|k>a:1|") + "\n\t \r"; }, 7},
      // The reading is the decoded string, not its JSON source.
      {[&](auto ctx) { return request(ctx, "\\u0037;D.S.AAECAwQF|k\\u003ea:1\\/"); }, 7},
      {[&](auto ctx) {
         return request(ctx, "7;D.S.AAECAwQF|k>a:1|",
                        R"(,"x":)" + std::string(126, '[') + std::string(126, ']'));
       },
       7},
  };
  for (const Row& row : rows) {
    const std::uint64_t ctx = fresh_ctx();
    const std::string req = row.make(ctx);
    SCOPED_TRACE(req);
    std::string body = READING;
    if (req.find("\\/") != std::string::npos) body = "7;D.S.AAECAwQF|k>a:1/";
    const Packet p = packet_of(run(req));
    EXPECT_EQ(p.cmd(), CMD_FULL);
    EXPECT_EQ(p.aid(), row.aid);
    EXPECT_EQ(p.body, body);
    // The request named this context: it now knows the reading.
    const std::string again = R"({"ctx_id":)" + c(ctx) + R"(,"src_aid":)" +
                              std::to_string(row.aid) + R"(,"raw_input":")" + body + "\"}";
    EXPECT_EQ(packet_of(run(again)).cmd(), CMD_HEARTBEAT);
  }
  // The largest context id is an ordinary one.
  EXPECT_EQ(packet_of(run(R"({"ctx_id":18446744073709551615,)"
                          R"("raw_input":"7;D.S.AAECAwQF|k>a:1|"})"))
                .cmd(),
            CMD_FULL);
}

TEST(FusionRun, ReadingThatDoesNotDecompose) {
  const std::uint64_t ctx = fresh_ctx();
  for (const char* raw : {"7;DS|k>a:1|", "7;D.S.AAECAwQF", "X.T|k>a;b:1|", "", "7;", "7;|D.S|"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(run(request(ctx, raw)), (Reply{33, DECOMPOSE_FAILED}));
    EXPECT_EQ(run(request(ctx, raw), 33), (Reply{33, DECOMPOSE_FAILED}));
    EXPECT_EQ(run(request(ctx, raw), 32), (Reply{-33, ""}));
    EXPECT_EQ(run(request(ctx, raw), 0), (Reply{-33, ""}));
  }
}

// The loss options: repeat 1 to 16 and refresh any unsigned 64-bit number,
// in the object form only.
TEST(FusionRun, LossOptionsAreChecked) {
  struct Case {
    std::string members;
    bool valid;
  };
  const Case cases[] = {
      {R"(,"repeat":1)", true},
      {R"(,"repeat":16,"refresh":0)", true},
      {R"(,"refresh":18446744073709551615)", true},
      {R"(,"repeat":0)", false},
      {R"(,"repeat":17)", false},
      {R"(,"repeat":-1)", false},
      {R"(,"repeat":4.0)", false},
      {R"(,"repeat":"4")", false},
      {R"(,"repeat":null)", false},
      {R"(,"repeat":true)", false},
      {R"(,"refresh":-1)", false},
      {R"(,"refresh":1e3)", false},
      {R"(,"refresh":18446744073709551616)", false},
      {R"(,"refresh":null)", false},
      {R"(,"repeat":2,"repeat":2)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.members);
    const Reply r = run(request(fresh_ctx(), "7;D.S.AAECAwQF|k>a:1|", c.members));
    if (c.valid) {
      EXPECT_EQ(packet_of(r).cmd(), CMD_FULL);
    } else {
      EXPECT_EQ(r, (Reply{24, INVALID_JSON}));
    }
  }
  // The array form keeps its five values.
  EXPECT_EQ(run(R"([1,"7;D.S.AAECAwQF|k>a:1|","",null,null,4])"), (Reply{24, INVALID_JSON}));
}

// An unchanged reading sent again is a heartbeat only once the first R
// packets of its template went whole.
TEST(FusionRun, RepeatSendsTheFirstRPacketsWhole) {
  const std::uint64_t ctx = fresh_ctx();
  for (const std::uint8_t cmd : {CMD_FULL, CMD_FULL, CMD_FULL, CMD_HEARTBEAT, CMD_HEARTBEAT}) {
    EXPECT_EQ(packet_of(run(request(ctx, READING, R"(,"repeat":3)"))).cmd(), cmd);
  }
  // A change travels in three packets, then heartbeats follow.
  const std::string changed = "7;D.S.AAECAwQF|k>a:2|";
  for (const std::uint8_t cmd : {CMD_DIFF, CMD_DIFF, CMD_DIFF, CMD_HEARTBEAT}) {
    EXPECT_EQ(packet_of(run(request(ctx, changed, R"(,"repeat":3)"))).cmd(), cmd);
  }
}

TEST(FusionRun, InvalidJsonTextNeedsTwentyFourBytes) {
  EXPECT_EQ(run("not json", 24), (Reply{24, INVALID_JSON}));
  EXPECT_EQ(run("not json", 23), (Reply{-24, ""}));
  EXPECT_EQ(run("not json", 0), (Reply{-24, ""}));
}

TEST(FusionRun, NoRequestNoReply) {
  const std::string req = request(fresh_ctx(), READING);
  std::string out(4096, SENTINEL);
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  for (Entry fn : {lx_fusion_run_json_v1, lx_fusion_relay_json_v1}) {
    EXPECT_EQ(fn(nullptr, req.size(), o, out.size()), 0);
    EXPECT_EQ(fn(reinterpret_cast<const std::uint8_t*>(req.data()), 0, o, out.size()), 0);
    EXPECT_EQ(fn(nullptr, 0, nullptr, 0), 0);
  }
  EXPECT_EQ(out, std::string(4096, SENTINEL));
}

// A packet that did not reach the host (a buffer too small, or none, to
// learn the size) was never sent: the source's next packet is full, so that
// calling again with the same reading gives one every receiver rebuilds.
TEST(FusionRun, ReplyBufferRule) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string a = request(ctx, READING);
  const std::string b = request(ctx, "7;D.S.AAECAwQF|k>a:2|");
  const Reply whole = run(request(fresh_ctx(), "7;D.S.AAECAwQF|k>a:2|"));
  ASSERT_EQ(whole.rc, 37);

  EXPECT_EQ(run(a, 0), (Reply{-37, ""}));
  EXPECT_EQ(run(a, 36), (Reply{-37, ""}));
  EXPECT_EQ(run(a, 37), (Reply{37, FULL_PACKET}));
  EXPECT_EQ(run(a, 16), (Reply{16, HEARTBEAT}));

  // A one-value difference of 19 bytes, not delivered: then the full packet,
  // until one is.
  EXPECT_EQ(run(b, 0), (Reply{-19, ""}));
  EXPECT_EQ(run(b, 19), (Reply{-37, ""}));
  EXPECT_EQ(run(b, 37), whole);
  // The same for a heartbeat.
  EXPECT_EQ(run(b, 15), (Reply{-16, ""}));
  EXPECT_EQ(run(b, 36), (Reply{-37, ""}));
  EXPECT_EQ(run(b, 37), whole);
  EXPECT_EQ(run(b, 16), (Reply{16, HEARTBEAT}));
}

// A receiver could not tell such text from the placeholders of the
// reading's template, so the sender refuses it and keeps its state as it was.
TEST(FusionRun, ReadingsNoReceiverCouldRebuildAreRefused) {
  const std::uint64_t ctx = fresh_ctx();
  for (const std::string_view raw : {R"(7;D\u0001.S.AAECAwQF|k>a:1|)",
                                     R"(7;D.S.AAECAwQF|k\u0001>a:1|)",
                                     R"(7;D.S.AAECAwQF|k>a:1|note\u0001|)",
                                     R"(7;D{TS}.AAECAwQF|k>a:1|)"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(run(request(ctx, raw)), (Reply{33, DECOMPOSE_FAILED}));
  }
  // No id was taken.
  EXPECT_EQ(packet_of(run(request(ctx, READING))).tid(), 24u);
  // Inside a value, a slot byte or "{TS}" is text like any other.
  const Packet p = packet_of(run(request(ctx, R"(7;E.AAECAwQF|k>\u0001{TS}:1|)")));
  EXPECT_EQ(p.cmd(), CMD_FULL);
  EXPECT_EQ(p.tid(), 25u);
}

// A reading without values still needs its template at the receiver.
TEST(FusionRun, NewTemplateWithoutValuesTravelsWhole) {
  const std::uint64_t ctx = fresh_ctx();
  for (const std::string_view raw : {"7;D1.1.AYvP5WgA|", "7;D1.1.AYvP5WgA|&u4pruydqqvj|@aGk|"}) {
    SCOPED_TRACE(raw);
    const Packet p = packet_of(run(request(ctx, raw)));
    EXPECT_EQ(p.cmd(), CMD_FULL);
    EXPECT_EQ(p.body, raw);
    EXPECT_EQ(packet_of(run(request(ctx, raw))).cmd(), CMD_HEARTBEAT);
  }
}

// A packet carries 8-bit template ids: once a source has handed out ids 24
// to 255, a new signature takes over the id of its least recently used
// template, travelling whole so that every receiver replaces it.
TEST(FusionRun, TemplateIdsAreReusedOnceTheEightBitIdsAreSpent) {
  const std::uint64_t ctx = fresh_ctx();
  const auto reading = [](int i) { return "7;D" + std::to_string(i) + ".AAECAwQF|k>a:1|"; };
  for (int i = 0; i < 232; ++i) {
    const Packet p = packet_of(run(request(ctx, reading(i))));
    ASSERT_EQ(p.cmd(), CMD_FULL) << i;
    ASSERT_EQ(p.tid(), 24u + i);
  }
  EXPECT_EQ(run(request(ctx, reading(0))).bytes, HEARTBEAT);
  struct Step {
    int reading;
    std::uint8_t cmd;
    std::uint32_t tid;
  };
  const Step steps[] = {
      {232, CMD_FULL, 25},       // 24 was just used, 25 is the oldest
      {232, CMD_HEARTBEAT, 25},  // and now belongs to the new signature
      {1, CMD_FULL, 26},         // the forgotten one is new again
      {0, CMD_HEARTBEAT, 24},
      {231, CMD_HEARTBEAT, 255},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reading);
    const Packet p = packet_of(run(request(ctx, reading(s.reading))));
    EXPECT_EQ(p.cmd(), s.cmd);
    EXPECT_EQ(p.tid(), s.tid);
  }
  // Another source starts at 24 again.
  EXPECT_EQ(packet_of(run(request(ctx, reading(232), R"(,"src_aid":8)"))).tid(), 24u);
}

TEST(FusionRun, TimestampTokenMustBeSixBytesOfBase64Url) {
  for (const char* token : {"AAECAwQ", "AAECAwQFB", "AAECAwQFBg", "AAECAw==", "AAECAwQ=",
                            "AAECAwQ+", "AAECAwQ/", "AAEC AwQ", "", "AAECAwQFBgcI"}) {
    SCOPED_TRACE(token);
    const std::uint64_t ctx = fresh_ctx();
    const std::string tail = std::string(token) + "|k>a:1|";
    EXPECT_EQ(run(request(ctx, "7;D.S." + tail)), (Reply{0, ""}));
    EXPECT_EQ(run(request(ctx, "7;D.S." + tail), 0), (Reply{0, ""}));
    // Nothing was recorded: the first packet that can be sent is full.
    EXPECT_EQ(run(request(ctx, READING)).bytes, FULL_PACKET);
  }

  // A known template whose value changes under an unusable token keeps the
  // old value.
  const std::uint64_t ctx = fresh_ctx();
  EXPECT_EQ(run(request(ctx, READING)).bytes, FULL_PACKET);
  EXPECT_EQ(run(request(ctx, "7;D.S.AAECAwQ|k>a:2|")), (Reply{0, ""}));
  EXPECT_EQ(run(request(ctx, "7;D.S.AAECAwQF|k>a:2|")).bytes, DIFF_PACKET);

  // '-' and '_' are the URL-safe digits 62 and 63.
  const Packet p = packet_of(run(request(fresh_ctx(), "7;D.S.-_-_-_-_|k>a:1|")));
  EXPECT_EQ(p.cmd(), CMD_FULL);
  EXPECT_EQ(p.meta[7], 0xfbffbffbffbfu);
}

// One sequence of requests, sent once through each entry point on contexts
// of its own.
std::vector<Reply> replay(Entry fn, std::uint64_t ctx, std::uint64_t other_ctx) {
  const std::string c = std::to_string(ctx);
  struct Step {
    std::string req;
    std::size_t cap;
  };
  const std::vector<Step> steps = {
      {request(ctx, READING), 4096},
      {request(ctx, READING), 4096},
      {request(ctx, "7;D.S.AAECAwQF|k>a:2|"), 0},
      {request(ctx, "7;D.S.AAECAwQF|k>a:3|"), 18},
      {request(ctx, "7;D.S.AAECAwQF|k>a:3|"), 16},
      {request(ctx, "7;D.S.AAECAwQF|k>b:3|", R"(,"strategy":"FULL")"), 4096},
      {request(ctx, "7;D.S.AAECAwQF|k>b:3|x>y:z|"), 4096},
      {request(ctx, "7;D.S.AAECAwQ|k>b:4|"), 4096},
      {request(ctx, "7;DS|k>b:4|"), 4096},
      {request(ctx, "7;DS|k>b:4|"), 20},
      {"{\"ctx_id\":" + c + "}", 4096},
      {"{\"ctx_id\":" + c + "}", 23},
      {"[" + c + R"(,"12;E.AAAAAAAA|k>1:2|","",3])", 4096},
      {"[" + c + R"(,"12;E.AAAAAAAA|k>1:5|","",3])", 4096},
      {request(ctx, "12;E.AAAAAAAA|k>1:5|"), 4096},
      {request(other_ctx, "12;E.AAAAAAAA|k>1:5|"), 4096},
      {request(other_ctx, "12;E.AAAAAAAA|k>1:5|"), 0},
      {"", 4096},
  };
  std::vector<Reply> out;
  for (const Step& s : steps) out.push_back(call(fn, s.req, s.cap));
  return out;
}

TEST(FusionRelay, GivesTheSameResultsAsRun) {
  const std::uint64_t run_ctx = fresh_ctx(), run_other = fresh_ctx();
  const std::uint64_t relay_ctx = fresh_ctx(), relay_other = fresh_ctx();
  const std::vector<Reply> by_run = replay(lx_fusion_run_json_v1, run_ctx, run_other);
  const std::vector<Reply> by_relay = replay(lx_fusion_relay_json_v1, relay_ctx, relay_other);
  ASSERT_EQ(by_run.size(), by_relay.size());
  for (std::size_t i = 0; i < by_run.size(); ++i) {
    EXPECT_EQ(by_run[i], by_relay[i]) << "step " << i;
  }
  // The sequence covers every kind of reply.
  EXPECT_EQ(by_run[0].bytes, FULL_PACKET);
  EXPECT_EQ(by_run[1].bytes, HEARTBEAT);
  EXPECT_EQ(by_run[2].rc, -19);
  EXPECT_EQ(by_run[7].rc, 0);
  EXPECT_EQ(by_run[8].bytes, DECOMPOSE_FAILED);
  EXPECT_EQ(by_run[10].bytes, INVALID_JSON);
}

}  // namespace
