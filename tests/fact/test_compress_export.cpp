// The compressor exports as a host calls them, through the shared library.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lumbravexion_tessel.h"

namespace {

// Builds the byte layout the exports read: integers and doubles go out high byte first, so u32(1)
// gives 00 00 00 01, and a text is a u32 byte count followed by its bytes. The pointer from data()
// holds only until the next append, which may move the string's storage.
class Bytes {
 public:
  Bytes& u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  Bytes& f64(double v) {
    const auto bits = std::bit_cast<std::uint64_t>(v);
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(bits >> shift));
    return *this;
  }
  Bytes& text(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    bytes_.append(s);
    return *this;
  }
  // A length of 0xFFFFFFFF marks a missing optional text. That differs from text(""), whose length
  // is 0.
  Bytes& absent() { return u32(0xFFFFFFFF); }
  const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(bytes_.data()); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

// Lays out the settings as precision, flag byte, unit count, unit pairs, state count, state pairs.
// With both lists empty that is 4 + 1 + 4 + 4 = 13 bytes. Pairs keeps order and duplicates, which
// the "later key wins" case depends on.
Bytes config(std::uint32_t precision, bool seconds_to_ms, const Pairs& units, const Pairs& states) {
  Bytes b;
  b.u32(precision).u8(seconds_to_ms ? 1 : 0).u32(static_cast<std::uint32_t>(units.size()));
  for (const auto& [k, v] : units) b.text(k).text(v);
  b.u32(static_cast<std::uint32_t>(states.size()));
  for (const auto& [k, v] : states) b.text(k).text(v);
  return b;
}

std::uint64_t create(const Bytes& blob) {
  return lx_compressor_create_v1(blob.data(), blob.size());
}

std::uint64_t example_compressor() {
  return create(config(4, true, {{"celsius", "C"}}, {{"online", "1"}, {"ok", "K"}}));
}

Bytes fact(std::string_view state, double timestamp, double value, std::string_view unit) {
  Bytes b;
  b.text("D1").text(state).f64(timestamp).u32(1);
  b.text("t1").text("ok").f64(value).text(unit);
  b.absent().absent().absent();
  return b;
}

Bytes example_fact() { return fact("ONLINE", 1700000000.0, 21.5, "Celsius"); }

// Turns a result of zero or less into "result N", so a failed call shows its number in the
// comparison instead of an empty text. The text must fit the 256 bytes here, or the negated size
// comes back.
std::string compress(std::uint64_t handle, const Bytes& record) {
  std::array<std::uint8_t, 256> buf{};
  const std::int32_t n =
      lx_compress_fact_v1(handle, record.data(), record.size(), buf.data(), buf.size());
  if (n <= 0) return "result " + std::to_string(n);
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
}

constexpr std::string_view kExample = "D1.1.AYvP5WgA|t1>K.C:TVK|";

// A buffer that is too small yields the negated size needed, here -25, and a null buffer counts as
// too small whatever capacity is passed with it. The '#' fill shows which bytes were touched: none
// at capacity 24, exactly 25 at capacity 25.
TEST(CompressFactExport, OneSensorFactAndBufferRule) {
  const std::uint64_t h = example_compressor();
  ASSERT_NE(h, 0u);
  const Bytes record = example_fact();

  EXPECT_EQ(lx_compress_fact_v1(h, record.data(), record.size(), nullptr, 0), -25);
  EXPECT_EQ(lx_compress_fact_v1(h, record.data(), record.size(), nullptr, 100), -25);

  std::array<std::uint8_t, 32> buf;
  buf.fill('#');
  EXPECT_EQ(lx_compress_fact_v1(h, record.data(), record.size(), buf.data(), 24), -25);
  EXPECT_EQ(buf[0], '#');

  EXPECT_EQ(lx_compress_fact_v1(h, record.data(), record.size(), buf.data(), 25), 25);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buf.data()), 25), kExample);
  EXPECT_EQ(buf[25], '#');  // no NUL, nothing past the text

  EXPECT_EQ(lx_compressor_free_v1(h), 1);
}

