// The JSON receiving call: request forms, the fixed error replies, the CRC
// failure object, header facts, what a packet teaches or needs from the
// context and its registry, and readings that travel from the sending calls
// back to their fact values.
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/context_cache.h"
#include "lumbravexion_tessel.h"
#include "registry/registry_internal.h"
#include "tests/support/seal_packet.h"
#include "tests/support/temp_dir.h"
#include "wire/base64.h"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Fill byte for reply buffers. The replies compared here are plain ASCII JSON, so a byte of A5
// left in place means that position was not written.
constexpr char SENTINEL = '\xA5';
// The three plain data commands. Each has a secure twin one higher (64, 128 and 171), which
// meta_json below relies on when it works out base_cmd.
constexpr std::uint8_t CMD_FULL = 63;
constexpr std::uint8_t CMD_HEARTBEAT = 127;
constexpr std::uint8_t CMD_DIFF = 170;

const std::string INVALID_JSON = R"({"error":"invalid_json"})";
const std::string INVALID_B64 = R"({"error":"invalid_packet_b64"})";
const std::string TOO_SHORT = R"({"error":"Packet too short"})";
const std::string INCOMPLETE = R"({"error":"Incomplete Binary Header"})";
const std::string UNKNOWN_COMMAND = R"({"error":"unknown_command"})";
const std::string APPLY_FAILED = R"({"error":"fusion_receive_apply_failed"})";

// Six big-endian bytes: 0x000102030405 is 4328719365, the value TS_RAW holds. The s suffix matters
// because the first byte is zero, and a plain C string would end there.
const std::string TS = "\x00\x01\x02\x03\x04\x05"s;  // AAECAwQF, 4328719365
constexpr std::uint64_t TS_RAW = 4328719365;

// Source 7, template 24 at TS; its values are K.C and TVK (21.5).
const std::string READING = "7;D.S.AAECAwQF|t1>K.C:TVK|";
// A sealed heartbeat written out by hand, so the tests do not rest on packet() alone. Offset 0 is
// the command, 1 the route count, 2 to 5 the source id 7, 6 the template id 24, 7 to 12 the
// timestamp, 13 the CRC-8 and 14 to 15 the CRC-16. With one route entry that is 4 * 1 + 12 = 16
// bytes. Tests that edit single bytes depend on these offsets.
const std::string HEARTBEAT_BYTES =
    "\x7f\x01\x00\x00\x00\x07\x18\x00\x01\x02\x03\x04\x05\x00\x2c\xec"s;

// The decompress and run calls keep their contexts in a cache shared by the whole process, so a
// test that reused an id would see what an earlier test taught it. Counting up from 90000 gives
// every caller an id no other call of this function has returned. The counter is not locked, so
// call it from one thread.
std::uint64_t fresh_ctx() {
  static std::uint64_t next = 90'000;
  return next++;
}

using lx_test::TempDir;

