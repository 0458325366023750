// What a receiver should answer for a reading: the compact text decoded
// into the members the receiving call writes, and a comparison of those
// with an actual reply.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace tessel {

using ReplyValue = std::variant<std::string, std::uint64_t, double>;
using ReplyObject = std::map<std::string, ReplyValue>;

// The members for compact fact text (without any "aid;" prefix): "id",
// "s", "t_raw", "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", "geohash", "url",
// "msg". Values read as base 62 divided by 10000.
ReplyObject decode_compact(std::string_view text);

struct CompareOptions {
  // For the "s<n>_v" members: |got - expected| may reach
  // absolute + relative * |expected|.
  double absolute_tolerance = 0;
  double relative_tolerance = 0;
  bool ignore_units = false;  // skip "s<n>_u"
};

// "" when the reply (a JSON object; "__packet_meta__" is skipped) holds
// exactly the expected members, else the first difference.
std::string compare_reply(const ReplyObject& expected, std::string_view reply_json,
                          const CompareOptions& options);

}  // namespace tessel
