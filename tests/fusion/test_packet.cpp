/*
 * Checks the text form of timestamps, the packets that append_packet builds and the header fields
 * that the parser reads back. A packet is a command byte, a route count, four-byte route entries,
 * a one-byte tid, six timestamp bytes, the body, a CRC-8 of the body and a CRC-16 over all bytes
 * before it, numbers high byte first. Fixed byte strings pin building and parsing separately, and
 * the random test at the end joins the two. An error shared by both sides would pass the joined
 * test, so the fixed strings are needed as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion.h"
#include "lumbravexion_tessel.h"
#include "wire/base64.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<std::uint8_t>;
using Slots = std::array<std::uint64_t, 9>;

// Fills the slots before a call, so that a slot the parser left alone can be told from one that it
// set to 0.
constexpr std::uint64_t kSentinel = 0xDEADBEEFCAFEF00D;

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Command 127, one route entry with aid 7, tid 24, timestamp bytes 0 to 5, CRC-8 0 for the empty
// body and CRC-16 2c ec. Its 16 bytes are the least a packet with one route entry can have.
const Bytes kHeartbeat = {0x7f, 0x01, 0x00, 0x00, 0x00, 0x07, 0x18, 0x00,
                          0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x2c, 0xec};

// Appends the CRC-16 trailer over everything so far.
void seal(Bytes& p) {
  // Sealing has to come last, as a byte changed or added afterwards no longer matches the
  // checksum.
  const std::uint16_t crc = lx_crc16_ccitt(p.data(), p.size(), 0x1021, 0xFFFF);
  p.push_back(static_cast<std::uint8_t>(crc >> 8));
  p.push_back(static_cast<std::uint8_t>(crc));
}

struct Parsed {
  std::int32_t result;
  std::vector<std::uint64_t> slots;
};

// Parses from a buffer of exactly the packet's size, so that a read past
// `len` shows up under the address sanitizer.
Parsed parse(const Bytes& packet, std::size_t slots = 9) {
  // An empty packet still gives a pointer that is not null, so length 0 is tested apart from the
  // null argument.
  const auto data = std::make_unique<std::uint8_t[]>(packet.size());
  std::copy(packet.begin(), packet.end(), data.get());
  Parsed p{0, std::vector<std::uint64_t>(slots, kSentinel)};
  p.result = lx_parse_header_min(data.get(), packet.size(), p.slots.data(), slots);
  return p;
}

std::vector<std::uint64_t> untouched(std::size_t n = 9) {
  return std::vector<std::uint64_t>(n, kSentinel);
}

// ---- Timestamp text ---------------------------------------------------------

TEST(Base64Url, KnownEncodings) {
  struct Case {
    std::string data;
    std::string text;
  };
  // The s suffix keeps the leading zero byte, which would end a plain literal. One byte left over
  // gives two characters and two give three, with no '=' behind them.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},
      {"\xfb\xef\xbe", "----"},
      {"\xff\xff\xff", "____"},
      {"\x00\x01\x02\x03\x04\x05"s, "AAECAwQF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string enc;
    lx::b64url_encode(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size(), enc);
    EXPECT_EQ(enc, c.text);
    std::string dec;
    ASSERT_TRUE(lx::b64url_decode(c.text, dec));
    EXPECT_EQ(dec, c.data);
  }
}

TEST(Base64Url, RoundTripEveryLength) {
  // The fixed seed gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(0xb64);
  for (std::size_t len = 0; len <= 70; ++len) {
    for (int round = 0; round < 20; ++round) {
      Bytes data(len);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      std::string text;
      lx::b64url_encode(data.data(), data.size(), text);
      // This is 4 * len / 3 rounded up, the length without padding: 1 byte gives 2 characters, 2
      // give 3 and 3 give 4.
      ASSERT_EQ(text.size(), (len * 4 + 2) / 3) << len;
      ASSERT_EQ(text.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos)
          << text;
      std::string back;
      ASSERT_TRUE(lx::b64url_decode(text, back)) << text;
      ASSERT_EQ(to_bytes(back), data) << text;
    }
  }
}

TEST(Base64Url, DecodeRejects) {
  // A lone sextet has 6 bits, too few for a byte. In the last row, bits are set beyond the final
  // whole byte: "Zg" is 0x66 with four spare zero bits, and "Zh" is the same byte with the lowest
  // spare bit set. Accepting it would give one byte two spellings.
  const std::string_view bad[] = {
      "Zg==",      "Zm8=",     "Zg=",      "=",        "Zm9v====", "Zm=v",  // padding
      "Zm9+",      "Zm9/",     "+/8",                                        // standard alphabet
      "Zm 9v",     "Zm9v\n",   "Zm9v\r\n", "\tZm9v",                          // whitespace
      std::string_view("Zm\0" "9v", 5), "Zm9\xc3\xa4", "Zm.v",  "Zm*v",                            // other bytes
      "Z",         "Zm9vY",    "Zm9vYmFyZ",                                   // a lone sextet
      "Zh",        "Zm9",      "Zm9vYh",   "Zm9vYmF",  "AB", "AAB",           // trailing bits set
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    std::string out;
    EXPECT_FALSE(lx::b64url_decode(text, out));
  }
}

TEST(Base64Url, TimestampToken) {
  struct Case {
    std::string_view token;
    std::array<std::uint8_t, 6> bytes;
  };
  // "AZaz09-_" has both ends of each range of the alphabet. A, Z, a, z are 0, 25, 26, 51, whose 24
  // bits are 01 96 b3; 0, 9, -, _ are 52, 61, 62, 63, which give d3 df bf.
  const Case good[] = {
      {"AAECAwQF", {0, 1, 2, 3, 4, 5}},
      {"AAAAAAAA", {0, 0, 0, 0, 0, 0}},
      {"________", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"--------", {0xfb, 0xef, 0xbe, 0xfb, 0xef, 0xbe}},
      {"AZaz09-_", {0x01, 0x96, 0xb3, 0xd3, 0xdf, 0xbf}},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.token);
    std::uint8_t out[lx::TIMESTAMP_LEN] = {};
    ASSERT_TRUE(lx::decode_timestamp_token(c.token, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out, out + 6),
              std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()));
    // Holds just the token's characters with no terminating zero, so the view takes its length
    // from the array.
    char text[lx::TIMESTAMP_TEXT_LEN];
    lx::encode_timestamp_token(c.bytes.data(), text);
    EXPECT_EQ(std::string_view(text, sizeof text), c.token);
  }
  // The token writer agrees with the general encoder on every value of
  // every byte position.
  for (std::size_t at = 0; at < lx::TIMESTAMP_LEN; ++at) {
    // A one-byte counter could not reach 256, and the loop would not end.
    for (unsigned v = 0; v < 256; ++v) {
      std::uint8_t bytes[lx::TIMESTAMP_LEN] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
      bytes[at] = static_cast<std::uint8_t>(v);
      std::string general;
      lx::b64url_encode(bytes, sizeof bytes, general);
      char text[lx::TIMESTAMP_TEXT_LEN];
      lx::encode_timestamp_token(bytes, text);
      ASSERT_EQ(std::string_view(text, sizeof text), general) << at << " " << v;
    }
  }

  // Some of these are valid base64url of another length: "AAECAwQ" is five bytes and
  // "AAECAwQFBgcI" nine. A token must be six bytes, 48 bits, and so exactly eight characters.
  const std::string_view bad[] = {
      "",         "AAECAwQ",  "AAECAwQFB", "AAECAwQFBgcI", "AAECAw==", "AAECAwQ=",
      "AAEC+wQF", "AAEC/wQF", "AAEC wQF",  "AAECAwQ\xc3",  "AAECAwQF\n",
      std::string_view("AAEC\0wQF", 8),
  };
  for (std::string_view token : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(token)));
    std::uint8_t out[lx::TIMESTAMP_LEN] = {};
    EXPECT_FALSE(lx::decode_timestamp_token(token, out));
  }
}

// ---- build_packet -----------------------------------------------------------

// The packet alone, or nothing when the token or the tid cannot go into one.
std::optional<std::string> build_packet(std::uint8_t cmd, std::uint32_t aid, std::uint32_t tid,
                                        std::string_view token, std::string_view body) {
  std::uint8_t ts[lx::TIMESTAMP_LEN];
  std::string out;
  // The order matters: the decoder fills ts, and append_packet reads it only if that succeeded.
  if (!lx::decode_timestamp_token(token, ts) || !lx::append_packet(out, cmd, aid, tid, ts, body)) {
    return std::nullopt;
  }
  return out;
}

TEST(AppendPacket, AppendsOrLeavesTheBufferAlone) {
  const std::uint8_t ts[lx::TIMESTAMP_LEN] = {0, 1, 2, 3, 4, 5};
  std::string out = "xy";
  ASSERT_TRUE(lx::append_packet(out, 127, 7, 24, ts, ""));
  EXPECT_EQ(to_bytes(out.substr(2)), kHeartbeat);
  EXPECT_EQ(out.substr(0, 2), "xy");
  out = "xy";
  // 256 does not fit into the one tid byte. The refusal must come without partial bytes behind
  // "xy".
  EXPECT_FALSE(lx::append_packet(out, 127, 7, 256, ts, ""));
  EXPECT_EQ(out, "xy");
}

TEST(BuildPacket, Heartbeat) {
  const auto p = build_packet(127, 7, 24, "AAECAwQF", "");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(to_bytes(*p), kHeartbeat);
}

TEST(BuildPacket, Difference) {
  // The literal is split because a digit right after a hex escape would be read as part of it; the
  // check below pins the bytes. They are the mask 02 02 for values 1 and 9, then "21.5" and "7"
  // behind their lengths.
  const std::string body = "\x02\x02\x04" "21.5" "\x01" "7";
  ASSERT_EQ(to_bytes(body), (Bytes{0x02, 0x02, 0x04, 0x32, 0x31, 0x2e, 0x35, 0x01, 0x37}));
  const auto p = build_packet(170, 7, 24, "AAECAwQF", body);
  ASSERT_TRUE(p.has_value());
  // d9 is the CRC-8 of the nine body bytes, and 12 4f is the CRC-16 of the 23 bytes before it.
  const Bytes want = {0xaa, 0x01, 0x00, 0x00, 0x00, 0x07, 0x18, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                      0x02, 0x02, 0x04, 0x32, 0x31, 0x2e, 0x35, 0x01, 0x37, 0xd9, 0x12, 0x4f};
  EXPECT_EQ(to_bytes(*p), want);
}

TEST(BuildPacket, FullPacketCarriesTheReadingAsBody) {
  const std::string reading = "D.S.AAECAwQF|k1>21.5:°C|L|";
  const auto p = build_packet(64, 0xA1B2C3D4, 255, "AAECAwQF", reading);
  ASSERT_TRUE(p.has_value());
  const Bytes b = to_bytes(*p);
  ASSERT_EQ(b.size(), 16 + reading.size());

  Bytes want = {64, 1, 0xA1, 0xB2, 0xC3, 0xD4, 255, 0, 1, 2, 3, 4, 5};
  want.insert(want.end(), reading.begin(), reading.end());
  // Taken over the reading alone, without the header. It has to be in place before sealing, since
  // the CRC-16 covers this byte too.
  want.push_back(lx_crc8(reinterpret_cast<const std::uint8_t*>(reading.data()), reading.size(),
                         0x07, 0x00));
  seal(want);
  EXPECT_EQ(b, want);
}

TEST(BuildPacket, Failures) {
  struct Case {
    const char* name;
    std::uint32_t tid;
    std::string_view token;
  };
  // 0x118 ends in 0x18, so cutting it to one byte would address template 24; a tid above 255 is
  // refused instead.
  const Case cases[] = {
      {"tid 256", 256, "AAECAwQF"},
      {"tid 2^32-1", 0xFFFFFFFF, "AAECAwQF"},
      {"tid 0x118 (low byte 24)", 0x118, "AAECAwQF"},
      {"token of 7 chars", 24, "AAECAwQ"},
      {"token of 9 chars", 24, "AAECAwQFB"},
      {"token of 12 chars", 24, "AAECAwQFBgcI"},
      {"empty token", 24, ""},
      {"token with '=' padding", 24, "AAECAw=="},
      {"token with one '='", 24, "AAECAwQ="},
      {"token with '+'", 24, "AAEC+wQF"},
      {"token with '/'", 24, "AAEC/wQF"},
      {"token with a space", 24, "AAEC wQF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(build_packet(127, 7, c.tid, c.token, "").has_value());
    EXPECT_FALSE(build_packet(170, 7, c.tid, c.token, "\x01\x01x").has_value());
  }
  // Both ends of the tid range are allowed, 0 included.
  EXPECT_TRUE(build_packet(127, 7, 255, "AAECAwQF", "").has_value());
  EXPECT_TRUE(build_packet(127, 7, 0, "AAECAwQF", "").has_value());
}

// ---- lx_parse_header_min ----------------------------------------------------

TEST(ParseHeaderMin, Heartbeat) {
  const auto p = parse(kHeartbeat);
  EXPECT_EQ(p.result, 1);
  // The slots are command, base command, secure flag, route count, offset of the tid, source aid,
  // tid, timestamp and whether the CRC-16 matches. The timestamp is its six bytes read as one
  // number: 0x000102030405 is 4328719365.
  EXPECT_EQ(p.slots, (std::vector<std::uint64_t>{127, 127, 0, 1, 6, 7, 24, 4328719365, 1}));
}

TEST(ParseHeaderMin, AnyChangedByteFailsOnlyTheChecksum) {
  for (std::size_t i = 0; i < kHeartbeat.size(); ++i) {
    // Byte 1 is the route count, which moves the later fields and the required length, so the next
    // test covers it.
    if (i == 1) continue;
    for (std::uint8_t flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int{flip});
      Bytes b = kHeartbeat;
      b[i] ^= flip;
      const auto p = parse(b);
      // A wrong checksum is not a refusal: the call returns 1, fills the slots from the bytes as
      // they are and puts 0 in slot 8. A caller has to look at that slot before relying on the
      // others.
      ASSERT_EQ(p.result, 1);
      EXPECT_EQ(p.slots[8], 0u);
      EXPECT_EQ(p.slots[3], 1u);
      EXPECT_EQ(p.slots[4], 6u);
      EXPECT_EQ(p.slots[0], b[0]);
      EXPECT_EQ(p.slots[6], b[6]);
    }
  }
}

TEST(ParseHeaderMin, RouteCountAndLength) {
  // A packet needs 12 bytes plus 4 for each route entry, so 16 for one entry and 20 for two.
  Bytes b = kHeartbeat;
  b[1] = 2;  // would need 20 bytes
  EXPECT_EQ(parse(b).result, 0);
  EXPECT_EQ(parse(b).slots, untouched());

  // 15 bytes with one route entry: one short of the minimum.
  Bytes short_one(kHeartbeat.begin(), kHeartbeat.begin() + 15);
  EXPECT_EQ(parse(short_one).result, 0);
  EXPECT_EQ(parse(short_one).slots, untouched());
}

TEST(ParseHeaderMin, NoRoute) {
  // Without a route the tid comes right after the count, at offset 2, and the source is reported
  // as 0.
  Bytes b = {0x7f, 0x00, 0x2a, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x00};
  seal(b);
  ASSERT_EQ(b.size(), 12u);
  auto p = parse(b);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.slots,
            (std::vector<std::uint64_t>{127, 127, 0, 0, 2, 0, 0x2a, 0x102030405060, 1}));

  // Anything below 12 bytes is too short without a route, too.
  for (std::size_t len = 5; len < 12; ++len) {
    SCOPED_TRACE(len);
    p = parse(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(len)));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.slots, untouched());
  }
}

TEST(ParseHeaderMin, SourceIsTheLastRouteEntry) {
  Bytes b = {0x40, 0x03,                                  // cmd, three route entries
             0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
             0xfe, 0xdc, 0xba, 0x98,                      // last entry
             0x99,                                        // tid
             0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa,          // timestamp
             'b',  'o',  'd',  'y', 0x00};
  seal(b);
  const auto p = parse(b);
  EXPECT_EQ(p.result, 1);
  // The tid offset is 2 + 4 * 3 = 14. The top bits of the aid and the timestamp are set, and both
  // must come out as unsigned numbers.
  EXPECT_EQ(p.slots,
            (std::vector<std::uint64_t>{64, 63, 1, 3, 14, 0xfedcba98, 0x99, 0xffeeddccbbaa, 1}));
}

TEST(ParseHeaderMin, LongestRoute) {
  // Two leading bytes, 255 entries of four bytes, the tid and six timestamp bytes. The last entry
  // starts at 2 + 4 * 254 = 1018, written below as 4 * 255 - 2, and the tid is at 1022, so an
  // offset kept in one byte would fail here.
  Bytes b(2 + 4 * 255 + 7, 0);
  b[0] = 170;
  b[1] = 255;
  b[4 * 255 - 2] = 0x01;  // the last route entry, 0x01000009
  b[4 * 255 + 1] = 0x09;
  b[4 * 255 + 2] = 77;  // tid
  b.push_back(0);       // CRC-8 of the empty body
  seal(b);
  ASSERT_EQ(b.size(), 4u * 255 + 12);
  auto p = parse(b);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.slots, (std::vector<std::uint64_t>{170, 170, 0, 255, 1022, 0x01000009, 77, 0, 1}));

  // Leaves 1031 bytes, one fewer than 255 entries need.
  b.pop_back();
  p = parse(b);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.slots, untouched());
}

TEST(ParseHeaderMin, CommandClassification) {
  struct Case {
    std::uint8_t cmd;
    std::uint64_t base;
    std::uint64_t secure;
  };
  // 64, 128 and 171 are reported as the command one below them, with the secure flag set. Their
  // neighbours 65, 129 and 172 stand for themselves, so neither a range check nor a bit test on
  // the high bit would do.
  const Case cases[] = {
      {63, 63, 0},   {64, 63, 1},   {127, 127, 0}, {128, 127, 1}, {170, 170, 0},
      {171, 170, 1}, {65, 65, 0},   {0, 0, 0},     {1, 1, 0},     {62, 62, 0},
      {126, 126, 0}, {129, 129, 0}, {169, 169, 0}, {172, 172, 0}, {255, 255, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int{c.cmd});
    Bytes b = kHeartbeat;
    b[0] = c.cmd;
    // Drops the old CRC-16, which covered the former command, and keeps the CRC-8 of the empty
    // body, so that seal adds a matching one.
    b.resize(14);
    seal(b);
    const auto p = parse(b);
    ASSERT_EQ(p.result, 1);
    EXPECT_EQ(p.slots[0], c.cmd);
    EXPECT_EQ(p.slots[1], c.base);
    EXPECT_EQ(p.slots[2], c.secure);
    EXPECT_EQ(p.slots[8], 1u);
  }
}

TEST(ParseHeaderMin, BadArgumentsWriteNothing) {
  std::vector<std::uint64_t> slots = untouched();

  EXPECT_EQ(lx_parse_header_min(nullptr, kHeartbeat.size(), slots.data(), 9), 0);
  EXPECT_EQ(lx_parse_header_min(kHeartbeat.data(), kHeartbeat.size(), nullptr, 9), 0);
  // Nine slots are needed; with fewer the call writes nothing, not even the slots that would fit.
  for (std::size_t n : {0, 1, 8}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(lx_parse_header_min(kHeartbeat.data(), kHeartbeat.size(), slots.data(), n), 0);
  }
  // The calls above share one array, so this single check covers them all.
  EXPECT_EQ(slots, untouched());

  for (std::size_t len = 0; len < 5; ++len) {
    SCOPED_TRACE(len);
    const auto p = parse(Bytes(kHeartbeat.begin(), kHeartbeat.begin() + static_cast<std::ptrdiff_t>(len)));
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.slots, untouched());
  }
  // A short span whose route count is 0 is still below the 5-byte minimum.
  const auto p = parse(Bytes{0x7f, 0x00, 0x00, 0x00});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.slots, untouched());
}

TEST(ParseHeaderMin, WritesOnlyNineSlots) {
  // A larger array is allowed, but the three slots past the ninth must stay as the caller left
  // them.
  const auto p = parse(kHeartbeat, 12);
  ASSERT_EQ(p.result, 1);
  EXPECT_EQ(std::vector<std::uint64_t>(p.slots.begin(), p.slots.begin() + 9),
            (std::vector<std::uint64_t>{127, 127, 0, 1, 6, 7, 24, 4328719365, 1}));
  EXPECT_EQ(std::vector<std::uint64_t>(p.slots.begin() + 9, p.slots.end()), untouched(3));
}

// ---- build and parse together -------------------------------------------------

TEST(Packet, RandomRoundTrip) {
  std::mt19937_64 rng(0x9acce7);
  for (int round = 0; round < 2000; ++round) {
    const auto cmd = static_cast<std::uint8_t>(rng());
    const auto aid = static_cast<std::uint32_t>(rng());
    // Kept below 256, as append_packet refuses a larger tid.
    const auto tid = static_cast<std::uint32_t>(rng() % 256);
    std::uint8_t ts[6];
    std::uint64_t ts_value = 0;
    for (auto& t : ts) {
      t = static_cast<std::uint8_t>(rng());
      // Builds the number high byte first, the way the parser reports the timestamp.
      ts_value = ts_value << 8 | t;
    }
    std::string token;
    lx::b64url_encode(ts, 6, token);
    // The body has 0 to 299 bytes of any value, zero bytes included, so it must be handled by
    // length and not as terminated text.
    std::string body(rng() % 300, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    SCOPED_TRACE(testing::Message() << "round " << round << " cmd " << int{cmd} << " token "
                                    << token << " body " << body.size());

    const auto packet = build_packet(cmd, aid, tid, token, body);
    ASSERT_TRUE(packet.has_value());
    const Bytes b = to_bytes(*packet);
    // Six bytes of command, count and route entry, one of tid, six of timestamp and three of
    // checksums make 16. The body therefore starts at 13, with its CRC-8 right behind it.
    ASSERT_EQ(b.size(), 16 + body.size());
    ASSERT_EQ(packet->substr(13, body.size()), body);
    ASSERT_EQ(b[13 + body.size()],
              lx_crc8(reinterpret_cast<const std::uint8_t*>(body.data()), body.size(), 0x07, 0));

    const auto p = parse(b);
    ASSERT_EQ(p.result, 1);
    const bool secure = cmd == 64 || cmd == 128 || cmd == 171;
    EXPECT_EQ(p.slots, (std::vector<std::uint64_t>{cmd, secure ? cmd - 1u : cmd, secure, 1, 6,
                                                   aid, tid, ts_value, 1}));

    // The C++ parser must agree with the C function on the same bytes; its fields are listed here
    // in slot order.
    lx::PacketMeta meta{};
    ASSERT_TRUE(lx::parse_packet_header(b.data(), b.size(), meta));
    EXPECT_EQ((std::vector<std::uint64_t>{meta.cmd, meta.base_cmd, meta.secure, meta.route_count,
                                          meta.tid_offset, meta.source_aid, meta.tid,
                                          meta.timestamp_raw, meta.crc16_ok}),
              p.slots);
  }
}

}  // namespace