// Pairs the return code with the bytes written, so that one EXPECT_EQ covers both. A reply that
// did not fit is rc = -n with no bytes, where n is the size it needs.
struct Reply {
  std::int32_t rc;
  std::string bytes;  // what was written; empty unless rc > 0
  bool operator==(const Reply&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages, which then
// show the JSON text instead of a dump of the object.
void PrintTo(const Reply& r, std::ostream* os) { *os << "rc " << r.rc << ", bytes " << r.bytes; }

using Entry = std::int32_t (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t);

// Calls with a buffer of `cap` sentinel bytes (null when `cap` is 0) and
// checks that nothing past the reply was touched.
Reply call(Entry fn, std::string_view req, std::size_t cap) {
  std::string out(cap, SENTINEL);
  const std::int32_t rc = fn(reinterpret_cast<const std::uint8_t*>(req.data()), req.size(),
                             cap ? reinterpret_cast<std::uint8_t*>(out.data()) : nullptr, cap);
  // A return of zero or less means nothing may have been written, so written becomes 0 and the
  // sentinel check below covers the whole buffer.
  const std::size_t written = rc > 0 ? static_cast<std::size_t>(rc) : 0;
  EXPECT_LE(written, cap);
  EXPECT_EQ(out.find_first_not_of(SENTINEL, written), std::string::npos)
      << "bytes past the reply were written";
  return {rc, out.substr(0, written)};
}

// The default capacity of 65536 bytes is ample for the small replies here. Tests of the size rule,
// or of replies larger than that, pass their own.
Reply decompress(std::string_view req, std::size_t cap = 1 << 16) {
  return call(lx_fusion_decompress_json_v1, req, cap);
}

std::string b64(std::string_view bytes) {
  std::string out;
  lx::b64_encode(bytes, out);
  return out;
}

// Shifts of 24, 16, 8 and 0 put the high byte first: 7 becomes 00 00 00 07, as in the route of
// HEARTBEAT_BYTES.
void append_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Builds the header by hand, then gives seal_packet the offset where the body starts. For one
// route entry that is 2 + 4 + 1 + 6 = 13. The route count is a single byte, so a route must not
// exceed 255 entries. An empty body is what a heartbeat carries.
std::string packet(std::uint8_t cmd, const std::vector<std::uint32_t>& route, std::uint8_t tid,
                   std::string_view body, std::string_view ts = TS) {
  std::string p;
  p.push_back(static_cast<char>(cmd));
  p.push_back(static_cast<char>(route.size()));
  for (const std::uint32_t aid : route) append_be32(p, aid);
  p.push_back(static_cast<char>(tid));
  p.append(ts);
  const std::size_t body_at = p.size();
  p.append(body);
  return lx_test::seal_packet(std::move(p), body_at);
}

// Shorthand for a route with a single entry. A test that needs no route, or several hops, has to
// name the vector type so that the overload above is chosen.
std::string packet(std::uint8_t cmd, std::uint32_t aid, std::uint8_t tid, std::string_view body,
                   std::string_view ts = TS) {
  return packet(cmd, std::vector<std::uint32_t>{aid}, tid, body, ts);
}

// Recomputes the CRC-16 trailer after an edit.
std::string retrail(std::string p) {
  // Drops the old trailer first, so the checksum covers everything before it, the CRC-8 byte
  // included. The packet must hold at least two bytes, or the subtraction wraps and resize throws.
  // With this a test can damage one field and still get past the checksum to the check it is
  // after.
  p.resize(p.size() - 2);
  const std::uint16_t crc =
      lx_crc16_ccitt(reinterpret_cast<const std::uint8_t*>(p.data()), p.size(), 0x1021, 0xFFFF);
  p.push_back(static_cast<char>(crc >> 8));
  p.push_back(static_cast<char>(crc));
  return p;
}

// extra is pasted in front of the closing brace, so it must be empty or start with a comma.
// Nothing is escaped, which is fine for base64 text and for the member strings built in these
// tests.
std::string req(std::uint64_t ctx, std::string_view pkt, std::string_view extra = "") {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"packet_b64":")" + b64(pkt) + "\"" +
         std::string(extra) + "}";
}

// Starts with a comma so that it can serve as the extra argument of req and run_req. The path goes
// in unescaped, so it must not hold a quote or a backslash.
std::string root_member(const std::string& root) { return R"(,"registry_root":")" + root + "\""; }

// The defaults describe HEARTBEAT_BYTES, so an expectation names just the fields that differ from
// it. Designated initializers must follow the order of declaration here, which matters when a
// field is added.
struct Meta {
  std::uint64_t cmd = CMD_HEARTBEAT;
  bool crc_ok = true;
  std::uint64_t aid = 7;
  std::uint64_t tid = 24;
  std::uint64_t ts = TS_RAW;
};

std::string meta_json(const Meta& m) {
  // Only the three secure codes map to a lower base: 171 gives base 170 and secure true. Any other
  // code is its own base, so a damaged command byte of 65 is expected as base_cmd 65 with secure
  // false.
  const std::uint64_t base = (m.cmd == 64 || m.cmd == 128 || m.cmd == 171) ? m.cmd - 1 : m.cmd;
  const bool secure = base != m.cmd;
  return R"({"base_cmd":)" + std::to_string(base) + R"(,"cmd":)" + std::to_string(m.cmd) +
         R"(,"crc16_ok":)" + (m.crc_ok ? "true" : "false") + R"(,"secure":)" +
         (secure ? "true" : "false") + R"(,"source_aid":)" + std::to_string(m.aid) + R"(,"tid":)" +
         std::to_string(m.tid) + R"(,"timestamp_raw":)" + std::to_string(m.ts) + "}";
}

// The success reply: the packet meta object, then `members` (the fact's,
// already in order, each preceded by ',').
std::string fact_reply(const Meta& m, std::string_view members) {
  return R"({"__packet_meta__":)" + meta_json(m) + std::string(members) + "}";
}

std::string crc_reply(const Meta& m) {
  return R"({"__packet_meta__":)" + meta_json(m) + R"(,"error":"CRC16 mismatch"})";
}

// The fact members of READING, its sensor value written as `shown`.
std::string reading_members(std::string_view shown = "21.5") {
  // The sensor value is passed as text because replies are compared byte for byte: 22.0 and 22 are
  // the same number but not the same reply. The members stand in the order the reply must have.
  return R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":)" + std::string(shown) +
         R"(,"t_raw":4328719365)";
}

// A successful call returns exactly the number of bytes it wrote, so the expected code follows
// from the expected text.
Reply ok(const std::string& bytes) { return {static_cast<std::int32_t>(bytes.size()), bytes}; }

const std::string FULL_REPLY = fact_reply({.cmd = CMD_FULL}, reading_members());
const std::string HB_REPLY = fact_reply({}, reading_members());

// ---------------------------------------------------------------------------

TEST(FusionDecompress, FixedErrorTexts) {
  const std::string hb = b64(HEARTBEAT_BYTES);
  const std::string p = R"("packet_b64":")" + hb + "\"";
  struct Row {
    std::string request;
    std::string reply;
  };
  // One context serves all rows that hold a packet. That works because no row teaches it anything,
  // which the heartbeat and difference rows at the end depend on to be refused.
  const std::uint64_t fresh = fresh_ctx();
  auto on = [&](const std::string& pkt) { return req(fresh, pkt); };
  auto raw_b64 = [](std::string_view text) {
    return R"({"packet_b64":")" + std::string(text) + "\"}";
  };
  std::string fifteen = HEARTBEAT_BYTES.substr(0, 15);
  // Only the route count changes, from 1 to 2. The header then needs 4 * 2 + 12 = 20 bytes, but
  // the packet still has 16, so it is incomplete even once its checksum is made valid again.
  std::string two_routes = HEARTBEAT_BYTES;
  two_routes[1] = 2;
  // The groups follow the order of the checks, and each row is sound up to the check it is meant
  // to fail. For the length rule, count 0 needs 12 bytes and the row has 11, while count 255 needs
  // 4 * 255 + 12 = 1032 and the row has 1002.
  const std::vector<Row> rows = {
      // Not a request record.
      {"not json", INVALID_JSON},
      {R"({"ctx_id":"5",)" + p + "}", INVALID_JSON},
      {R"({"ctx_id":5})", INVALID_JSON},
      {R"({"ctx_id":5,"registry_root":"/tmp"})", INVALID_JSON},
      {"{}", INVALID_JSON},
      {"[5]", INVALID_JSON},
      {"[5,\"" + hb + "\",null,1]", INVALID_JSON},
      {"[]", INVALID_JSON},
      {"[5,null]", INVALID_JSON},
      {R"({"packet_b64":null})", INVALID_JSON},
      {R"({"packet_b64":5})", INVALID_JSON},
      {R"({"ctx_id":-1,)" + p + "}", INVALID_JSON},
      {R"({"ctx_id":1.5,)" + p + "}", INVALID_JSON},
      {R"({"ctx_id":1e3,)" + p + "}", INVALID_JSON},
      {R"({"ctx_id":18446744073709551616,)" + p + "}", INVALID_JSON},
      {R"({"ctx_id":null,)" + p + "}", INVALID_JSON},
      {"{" + p + "," + p + "}", INVALID_JSON},
      {"{" + p + R"(,"registry_root":5})", INVALID_JSON},
      {"{" + p + R"(,"registry_root":"a","registry_root":"a"})", INVALID_JSON},
      {"{" + p + "} x", INVALID_JSON},
      {"\"" + hb + "\"", INVALID_JSON},
      // Not canonical padded standard base64.
      {raw_b64(hb.substr(0, hb.size() - 2)), INVALID_B64},  // padding dropped
      {raw_b64(hb.substr(0, hb.size() - 1)), INVALID_B64},  // one '=' dropped
      {raw_b64(hb + "===="), INVALID_B64},
      {raw_b64("AA-A"), INVALID_B64},  // URL-safe alphabet
      {raw_b64("AA_A"), INVALID_B64},
      {raw_b64("AAAA AAAA"), INVALID_B64},
      {raw_b64("AAAA\\nAAAA"), INVALID_B64},
      {raw_b64("AAA*"), INVALID_B64},
      {raw_b64("AB=="), INVALID_B64},  // non-zero trailing bits
      {raw_b64("AAB="), INVALID_B64},
      {raw_b64("AA==AAAA"), INVALID_B64},
      {raw_b64("A==="), INVALID_B64},
      {raw_b64("===="), INVALID_B64},
      {raw_b64("AAAAA"), INVALID_B64},
      // Fewer than 5 bytes; the route count is not looked at yet.
      {raw_b64(""), TOO_SHORT},
      {raw_b64("AA=="), TOO_SHORT},
      {raw_b64("AAAAAA=="), TOO_SHORT},
      {on(HEARTBEAT_BYTES.substr(0, 4)), TOO_SHORT},
      // Fewer than 4R + 12 bytes, whatever the checksum.
      {on(fifteen), INCOMPLETE},
      {on(retrail(two_routes)), INCOMPLETE},
      {on("\x7f\x00\x18\x00\x01"s), INCOMPLETE},
      {on("\x7f\x00\x18\x00\x01\x02\x03\x04\x05\x00\x00"s), INCOMPLETE},
      {on("\x7f\xff"s + std::string(1000, '\0')), INCOMPLETE},
      // Not a data command, with a valid checksum.
      {on(packet(65, 7, 24, "")), UNKNOWN_COMMAND},
      {on(packet(0, 7, 24, "")), UNKNOWN_COMMAND},
      {on(packet(62, 7, 24, "7;D.S.AAECAwQF|t1>K.C:TVK|")), UNKNOWN_COMMAND},
      {on(packet(126, 7, 24, "")), UNKNOWN_COMMAND},
      {on(packet(129, 7, 24, "")), UNKNOWN_COMMAND},
      {on(packet(172, 7, 24, "\x01\x01x"s)), UNKNOWN_COMMAND},
      {on(packet(255, 7, 24, "")), UNKNOWN_COMMAND},
      // A heartbeat or difference this context cannot apply.
      {on(HEARTBEAT_BYTES), APPLY_FAILED},
      {on(packet(128, 7, 24, "")), APPLY_FAILED},
      {on(packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s)), APPLY_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    const auto n = static_cast<std::int32_t>(row.reply.size());
    // Each request is sent with ample room, with exact room, with one byte too few and with a null
    // buffer. The last two must give minus the needed size and leave the buffer untouched, so
    // error replies obey the same size rule as facts.
    EXPECT_EQ(decompress(row.request), ok(row.reply));
    EXPECT_EQ(decompress(row.request, row.reply.size()), ok(row.reply));
    EXPECT_EQ(decompress(row.request, row.reply.size() - 1), (Reply{-n, ""}));
    EXPECT_EQ(decompress(row.request, 0), (Reply{-n, ""}));
  }
  // The lengths are spelled out as numbers, so an edit to one of the constants above cannot pass
  // unnoticed just because the expected size is derived from the same constant.
  EXPECT_EQ(INVALID_JSON.size(), 24u);
  EXPECT_EQ(INVALID_B64.size(), 30u);
  EXPECT_EQ(TOO_SHORT.size(), 28u);
  EXPECT_EQ(INCOMPLETE.size(), 36u);
  EXPECT_EQ(UNKNOWN_COMMAND.size(), 27u);
  EXPECT_EQ(APPLY_FAILED.size(), 39u);
}