TEST(CompressFactExport, BlobSettingsReachTheText) {
  struct Case {
    const char* what;
    Bytes blob;
    Bytes record;
    std::string_view text;
  };
  // Values are scaled by 10^precision and written in base 62 with the digits 0-9, a-z, A-Z. At
  // precision 2, 21.5 becomes 2150 = 34 * 62 + 42, hence "yG"; at precision 0 the tie 21.5 goes to
  // 22, hence "m". At precision 18 the product exceeds the 64-bit range and stops at its maximum.
  const Case cases[] = {
      {"seconds kept without the flag",
       config(4, false, {{"celsius", "C"}}, {{"online", "1"}, {"ok", "K"}}), example_fact(),
       "D1.1.AABlU_EA|t1>K.C:TVK|"},
      {"precision 0, tie to even", config(0, true, {}, {}), fact("x", 0, 21.5, ""),
       "D1.x.AAAAAAAA|t1>ok.Z:m|"},
      {"precision 2", config(2, true, {}, {}), fact("x", 0, 21.5, ""), "D1.x.AAAAAAAA|t1>ok.Z:yG|"},
      {"precision 18 saturates", config(18, true, {}, {}), fact("x", 0, 21.5, ""),
       "D1.x.AAAAAAAA|t1>ok.Z:aZl8N0y58M7|"},
      {"later key wins, keys fold, values keep case",
       config(4, true, {{"KM", "k1"}, {"km", "k2"}}, {{"Online", "ON"}}),
       fact("ONLINE", 0, 0, "Km"), "D1.ON.AAAAAAAA|t1>ok.k2:0|"},
  };
  for (const Case& c : cases) {
    const std::uint64_t h = create(c.blob);
    ASSERT_NE(h, 0u) << c.what;
    EXPECT_EQ(compress(h, c.record), c.text) << c.what;
    EXPECT_EQ(lx_compressor_free_v1(h), 1) << c.what;
  }
}

// Zero means a bad handle or record, while a negative result means only that the buffer is too
// small. The second call in the loop passes no buffer and still expects 0, so the input has to be
// judged before the size is reported.
TEST(CompressFactExport, FailuresGiveZeroAndWriteNothing) {
  const std::uint64_t h = example_compressor();
  ASSERT_NE(h, 0u);
  const std::uint64_t freed = example_compressor();
  ASSERT_EQ(lx_compressor_free_v1(freed), 1);
  const Bytes record = example_fact();
  Bytes trailing = example_fact();
  trailing.u8(0);

  struct Case {
    const char* what;
    std::uint64_t handle;
    const std::uint8_t* in;
    std::size_t in_len;
  };
  const Case cases[] = {
      {"handle 0", 0, record.data(), record.size()},
      {"freed handle", freed, record.data(), record.size()},
      {"never issued", std::numeric_limits<std::uint64_t>::max(), record.data(), record.size()},
      {"null in", h, nullptr, record.size()},
      {"in_len 0", h, record.data(), 0},
      {"cut record", h, record.data(), record.size() - 1},
      {"trailing byte", h, trailing.data(), trailing.size()},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 64> buf;
    buf.fill('#');
    EXPECT_EQ(lx_compress_fact_v1(c.handle, c.in, c.in_len, buf.data(), buf.size()), 0) << c.what;
    EXPECT_EQ(buf[0], '#') << c.what;
    EXPECT_EQ(lx_compress_fact_v1(c.handle, c.in, c.in_len, nullptr, 0), 0) << c.what;
  }
  EXPECT_EQ(lx_compressor_free_v1(h), 1);
}

TEST(CompressorHandles, CreateAndFree) {
  const Bytes valid = config(2, false, {}, {});
  // Precision 18 is accepted in the test above, so 19 is the first value refused.
  const Bytes rejected = config(19, false, {}, {});

  const std::uint64_t a = create(valid);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(create(rejected), 0u);
  EXPECT_EQ(lx_compressor_create_v1(nullptr, 13), 0u);
  EXPECT_EQ(lx_compressor_create_v1(valid.data(), 0), 0u);
  const std::uint64_t b = create(valid);
  // This holds only while nothing else in the process creates a compressor between the two calls.
  EXPECT_EQ(b, a + 1);  // rejected blobs use up no handle

  EXPECT_EQ(lx_compressor_free_v1(a), 1);
  EXPECT_EQ(lx_compressor_free_v1(a), 0);
  EXPECT_EQ(lx_compressor_free_v1(0), 0);
  EXPECT_EQ(lx_compressor_free_v1(b + 1000), 0);

  // the other handle is unaffected, and freed numbers are not reused
  EXPECT_EQ(compress(b, fact("x", 0, 1, "")), "D1.x.AAAAAAAA|t1>ok.Z:1C|");
  EXPECT_EQ(create(valid), b + 1);
  EXPECT_EQ(lx_compressor_free_v1(b), 1);
  EXPECT_EQ(lx_compressor_free_v1(b + 1), 1);
}

}  // namespace
