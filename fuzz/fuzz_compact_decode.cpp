// Reads arbitrary UTF-8 text as compact fact text and writes the object as
// JSON. The JSON must parse, with members in strictly ascending byte order
// and only the reader's keys, each with its type: sensors numbered 1 to n
// with all four keys each, "t_raw" below 2^48, "url" starting "https://".
// Independently of the reader, the header keys follow from the text's
// first item. The reply writer, which renders without building the object
// and reuses the members of the text before when only the timestamp
// changed, must write the same bytes, with and without a packet meta
// member, and so must the writer into a caller's buffer when it is given a
// timestamp token that may or may not be the text's.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "abi/json_writer.h"
#include "abi/text.h"
#include "fact/fact.h"
#include "wire/base64.h"

namespace {

void check(bool cond) {
  if (!cond) __builtin_trap();
}

// "s<n>_<suffix>" with n a decimal number without leading zeros.
bool sensor_key(std::string_view key, std::uint64_t& n, std::string_view& suffix) {
  if (key.size() < 4 || key[0] != 's') return false;
  std::size_t i = 1;
  n = 0;
  while (i < key.size() && key[i] >= '0' && key[i] <= '9') {
    n = n * 10 + static_cast<std::uint64_t>(key[i] - '0');
    ++i;
  }
  if (i == 1 || key[1] == '0' || i >= key.size() || key[i] != '_') return false;
  suffix = key.substr(i + 1);
  return suffix == "id" || suffix == "s" || suffix == "u" || suffix == "v";
}

// The first non-empty '|' piece of the text before its first '@'.
std::string_view first_item(std::string_view text) {
  std::string_view main = text.substr(0, text.find('@'));
  for (;;) {
    const std::size_t bar = main.find('|');
    const std::string_view piece = main.substr(0, bar);
    if (!piece.empty() || bar == std::string_view::npos) return piece;
    main.remove_prefix(bar + 1);
  }
}

// The token most seeds carry as their timestamp, and its value's digits.
constexpr std::string_view TOKEN = "AYvP5WgA";

std::string token_digits() {
  std::uint8_t bytes[lx::TIMESTAMP_LEN];
  if (!lx::decode_timestamp_token(TOKEN, bytes)) __builtin_trap();
  std::uint64_t raw = 0;
  for (const std::uint8_t b : bytes) raw = (raw << 8) | b;
  return std::to_string(raw);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!lx::valid_utf8(text)) return 0;

  lx::JsonObject decoded = lx::decode_compact_fact(text);
  std::string json;
  lx::append_json_object(json, decoded);

  for (int pass = 0; pass < 2; ++pass) {
    std::string direct;
    lx::append_compact_fact_json(direct, text, "");
    check(direct == json);
  }
  constexpr std::string_view META = R"({"cmd":127})";
  decoded.insert_or_assign("__packet_meta__", lx::RawJson{std::string(META)});
  std::string with_meta;
  lx::append_json_object(with_meta, decoded);
  std::string direct;
  lx::append_compact_fact_json(direct, text, META);
  check(direct == with_meta);
  static const std::string digits = token_digits();
  std::string out(with_meta.size(), '\0');
  // A few streams, so that each text is written after different ones.
  check(lx::write_compact_fact_json(text, META, {TOKEN, digits}, size % 3, out.data(), out.size()) ==
        static_cast<std::int32_t>(out.size()));
  check(out == with_meta);

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  check(parser.parse(simdjson::padded_string(json)).get(doc) == simdjson::SUCCESS);
  simdjson::dom::object obj;
  check(doc.get(obj) == simdjson::SUCCESS);

  std::string_view prev;
  bool first = true;
  std::uint64_t sensors = 0;
  std::size_t sensor_members = 0;
  bool has_id = false;
  for (auto field : obj) {
    const std::string_view key = field.key;
    check(first || prev < key);
    prev = key;
    first = false;

    std::string_view s;
    std::uint64_t u = 0;
    double d = 0;
    std::uint64_t n = 0;
    std::string_view suffix;
    if (key == "t_raw") {
      check(field.value.get(u) == simdjson::SUCCESS && u < (std::uint64_t{1} << 48));
    } else if (key == "url") {
      check(field.value.get(s) == simdjson::SUCCESS && s.starts_with("https://"));
    } else if (key == "id" || key == "s" || key == "geohash" || key == "msg") {
      check(field.value.get(s) == simdjson::SUCCESS);
      has_id = has_id || key == "id";
    } else if (sensor_key(key, n, suffix)) {
      ++sensor_members;
      if (n > sensors) sensors = n;
      if (suffix == "v") {
        check(field.value.get(d) == simdjson::SUCCESS);
        check(field.value.type() == simdjson::dom::element_type::DOUBLE);
      } else {
        check(field.value.get(s) == simdjson::SUCCESS);
      }
    } else {
      check(false);
    }
  }
  check(sensor_members == 4 * sensors);
  check(obj["s"].error() == (has_id ? simdjson::SUCCESS : simdjson::NO_SUCH_FIELD));

  // "id" and "s" are the first two '.' parts of the first item.
  const std::string_view head = first_item(text);
  const std::size_t dot = head.find('.');
  check(has_id == (!head.empty() && dot != std::string_view::npos));
  if (has_id) {
    std::string_view id;
    check(obj["id"].get(id) == simdjson::SUCCESS && id == head.substr(0, dot));
  }
  return 0;
}