// A null request or a length of zero gives 0, not an error object. That sets it apart from both a
// reply (positive) and a short buffer (negative), and the output buffer stays as it was.
TEST(FusionDecompress, NoRequestNoReply) {
  const std::string r = req(fresh_ctx(), HEARTBEAT_BYTES);
  std::string out(256, SENTINEL);
  auto* o = reinterpret_cast<std::uint8_t*>(out.data());
  EXPECT_EQ(lx_fusion_decompress_json_v1(nullptr, r.size(), o, out.size()), 0);
  EXPECT_EQ(lx_fusion_decompress_json_v1(reinterpret_cast<const std::uint8_t*>(r.data()), 0, o,
                                         out.size()),
            0);
  EXPECT_EQ(out, std::string(256, SENTINEL));
}

TEST(FusionDecompress, HeartbeatOfTheExamplePacket) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string full = packet(CMD_FULL, 7, 24, READING);
  EXPECT_EQ(decompress(req(ctx, full)), ok(FULL_REPLY));

  const Reply hb = decompress(req(ctx, HEARTBEAT_BYTES));
  EXPECT_EQ(hb, ok(HB_REPLY));
  // The meta object is written out literally here. The other expectations build it through
  // meta_json, so this one also ties that helper to a fixed text.
  EXPECT_NE(
      hb.bytes.find(R"("__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":true,"secure":false,)"
                    R"("source_aid":7,"tid":24,"timestamp_raw":4328719365})"),
      std::string::npos);
  // A heartbeat changes nothing: the same reply every time.
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), hb);
}

// The same heartbeat is sent before and after the full packet. A heartbeat carries no values of
// its own, so it can be answered only from what the context holds for that source and template,
// and the refused first attempt must not get in the way of the later one.
TEST(FusionDecompress, HeartbeatNeedsTheFullPacketFirst) {
  const std::uint64_t ctx = fresh_ctx();
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(APPLY_FAILED));
  EXPECT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, READING))), ok(FULL_REPLY));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(HB_REPLY));

  // What the context knows is per source and per template.
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 8, 24, ""))), ok(APPLY_FAILED));
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 7, 25, ""))), ok(APPLY_FAILED));
  // And per context.
  EXPECT_EQ(decompress(req(fresh_ctx(), HEARTBEAT_BYTES)), ok(APPLY_FAILED));
}

// The full packet was learned at TS, but the heartbeat carries a later time in its header. The
// rebuilt reading must take the header's time, so t_raw and timestamp_raw both show the new one
// while the values come from the context.
TEST(FusionDecompress, HeartbeatUsesItsOwnTimestamp) {
  const std::uint64_t ctx = fresh_ctx();
  decompress(req(ctx, packet(CMD_FULL, 7, 24, READING)));
  const std::string ts = "\x01\x8b\xcf\xe5\x68\x00"s;  // 1700000000000
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 7, 24, "", ts))),
            ok(fact_reply({.ts = 1700000000000},
                          R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5,)"
                          R"("t_raw":1700000000000)")));
}

// A difference body here is a mask byte, then a length byte and the bytes of each value whose bit
// is set. In 02 03 Veo, bit 1 selects value 1 and 03 is its length. The steps build on each other:
// the 22.0 set first must still be there when value 0 changes, and x.m must survive the last step.
TEST(FusionDecompress, DifferenceUpdatesTheStoredValues) {
  const std::uint64_t ctx = fresh_ctx();
  decompress(req(ctx, packet(CMD_FULL, 7, 24, READING)));
  // Value 1 becomes Veo (220000, so 22.0).
  EXPECT_EQ(decompress(req(ctx, packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s))),
            ok(fact_reply({.cmd = CMD_DIFF}, reading_members("22.0"))));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(fact_reply({}, reading_members("22.0"))));
  // Value 0 becomes "x.m": state and unit change.
  EXPECT_EQ(decompress(req(ctx, packet(CMD_DIFF, 7, 24, "\x01\x03x.m"s))),
            ok(fact_reply({.cmd = CMD_DIFF},
                          R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"x","s1_u":"m","s1_v":22.0,)"
                          R"("t_raw":4328719365)")));
  // Extra mask bits and trailing bytes beyond the template's values are
  // ignored.
  EXPECT_EQ(decompress(req(ctx, packet(CMD_DIFF, 7, 24, "\xfe\x03TVKjunk"s))),
            ok(fact_reply({.cmd = CMD_DIFF},
                          R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"x","s1_u":"m","s1_v":21.5,)"
                          R"("t_raw":4328719365)")));
}

// Each body runs out before the mask is satisfied: no mask, no length, or fewer bytes than the
// length states. In the last two, value 0 reads well and value 1 does not. The heartbeat after
// each one must still show K and C, so a difference has to be read to its end before any value is
// stored.
TEST(FusionDecompress, UnreadableDifferenceChangesNothing) {
  const std::uint64_t ctx = fresh_ctx();
  decompress(req(ctx, packet(CMD_FULL, 7, 24, READING)));
  for (const std::string& body :
       {""s, "\x03"s, "\x02"s, "\x02\x04Veo"s, "\x03\x03x.m"s, "\x03\x03x.m\x05Veo"s}) {
    SCOPED_TRACE(::testing::PrintToString(body));
    EXPECT_EQ(decompress(req(ctx, packet(CMD_DIFF, 7, 24, body))), ok(APPLY_FAILED));
    EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(HB_REPLY));
  }
}

TEST(FusionDecompress, SecureCodesDecodeLikePlainOnes) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure);
    // The secure code is the plain one plus 1, so one body of checks covers both sets. The plain
    // pass also serves as the baseline for the secure pass.
    const std::uint8_t s = secure ? 1 : 0;
    const std::uint8_t full_cmd = CMD_FULL + s, hb_cmd = CMD_HEARTBEAT + s, diff_cmd = CMD_DIFF + s;
    const std::uint64_t ctx = fresh_ctx();
    // The secure heartbeat: the example packet with its first byte changed
    // and the trailer recomputed.
    std::string hb = HEARTBEAT_BYTES;
    hb[0] = static_cast<char>(hb_cmd);
    hb = retrail(hb);

    // Checked before the full packet is sent, so the answer further down is known to come from
    // what the secure full packet taught.
    EXPECT_EQ(decompress(req(ctx, hb)), ok(APPLY_FAILED));
    EXPECT_EQ(decompress(req(ctx, packet(full_cmd, 7, 24, READING))),
              ok(fact_reply({.cmd = full_cmd}, reading_members())));
    EXPECT_EQ(decompress(req(ctx, hb)), ok(fact_reply({.cmd = hb_cmd}, reading_members())));
    EXPECT_EQ(decompress(req(ctx, packet(diff_cmd, 7, 24, "\x02\x03Veo"s))),
              ok(fact_reply({.cmd = diff_cmd}, reading_members("22.0"))));
    // A plain heartbeat after secure packets must see their values. Both kinds of code work on the
    // same stored template, not on one each.
    EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(fact_reply({}, reading_members("22.0"))));
  }
}

// Each row changes one byte of the heartbeat and leaves the trailer stale. The reply must still
// report the header fields as received, damage included: offset 5 set to 08 is reported as source
// 8. The context is never taught anything, so these replies cannot depend on it.
TEST(FusionDecompress, CrcFailureObject) {
  const std::uint64_t ctx = fresh_ctx();
  struct Row {
    std::size_t at;
    char to;
    Meta meta;
  };
  // Offsets 14 and 15 damage the checksum itself and leave the reported fields as they were.
  // Command 65 would be unknown with a valid checksum, so its row shows that the checksum is
  // tested before the command.
  const Row rows[] = {
      {14, '\x2d', {.crc_ok = false}},
      {15, '\xed', {.crc_ok = false}},
      {6, '\x19', {.crc_ok = false, .tid = 25}},
      {5, '\x08', {.crc_ok = false, .aid = 8}},
      {12, '\x06', {.crc_ok = false, .ts = TS_RAW + 1}},
      {13, '\x01', {.crc_ok = false}},  // the CRC-8 byte is covered too
      {0, '\xab', {.cmd = 171, .crc_ok = false}},
      {0, '\x80', {.cmd = 128, .crc_ok = false}},
      {0, '\x41', {.cmd = 65, .crc_ok = false}},  // checked before the command
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at);
    std::string p = HEARTBEAT_BYTES;
    p[row.at] = row.to;
    const std::string expected = crc_reply(row.meta);
    const auto n = static_cast<std::int32_t>(expected.size());
    EXPECT_EQ(decompress(req(ctx, p)), ok(expected));
    EXPECT_EQ(decompress(req(ctx, p), expected.size()), ok(expected));
    // The reply for a bad checksum varies in length with the header values, so the size rule is
    // checked for every row rather than against one fixed number.
    EXPECT_EQ(decompress(req(ctx, p), expected.size() - 1), (Reply{-n, ""}));
    EXPECT_EQ(decompress(req(ctx, p), 0), (Reply{-n, ""}));
  }
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES.substr(0, 14) + "\x2c\xed"s)).bytes,
            R"({"__packet_meta__":{"base_cmd":127,"cmd":127,"crc16_ok":false,"secure":false,)"
            R"("source_aid":7,"tid":24,"timestamp_raw":4328719365},"error":"CRC16 mismatch"})");
}

