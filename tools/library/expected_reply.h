// What a receiver should answer for a reading: the compact text decoded
// into the members the receiving call writes, and a comparison of those
// with an actual reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessel {

// What a member should be but cannot travel as it is: never matches.
struct Unreadable {
  std::string why;
};

using ReplyValue = std::variant<std::string, std::uint64_t, double, Unreadable>;
using ReplyObject = std::map<std::string, ReplyValue>;

// The members the library's reader gives for compact fact text (without
// any "aid;" prefix), except that a value that is not base 62 (which
// receivers read as 0) and a URL that already has a scheme (receivers put
// "https://" before it) are Unreadable: they cannot come back as written.
ReplyObject decode_compact(std::string_view text);

// A value text of compact fact text (without any "aid;" prefix) that is
// not base 62, which receivers read as 0, with its sensor's number (from 1).
struct UnreadableValue {
  std::size_t sensor;
  std::string_view text;
};
std::vector<UnreadableValue> unreadable_values(std::string_view text);

struct CompareOptions {
  // For the "s<n>_v" members: |got - expected| may reach
  // absolute + relative * |expected|.
  double absolute_tolerance = 0;
  double relative_tolerance = 0;
  bool ignore_units = false;  // skip "s<n>_u"
};

struct Difference {
  std::string key;   // the member, "" when the reply is no object
  std::string text;  // e.g. "s1_v is 0.215, expected 21.5"
};

// Every way the reply (a JSON object; "__packet_meta__" is skipped)
// differs from the expected members; empty when it holds exactly them.
std::vector<Difference> compare_reply(const ReplyObject& expected, std::string_view reply_json,
                                      const CompareOptions& options);

// The kind of a difference in member `key`: "value", "unit", "state",
// "sensor id", "device id", "device state", "timestamp", "url", "msg",
// "geohash" or "members".
std::string difference_kind(std::string_view key);

}  // namespace tessel