TEST(FusionDecompress, CrcFailureLeavesTheContextAndRegistryAlone) {
  const TempDir root;
  const std::string with_root = root_member(root.str());
  const std::uint64_t ctx = fresh_ctx();
  // Flips the lowest bit of the last trailer byte. Header and body stay intact, so the checksum is
  // the sole reason for refusing the packet.
  auto corrupt = [](std::string p) {
    p.back() ^= 1;
    return p;
  };
  // A full packet that fails its checksum teaches nothing and writes no file.
  const std::string full = packet(CMD_FULL, 7, 24, READING);
  EXPECT_EQ(decompress(req(ctx, corrupt(full), with_root)),
            ok(crc_reply({.cmd = CMD_FULL, .crc_ok = false})));
  // Not even the folders for the source may appear, since they too would be a trace of a packet
  // that failed its checksum.
  EXPECT_TRUE(root.empty());
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(APPLY_FAILED));

  // A difference that fails its checksum changes no value and no file.
  ASSERT_EQ(decompress(req(ctx, full, with_root)), ok(FULL_REPLY));
  const fs::path file = root.path() / "00" / "00" / "7.json";
  ASSERT_TRUE(fs::exists(file));
  std::ifstream in(file);
  // The file is kept as text before the damaged difference is sent and compared byte for byte
  // afterwards. The heartbeat in between does the same for the values held in memory.
  const std::string saved{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(decompress(req(ctx, corrupt(packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s)), with_root)),
            ok(crc_reply({.cmd = CMD_DIFF, .crc_ok = false})));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(HB_REPLY));
  std::ifstream again(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), saved);
}

// Packets that cannot be applied take no place in the context cache: a
// stream of them under new context ids does not evict a working context.
TEST(FusionDecompress, PacketsThatCannotBeAppliedMakeNoContext) {
  const std::uint64_t ctx = fresh_ctx();
  ASSERT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, READING))), ok(FULL_REPLY));
  const std::string junk[] = {packet(65, 7, 24, ""), packet(CMD_FULL, 7, 24, "7;D.S.\xff|"s)};
  // Sends one packet more than the cache can hold contexts, each under a new id. If these packets
  // took places, the working context would be pushed out and the heartbeat at the end would fail.
  // Even turns send an unknown command and odd turns a full packet that is not UTF-8, so packets
  // refused at two different stages are covered.
  for (std::size_t i = 0; i <= lx::MAX_CONTEXTS; ++i) {
    const Reply r = decompress(req(fresh_ctx(), junk[i % 2]));
    ASSERT_EQ(r, ok(i % 2 ? APPLY_FAILED : UNKNOWN_COMMAND));
  }
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(HB_REPLY));
}

TEST(FusionDecompress, HeaderFactsFromTheRoute) {
  const std::uint64_t ctx = fresh_ctx();
  // Only the last route entry names the source.
  EXPECT_EQ(
      decompress(req(ctx, packet(CMD_FULL, std::vector<std::uint32_t>{99, 3, 7}, 24, READING))),
      ok(FULL_REPLY));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(HB_REPLY));
  // 99 was the first hop of the route above. It must not have been taught, or two sources sharing
  // a relay would mix their templates.
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 99, 24, ""))), ok(APPLY_FAILED));

  // Without a route the source is 0 and the template id sits at offset 2.
  const std::string no_route = packet(CMD_FULL, std::vector<std::uint32_t>{}, 30, READING);
  EXPECT_EQ(decompress(req(ctx, no_route)),
            ok(fact_reply({.cmd = CMD_FULL, .aid = 0, .tid = 30}, reading_members())));
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, std::vector<std::uint32_t>{}, 30, ""))),
            ok(fact_reply({.aid = 0, .tid = 30}, reading_members())));
  // A route holding the single entry 0 names the same source as no route at all, so it finds the
  // template that the packet without a route taught.
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 0, 30, ""))),
            ok(fact_reply({.aid = 0, .tid = 30}, reading_members())));

  // The largest ids read back whole.
  const std::string big = packet(CMD_FULL, 0xFFFFFFFF, 255, READING, "\xff\xff\xff\xff\xff\xff"s);
  // The fact's t_raw comes from the reading, the meta's from the header.
  EXPECT_EQ(decompress(req(ctx, big)),
            ok(fact_reply({.cmd = CMD_FULL, .aid = 4294967295, .tid = 255, .ts = 281474976710655},
                          reading_members())));
}

TEST(FusionDecompress, BodyCrc8IsNotExamined) {
  const std::uint64_t ctx = fresh_ctx();
  std::string full = packet(CMD_FULL, 7, 24, READING);
  // The third byte from the end is the CRC-8, just before the two CRC-16 bytes. The trailer is
  // recomputed afterwards; without that the packet would fail as a CRC-16 mismatch and say nothing
  // about the CRC-8.
  full[full.size() - 3] ^= 0x55;
  EXPECT_EQ(decompress(req(ctx, retrail(full))), ok(FULL_REPLY));
  std::string hb = HEARTBEAT_BYTES;
  hb[13] = '\x99';
  EXPECT_EQ(decompress(req(ctx, retrail(hb))), ok(HB_REPLY));
}

TEST(FusionDecompress, FullPacketPrefixIsRemoved) {
  struct Row {
    std::string body;
    std::string full_members;
    std::string hb_members;
  };
  const std::string with_8 = R"(,"id":"8;D","s":"S","s1_id":"t1","s1_s":"K","s1_u":"C",)"
                             R"("s1_v":21.5,"t_raw":4328719365)";
  // The prefix is whatever stands before the first semicolon, and it may be absent, empty or the
  // number of another source. The heartbeat column shows that the stored template holds the
  // reading without its prefix, so nothing is cut off a second time when it is rebuilt.
  const Row rows[] = {
      {READING, reading_members(), reading_members()},
      {"D.S.AAECAwQF|t1>K.C:TVK|", reading_members(), reading_members()},  // no prefix
      {"99;D.S.AAECAwQF|t1>K.C:TVK|", reading_members(), reading_members()},
      {";D.S.AAECAwQF|t1>K.C:TVK|", reading_members(), reading_members()},
      // Only the first ';' ends the prefix: the device part is 8;D, and the
      // rebuilt reading, which has no prefix, keeps it too.
      {"7;8;D.S.AAECAwQF|t1>K.C:TVK|", with_8, with_8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // A new context for each row. With a shared one, a row that taught nothing would still get an
    // answer from the template of the row before it.
    const std::uint64_t ctx = fresh_ctx();
    EXPECT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, row.body))),
              ok(fact_reply({.cmd = CMD_FULL}, row.full_members)));
    // The source comes from the route, not from the prefix.
    EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(fact_reply({}, row.hb_members)));
  }
}

TEST(FusionDecompress, SemicolonInsideTheRebuiltReading) {
  const std::uint64_t ctx = fresh_ctx();
  // The full packet's reading keeps "K;x" as the first value.
  EXPECT_EQ(
      decompress(req(ctx, packet(CMD_FULL, 7, 24, "7;D.S.AAECAwQF|t1>K;x.C:TVK|"))),
      ok(fact_reply({.cmd = CMD_FULL}, R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"K;x","s1_u":"C",)"
                                       R"("s1_v":21.5,"t_raw":4328719365)")));
  // The rebuilt reading has no prefix, so its ';' stays part of the value.
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)),
            ok(fact_reply({}, R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"K;x","s1_u":"C",)"
                              R"("s1_v":21.5,"t_raw":4328719365)")));
}

TEST(FusionDecompress, FullPacketThatIsNotUtf8) {
  const std::uint64_t ctx = fresh_ctx();
  // Three ways not to be UTF-8: a byte that can occur nowhere, a lead byte with nothing after it,
  // and an encoded surrogate. Such a packet is refused outright, unlike one that is valid text but
  // does not decompose, which still gets a reply.
  for (const std::string& body :
       {"7;D.S.AAECAwQF|t1>K.C:T\xffK|"s, "\xc3"s, "7;D.S.AAECAwQF|t1>K.C:\xed\xa0\x80|"s}) {
    EXPECT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, body))), ok(APPLY_FAILED));
  }
  // Nothing was learned from them.
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(APPLY_FAILED));
}

TEST(FusionDecompress, FullPacketThatDoesNotDecompose) {
  const std::uint64_t ctx = fresh_ctx();
  struct Row {
    std::string body;
    std::string members;
  };
  // The reply gives whatever parts could be read: nothing for an empty body, the header part when
  // there is no bar, the sensor part when the header has no dot. The heartbeat that follows must
  // fail, since an incomplete reading leaves no template to rebuild from.
  const Row rows[] = {
      {"", ""},
      {"7;D.S.AAECAwQF", R"(,"id":"D","s":"S","t_raw":4328719365)"},               // no '|'
      {"7;DS|t1>K.C:TVK|", R"(,"s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5)"},  // no '.'
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, row.body))),
              ok(fact_reply({.cmd = CMD_FULL}, row.members)));
    EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(APPLY_FAILED));
  }
}

// A full packet that no sending call could have made is answered like one
// whose reading does not decompose: decoded, nothing learned, so the
// heartbeats that follow fail instead of rebuilding another reading (the
// issue's "D{TS}" device id once came back as "DAAAAAAAB").
TEST(FusionDecompress, FullPacketNoSenderCouldMakeTeachesNothing) {
  struct Row {
    std::string what, body, members;
  };
  // In a stored template {TS} marks the place of the timestamp and byte 01 the place of a value. A
  // reading that holds either one as ordinary text could not be told from the marks when it is
  // rebuilt. The 4-character token is not a full timestamp, so its reply has no t_raw.
  const Row rows[] = {
      {"placeholder in the device part", "7;D{TS}.S.AAAAAAAA|k>a:1|",
       R"(,"id":"D{TS}","s":"S","s1_id":"k","s1_s":"a","s1_u":"","s1_v":0.0001,"t_raw":0)"},
      {"slot byte in a key", "7;D.S.AAECAwQF|t\x01>K.C:TVK|",
       R"(,"id":"D","s":"S","s1_id":"t\u0001","s1_s":"K","s1_u":"C","s1_v":21.5,)"
       R"("t_raw":4328719365)"},
      {"slot byte in the device part", "7;D\x01.S.AAECAwQF|t1>K.C:TVK|",
       R"(,"id":"D\u0001","s":"S","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5,)"
       R"("t_raw":4328719365)"},
      {"token of 4 characters", "7;D.S.AAEC|t1>K.C:TVK|",
       R"(,"id":"D","s":"S","s1_id":"t1","s1_s":"K","s1_u":"C","s1_v":21.5)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::uint64_t ctx = fresh_ctx();
    EXPECT_EQ(decompress(req(ctx, packet(CMD_FULL, 7, 24, row.body))),
              ok(fact_reply({.cmd = CMD_FULL}, row.members)));
    EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(APPLY_FAILED));
  }
}

// The second full packet reuses source 7 and template 24 with another device, another sensor and
// no unit. Heartbeats must then follow it entirely, with nothing left over from the first. The
// value text 1 stands for one ten-thousandth, hence 0.0001.
TEST(FusionDecompress, FullPacketReplacesTheTemplate) {
  const std::uint64_t ctx = fresh_ctx();
  decompress(req(ctx, packet(CMD_FULL, 7, 24, READING)));
  decompress(req(ctx, packet(CMD_FULL, 7, 24, "7;E.S.AAECAwQF|t2>K:1|")));
  const std::string replaced = fact_reply({}, R"(,"id":"E","s":"S","s1_id":"t2","s1_s":"K",)"
                                              R"("s1_u":"","s1_v":0.0001,"t_raw":4328719365)");
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(replaced));
  // Template ids of a source are independent of each other.
  decompress(req(ctx, packet(CMD_FULL, 7, 200, READING)));
  EXPECT_EQ(decompress(req(ctx, packet(CMD_HEARTBEAT, 7, 200, ""))),
            ok(fact_reply({.tid = 200}, reading_members())));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(replaced));
}

TEST(FusionDecompress, RequestForms) {
  const std::string hb = b64(HEARTBEAT_BYTES);
  const std::string full = b64(packet(CMD_FULL, 7, 24, READING));
  struct Row {
    std::string full_req;
    std::string hb_req;
  };
  std::vector<Row> rows;
  for (int form = 0; form < 5; ++form) {
    // A new context for each form, so a heartbeat can succeed only if the full packet in the same
    // form was understood and went to the same context.
    const std::string c = std::to_string(fresh_ctx());
    switch (form) {
      case 0:
        rows.push_back({"[" + c + ",\"" + full + "\"]", "[" + c + ",\"" + hb + "\"]"});
        break;
      case 1:
        rows.push_back({"[" + c + ",\"" + full + "\",null]", "[" + c + ",\"" + hb + "\",\"\"]"});
        break;
      case 2:
        // Unknown members are skipped, even when a nested object holds a ctx_id that would be
        // refused at the top level. Names are case-sensitive: Ctx_Id with a text value is just
        // another unknown member.
        rows.push_back(
            {R"({"packet_b64":")" + full + R"(","x":[1,{"ctx_id":-1}],"ctx_id":)" + c + "}",
             R"({"Ctx_Id":"x","ctx_id":)" + c + R"(,"packet_b64":")" + hb + "\"}"});
        break;
      case 3:
        rows.push_back(
            {" \t\r\n{\"ctx_id\":" + c + ",\"packet_b64\":\"" + full + "\"}\n ",
             "{\"ctx_id\":" + c + ",\"registry_root\":null,\"packet_b64\":\"" + hb + "\"}"});
        break;
      case 4:
        // Escapes inside the JSON string are resolved before base64.
        rows.push_back({"{\"ctx_id\":" + c + ",\"packet_b64\":\"" + full + "\"}",
                        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + hb.substr(0, 4) + "\\u0041" +
                            hb.substr(5) + "\"}"});
        break;
    }
  }
  // The last form replaces character 4 of the heartbeat text by its JSON escape for A. If that
  // character were something else, the row would send a different packet and test nothing about
  // escapes.
  ASSERT_EQ(hb[4], 'A');
  for (const Row& row : rows) {
    SCOPED_TRACE(row.full_req);
    EXPECT_EQ(decompress(row.full_req), ok(FULL_REPLY));
    EXPECT_EQ(decompress(row.hb_req), ok(HB_REPLY));
  }
}

// A host may ask for the size first and call again with a buffer that fits, which sends the same
// packet twice. The packet takes effect on the first call, so the second must give the same reply
// from a context that has already changed.
TEST(FusionDecompress, ReplyBufferRule) {
  const std::uint64_t ctx = fresh_ctx();
  const std::string full = req(ctx, packet(CMD_FULL, 7, 24, READING));
  // Sized with a null buffer, the full packet was learned all the same.
  EXPECT_EQ(decompress(full, 0), (Reply{-static_cast<std::int32_t>(FULL_REPLY.size()), ""}));
  const std::string hb_reply = fact_reply({}, reading_members());
  const auto n = static_cast<std::int32_t>(hb_reply.size());
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES), 0), (Reply{-n, ""}));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES), hb_reply.size() - 1), (Reply{-n, ""}));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES), hb_reply.size()), ok(hb_reply));

  // A difference that did not fit was applied.
  const std::string diff = req(ctx, packet(CMD_DIFF, 7, 24, "\x02\x03Veo"s));
  const std::string diff_reply = fact_reply({.cmd = CMD_DIFF}, reading_members("22.0"));
  EXPECT_EQ(decompress(diff, diff_reply.size() - 1),
            (Reply{-static_cast<std::int32_t>(diff_reply.size()), ""}));
  EXPECT_EQ(decompress(req(ctx, HEARTBEAT_BYTES)), ok(fact_reply({}, reading_members("22.0"))));
  // Applying it again is harmless: values are set, not added.
  EXPECT_EQ(decompress(diff, diff_reply.size()), ok(diff_reply));
}

// ---- Registry --------------------------------------------------------------

std::string run_req(std::uint64_t ctx, std::string_view raw, std::string_view extra = "") {
  return R"({"ctx_id":)" + std::to_string(ctx) + R"(,"raw_input":")" + std::string(raw) + "\"" +
         std::string(extra) + "}";
}

// Runs one sending call and returns the packet. On failure the result is empty, and reading
// element 0 of an empty std::string gives a zero byte, so a caller's check of the command fails
// cleanly instead of reading outside the string.
std::string send(const std::string& run_request) {
  std::string out(4096, '\0');
  const std::int32_t rc = lx_fusion_run_json_v1(
      reinterpret_cast<const std::uint8_t*>(run_request.data()), run_request.size(),
      reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  EXPECT_GT(rc, 0) << run_request;
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return out;
}

TEST(FusionDecompress, ReceiverLoadsTheSendersRegistry) {
  const TempDir dir;
  const std::string root = root_member(dir.str());
  const std::uint64_t sender = fresh_ctx();
  // The full packet never reaches any receiver.
  ASSERT_EQ(send(run_req(sender, READING, root))[0], static_cast<char>(CMD_FULL));
  const std::string hb = send(run_req(sender, READING, root));
  // Matching the handwritten packet byte for byte shows that the sender numbered the reading's
  // template 24 under source 7. The expected replies below depend on both numbers.
  ASSERT_EQ(hb, HEARTBEAT_BYTES);

  const std::uint64_t receiver = fresh_ctx();
  // The control case: without the root, a new context has no way to know the source. The success
  // on the next line is therefore due to the registry file.
  EXPECT_EQ(decompress(req(fresh_ctx(), hb)), ok(APPLY_FAILED));
  EXPECT_EQ(decompress(req(receiver, hb, root)), ok(HB_REPLY));
  // Once loaded, the context knows the source without naming the root.
  EXPECT_EQ(decompress(req(receiver, hb)), ok(HB_REPLY));

  // A difference the receiver applies is saved for the next context.
  const std::string diff = send(run_req(sender, "7;D.S.AAECAwQF|t1>K.C:Veo|"));
  ASSERT_EQ(diff[0], static_cast<char>(CMD_DIFF));
  EXPECT_EQ(decompress(req(receiver, diff, root)),
            ok(fact_reply({.cmd = CMD_DIFF}, reading_members("22.0"))));
  // The heartbeat itself was made before the value changed. That it now yields 22.0 in a new
  // context shows the value was read from the file the receiver saved.
  EXPECT_EQ(decompress(req(fresh_ctx(), hb, root)), ok(fact_reply({}, reading_members("22.0"))));
}

TEST(FusionDecompress, FullPacketIsSavedToTheRegistry) {
  const TempDir dir;
  const std::string root = root_member(dir.str());
  EXPECT_EQ(decompress(req(fresh_ctx(), packet(CMD_FULL, 7, 24, READING), root)), ok(FULL_REPLY));
  EXPECT_TRUE(fs::exists(dir.path() / "00" / "00" / "7.json"));
  EXPECT_EQ(decompress(req(fresh_ctx(), HEARTBEAT_BYTES, root)), ok(HB_REPLY));
  // A heartbeat with an empty root text reads no file.
  EXPECT_EQ(decompress(req(fresh_ctx(), HEARTBEAT_BYTES, R"(,"registry_root":"")")),
            ok(APPLY_FAILED));
}

// Takes the place of the registry's rename hook and fails the way rename does, with -1 and errno
// set. The error text in the expected reply is derived from that errno.
int no_space_rename(int, const char*, const char*) {
  errno = ENOSPC;
  return -1;
}

// A receiving save that fails leaves no file a next holder would trust: the
// file goes and the context forgets the source, so a heartbeat after it is
// refused, by this context and by a new one, rather than rebuilt from the
// value before. With registry_sync the failure is the reply.
TEST(FusionDecompress, FailedSaveLeavesNoFileANextHolderTrusts) {
  struct Case {
    const char* name;
    const char* sync;
    bool answered;
  };
  // The registry_sync member has three states. With true or false a failed save becomes the reply;
  // without the member the fact is returned as if nothing had happened. What must hold in all
  // three is that the file is gone afterwards.
  const Case cases[] = {
      {"durable", R"(,"registry_sync":true)", false},
      {"checked", R"(,"registry_sync":false)", false},
      {"unchecked", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const std::string root = root_member(dir.str()) + c.sync;
    const fs::path file = dir.path() / "00" / "00" / "7.json";
    const std::uint64_t sender = fresh_ctx(), receiver = fresh_ctx();
    // The first save runs with the real rename, so there is an older file on disk holding 21.5.
    // Without it the test could not show that a failed save removes an outdated file.
    EXPECT_EQ(decompress(req(receiver, send(run_req(sender, READING)), root)), ok(FULL_REPLY));
    ASSERT_TRUE(fs::exists(file));

    const std::string diff = send(run_req(sender, "7;D.S.AAECAwQF|t1>K.C:Veo|"));
    ASSERT_EQ(diff[0], static_cast<char>(CMD_DIFF));
    const lx::registry_detail::RenameFn saved = lx::registry_detail::rename_fn;
    lx::registry_detail::rename_fn = no_space_rename;
    const Reply failed = decompress(req(receiver, diff, root));
    // The hook is a global shared with the other tests. It is put back right after the one call
    // that needs it, before any check, so the later requests in this loop use the real rename.
    lx::registry_detail::rename_fn = saved;
    if (c.answered) {
      EXPECT_EQ(failed, ok(fact_reply({.cmd = CMD_DIFF}, reading_members("22.0"))));
    } else {
      EXPECT_EQ(failed,
                ok(R"({"error":"registry_save_failed","reason":"rename: No space left on device"})"));
    }
    EXPECT_FALSE(fs::exists(file));

    // The sender already holds 22.0, so the same reading goes out as a heartbeat. A receiver still
    // at 21.5 would answer it with the old value and no sign of trouble, which is why a refusal is
    // demanded.
    const std::string hb = send(run_req(sender, "7;D.S.AAECAwQF|t1>K.C:Veo|"));
    ASSERT_EQ(hb[0], static_cast<char>(CMD_HEARTBEAT));
    EXPECT_EQ(decompress(req(receiver, hb, root)), ok(APPLY_FAILED));
    EXPECT_EQ(decompress(req(fresh_ctx(), hb, root)), ok(APPLY_FAILED));
  }
}

TEST(FusionDecompress, TemplateWithoutValuesLoadsFromTheRegistry) {
  const TempDir dir;
  const std::string root = root_member(dir.str());
  // No slotted segment: the file records the template with an empty value
  // list, and the sender's second packet is a heartbeat.
  const std::uint64_t sender = fresh_ctx();
  ASSERT_EQ(send(run_req(sender, "8;B.S.AAECAwQF|lit|", root))[0], static_cast<char>(CMD_FULL));
  const std::string hb = send(run_req(sender, "8;B.S.AAECAwQF|lit|", root));
  ASSERT_EQ(hb[0], static_cast<char>(CMD_HEARTBEAT));
  // An empty value list has to count as a known template, not as a missing or damaged one. The
  // reply then has the device part and the time and no sensor members.
  EXPECT_EQ(decompress(req(fresh_ctx(), hb, root)),
            ok(fact_reply({.aid = 8}, R"(,"id":"B","s":"S","t_raw":4328719365)")));
}

// Whoever can write inside a registry root may plant things at a source's
// file or folders: each is refused unread (no hang on a FIFO, no endless
// read of /dev/zero), a heartbeat of a source it would have taught fails,
// and no save goes through a linked folder.
TEST(FusionDecompress, PlantedRegistryEntriesAreRefused) {
  const TempDir elsewhere;
  // The folder layout is deliberate. Once 00 inside a root is a link to elsewhere, the path
  // 00/00/7.json leads to this file. It describes source 7 and template 24, so a loader that
  // followed the link would answer the heartbeat instead of refusing it.
  lx_test::write_file(elsewhere.path() / "00" / "7.json",
                      R"({"aid":"7","templates":{"24":{"sig":"D.S.{TS}|t1>\u0001:\u0001|",)"
                      R"("last_vals_bin":["Sy5D","VFZL"]}}})");
  struct Case {
    const char* name;
    // Returns false when the system call failed, with errno still telling why. The caller accepts
    // EPERM as a reason to skip the case and fails the test on anything else.
    std::function<bool(const fs::path& root)> plant;  // false: not allowed here
    std::string save_reason;  // of a checked save after a full packet
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero",
       [](const fs::path& root) {
         fs::create_directories(root / "00" / "00");
         return ::symlink("/dev/zero", (root / "00" / "00" / "7.json").c_str()) == 0;
       },
       ""},
      {"FIFO",
       [](const fs::path& root) {
         fs::create_directories(root / "00" / "00");
         return ::mkfifo((root / "00" / "00" / "7.json").c_str(), 0600) == 0;
       },
       ""},
      {"device",
       [](const fs::path& root) {
         fs::create_directories(root / "00" / "00");
         return ::mknod((root / "00" / "00" / "7.json").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
       },
       ""},
      {"linked folder",
       [&](const fs::path& root) {
         fs::create_directory_symlink(elsewhere.path(), root / "00");
         return true;
       },
       R"({"error":"registry_save_failed","reason":"folder 00: a symbolic link, not followed"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    if (!c.plant(dir.path())) {
      ASSERT_EQ(errno, EPERM);  // a device needs privileges tests may lack
      continue;
    }
    const std::string root = root_member(dir.str());
    EXPECT_EQ(decompress(req(fresh_ctx(), HEARTBEAT_BYTES, root)), ok(APPLY_FAILED));
    const std::string full = packet(CMD_FULL, 7, 24, READING);
    // With registry_sync set to false a failed save shows up as the reply. A plain fact reply
    // therefore means the save got through although something was planted at the file's place; an
    // empty save_reason stands for that outcome.
    const std::string checked = root + R"(,"registry_sync":false)";
    EXPECT_EQ(decompress(req(fresh_ctx(), full, checked)),
              ok(c.save_reason.empty() ? FULL_REPLY : c.save_reason));
  }
  EXPECT_EQ(lx_test::read_file(elsewhere.path() / "00" / "7.json").find("VFZL") != std::string::npos,
            true);
}

// max_reading_len bounds what one packet may produce: a longer reading is
// refused, while the packet is still applied, so that the context keeps
// step with the sender and later readings that fit come back right.
TEST(FusionDecompress, LargestReadingBoundsWhatAPacketProduces) {
  const std::string TOO_LARGE = R"({"error":"reading_too_large"})";
  const auto max = [](std::size_t n) { return R"(,"max_reading_len":)" + std::to_string(n); };
  // The reading after its "7;" prefix is 24 bytes.
  const std::size_t len = READING.size() - 2;
  const std::string full = packet(CMD_FULL, 7, 24, READING);
  const std::string diff = packet(CMD_DIFF, 7, 24, std::string("\x02\x03Veo", 5));
  const std::string changed = fact_reply({.cmd = CMD_DIFF}, reading_members("22.0"));
  struct Step {
    std::string packet, extra;
    std::string reply;
  };
  // The steps share one context, so their order matters. The difference refused at 23 must still
  // have stored 22.0, which the next heartbeat shows. The same difference under the largest limit
  // gives 22.0 again, and the last full packet sets the value back to 21.5.
  const std::vector<Step> steps = {
      {full, max(len - 1), TOO_LARGE},
      {HEARTBEAT_BYTES, "", HB_REPLY},  // the refused full packet taught it
      {HEARTBEAT_BYTES, max(len), HB_REPLY},
      {HEARTBEAT_BYTES, max(0), TOO_LARGE},
      {diff, max(len - 1), TOO_LARGE},
      {HEARTBEAT_BYTES, max(len), fact_reply({}, reading_members("22.0"))},
      {diff, max(SIZE_MAX), changed},
      {full, max(len), FULL_REPLY},
  };
  const std::uint64_t ctx = fresh_ctx();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(decompress(req(ctx, steps[i].packet, steps[i].extra)), ok(steps[i].reply)) << i;
  }
  // The array form has no place for it.
  EXPECT_EQ(decompress(R"([1,")" + b64(full) + R"(",null,5])"), ok(INVALID_JSON));

  // A heartbeat of 16 bytes against a template of 64 KiB of values.
  const std::string big = "7;D.S.AAECAwQF|t1>K.C:" + std::string(65536, 'x') + "|";
  const std::uint64_t host = fresh_ctx();
  // The reply repeats the 65536-byte value and adds its own members, so it cannot fit the default
  // buffer of 65536 bytes. This call therefore passes 262144.
  ASSERT_GT(decompress(req(host, packet(CMD_FULL, 7, 24, big)), 1 << 18).rc, 0);
  // The heartbeat is as short as before, yet the reading it stands for is over 64 KiB. The limit
  // of 4096 applies to what is rebuilt, not to the size of the packet.
  EXPECT_EQ(decompress(req(host, HEARTBEAT_BYTES, max(1 << 12))), ok(TOO_LARGE));
}

// ---- Round trips from the sending calls --------------------------------------

struct Sensor {
  std::string id, state;
  double value;
  std::string unit;
};

// A reading before it is compacted. ts is in seconds and comes back as t_raw in milliseconds:
// 1700000000.0 turns into 1700000000000.
struct Fact {
  std::string id = "D1";
  std::string state = "ONLINE";
  double ts = 1700000000.0;
  std::vector<Sensor> sensors;
};

void append_text(std::string& out, std::string_view s) {
  append_be32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

void append_f64(std::string& out, double v) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof v);
  // Copies the bit pattern of the double into an integer of the same size, which the assertion
  // above guarantees. The shifts then write it high byte first whatever the byte order of the
  // machine.
  std::memcpy(&bits, &v, sizeof bits);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(bits >> s));
}

// Texts carry a 4-byte length and no terminator, so an empty unit is simply length 0. The sensor
// count comes before the sensors, and the three closing words are part of every record even when
// there are no sensors. The order of the appends is the format, so keep it in step with the call
// that reads it.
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
  for (int i = 0; i < 3; ++i) append_be32(r, 0xFFFFFFFF);
  return r;
}

// Precision 4, seconds to milliseconds; celsius is C, online 1 and ok K.
std::uint64_t make_compressor() {
  std::string blob;
  append_be32(blob, 4);
  blob.push_back(1);
  // Each table is a count followed by that many pairs of texts, the name and its code. The count
  // must match the pairs that follow: one for units here, two for states below. The names are in
  // lower case, while the sample facts also write Celsius, OK and ONLINE, so the lookup has to
  // ignore case.
  append_be32(blob, 1);
  append_text(blob, "celsius");
  append_text(blob, "C");
  append_be32(blob, 2);
  append_text(blob, "online");
  append_text(blob, "1");
  append_text(blob, "ok");
  append_text(blob, "K");
  const std::uint64_t h =
      lx_compressor_create_v1(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size());
  // Zero is not a valid handle. The caller owns the one returned and gives it back with
  // lx_compressor_free_v1, which the tests expect to return 1.
  EXPECT_NE(h, 0u);
  return h;
}

std::string compact(std::uint64_t comp, const Fact& f) {
  const std::string rec = fact_record(f);
  std::string out(4096, '\0');
  const std::int32_t rc =
      lx_compress_fact_v1(comp, reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size(),
                          reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  EXPECT_GT(rc, 0);
  out.resize(rc > 0 ? static_cast<std::size_t>(rc) : 0);
  return out;
}

Fact sample_fact() {
  Fact f;
  // The sensors are chosen for their edge cases: mixed case in units and states, a negative value,
  // a zero, an empty unit and the unit named unknown, which both come back as Z, units without a
  // code, a value with more than four decimals, and a large one that needs all four.
  f.sensors = {{"t1", "ok", 21.5, "Celsius"},
               {"t2", "OK", -3.25, "celsius"},
               {"co2", "ok", 390.0, "ppm"},
               {"light", "dim", 0.0, ""},
               {"s", "ok", 0.06, "dB"},
               {"pir", "ok", 1.0, "unknown"},
               {"slope", "ok", 0.769230769231, "ppm/s"},
               {"big", "ok", 123456789.1234, "x"}};
  return f;
}

// The decompress reply must hold exactly the fact's values as the compact
// text carries them (state codes, unit codes, values at four places).
void expect_fact(const std::string& reply, const Fact& f, std::uint8_t cmd) {
  SCOPED_TRACE(reply);
  // The parser owns the memory behind doc, obj and the string views, so it has to live until the
  // last check. The str helper copies its result for the same reason.
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  ASSERT_EQ(parser.parse(simdjson::padded_string(reply)).get(doc), simdjson::SUCCESS);
  simdjson::dom::object obj;
  ASSERT_EQ(doc.get(obj), simdjson::SUCCESS);
  auto str = [&](const std::string& key) {
    std::string_view v;
    EXPECT_EQ(obj[key].get(v), simdjson::SUCCESS) << key;
    return std::string(v);
  };
  auto num = [&](const std::string& key) {
    double v = -1;
    EXPECT_EQ(obj[key].get(v), simdjson::SUCCESS) << key;
    return v;
  };
  std::uint64_t u = 0;
  EXPECT_EQ(obj["__packet_meta__"]["cmd"].get(u), simdjson::SUCCESS);
  EXPECT_EQ(u, cmd);
  EXPECT_EQ(str("id"), f.id);
  EXPECT_EQ(str("s"), f.state == "ONLINE" ? "1" : f.state);
  EXPECT_EQ(obj["t_raw"].get(u), simdjson::SUCCESS);
  EXPECT_EQ(u, static_cast<std::uint64_t>(f.ts * 1000));
  // Counting the members catches extra ones that the lookups by name would miss. The four fixed
  // ones are the packet meta, id, s and t_raw, and each sensor adds four. The sample fact has 8
  // sensors, so 4 + 4 * 8 = 36.
  std::size_t members = 0;
  for (auto field : obj) {
    (void)field;
    ++members;
  }
  EXPECT_EQ(members, 4 + 4 * f.sensors.size());
  for (std::size_t i = 0; i < f.sensors.size(); ++i) {
    const Sensor& s = f.sensors[i];
    const std::string k = "s" + std::to_string(i + 1);
    EXPECT_EQ(str(k + "_id"), s.id);
    EXPECT_EQ(str(k + "_s"), s.state == "ok" || s.state == "OK" ? "K" : s.state);
    const std::string unit = s.unit == "Celsius" || s.unit == "celsius" ? "C"
                             : s.unit.empty() || s.unit == "unknown"    ? "Z"
                                                                        : s.unit;
    EXPECT_EQ(str(k + "_u"), unit);
    // Repeats the rounding to four places. For 0.769230769231 the product is 7692.3, which rounds
    // to 7692 and gives 0.7692. Both sides divide a whole number by 10000, so an exact comparison
    // of doubles is possible.
    EXPECT_EQ(num(k + "_v"), static_cast<double>(std::llround(s.value * 10000)) / 10000.0);
  }
}

TEST(FusionDecompress, FactsThroughRunComeBack) {
  const std::uint64_t comp = make_compressor();
  const std::uint64_t sender = fresh_ctx();
  const std::uint64_t receiver = fresh_ctx();
  Fact f = sample_fact();
  // Sends one fact through compactor, sender and receiver in turn. The command is checked on the
  // way, because a sender that fell back to full packets would still give the right values. The
  // two contexts change with every step, so the steps below cannot be reordered.
  auto step = [&](const Fact& fact, std::uint8_t expected_cmd) {
    const std::string pkt = send(run_req(sender, "41;" + compact(comp, fact)));
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(pkt[0]), expected_cmd);
    const Reply r = decompress(req(receiver, pkt));
    ASSERT_GT(r.rc, 0);
    expect_fact(r.bytes, fact, expected_cmd);
  };
  step(f, CMD_FULL);
  step(f, CMD_HEARTBEAT);
  // Changes two values in one packet, the first sensor's and the seventh's, so the receiver must
  // match several set mask bits to the right values.
  f.sensors[0].value = 22.0;
  f.sensors[6].value = 0.646153846154;
  step(f, CMD_DIFF);
  step(f, CMD_HEARTBEAT);
  // A state change alone also goes out as a difference. The new text is longer than the old one,
  // so stored values must be replaced whole and not overwritten in place.
  f.sensors[3].state = "bright";
  step(f, CMD_DIFF);
  f.ts += 31;
  step(f, CMD_HEARTBEAT);  // the timestamp travels in every header
  EXPECT_EQ(lx_compressor_free_v1(comp), 1);
}

// Both 64-bit ids go out as two 32-bit words, the high one first. Every item then has its source
// id, a zero byte and the length of its record, which lets the reader step from item to item.
std::string batch_request(std::uint64_t comp, std::uint64_t ctx, std::uint32_t aid,
                          const std::vector<Fact>& facts) {
  std::string r;
  append_be32(r, static_cast<std::uint32_t>(comp >> 32));
  append_be32(r, static_cast<std::uint32_t>(comp));
  append_be32(r, static_cast<std::uint32_t>(ctx >> 32));
  append_be32(r, static_cast<std::uint32_t>(ctx));
  append_be32(r, static_cast<std::uint32_t>(facts.size()));
  append_be32(r, 0);
  for (const Fact& f : facts) {
    append_be32(r, aid);
    r.push_back(0);
    const std::string rec = fact_record(f);
    append_be32(r, static_cast<std::uint32_t>(rec.size()));
    r += rec;
  }
  return r;
}

TEST(FusionDecompress, FactsThroughBatchComeBack) {
  const std::uint64_t comp = make_compressor();
  const std::uint64_t receiver = fresh_ctx();
  const Fact a = sample_fact();
  Fact b = a;
  b.sensors[2].value = 391.0;
  // The pairs are chosen so that one batch makes each kind of packet: a is new, then unchanged, b
  // differs in the co2 value, then is unchanged. This needs a sending context that has not seen
  // source 42 before, hence the new id in the request.
  const std::vector<Fact> facts = {a, a, b, b};
  const std::uint8_t cmds[] = {CMD_FULL, CMD_HEARTBEAT, CMD_DIFF, CMD_HEARTBEAT};

  const std::string request = batch_request(comp, fresh_ctx(), 42, facts);
  std::string out(1 << 16, '\0');
  const std::int32_t rc =
      lx_pipeline_batch_v1(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(),
                           reinterpret_cast<std::uint8_t*>(out.data()), out.size());
  ASSERT_GT(rc, 4);
  out.resize(static_cast<std::size_t>(rc));
  // The packets begin after the first 4 bytes of the reply, each preceded by a 4-byte big-endian
  // length. Both the length field and the packet are checked against the end of the buffer before
  // they are read.
  std::size_t at = 4;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_LE(at + 4, out.size());
    std::uint32_t len = 0;
    // The cast to unsigned char keeps a byte of 80 or above from being sign-extended, which would
    // set all the higher bits of the length.
    for (std::size_t k = 0; k < 4; ++k) len = (len << 8) | static_cast<unsigned char>(out[at + k]);
    ASSERT_LE(at + 4 + len, out.size());
    const std::string pkt = out.substr(at + 4, len);
    at += 4 + len;
    ASSERT_FALSE(pkt.empty());
    EXPECT_EQ(static_cast<std::uint8_t>(pkt[0]), cmds[i]);
    // One receiving context takes the packets in batch order. The heartbeats and the difference
    // mean something only after the packets before them, so decoding them in another order would
    // fail or give older values.
    const Reply r = decompress(req(receiver, pkt));
    ASSERT_GT(r.rc, 0);
    expect_fact(r.bytes, facts[i], cmds[i]);
    EXPECT_NE(r.bytes.find(R"("source_aid":42)"), std::string::npos);
  }
  // After the last packet the position must be exactly at the end, so the reply holds no more than
  // the four packets.
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(lx_compressor_free_v1(comp), 1);
}

}  // namespace
