// Writing JSON replies: compact, members in ascending byte order of their
// names (std::map keeps them so), numbers in the library's fixed layout.
#ifndef LX_ABI_JSON_WRITER_H
#define LX_ABI_JSON_WRITER_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace lx {

// A JSON text written elsewhere, inserted as it is.
struct RawJson {
  std::string text;
};

using JsonValue = std::variant<std::string, std::uint64_t, double, RawJson>;
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

// '"' and '\' escaped, \b \t \n \f \r, other bytes below 0x20 as \u00xx
// (lower-case hex); everything else, non-ASCII included, as it is.
void append_json_string(std::string& out, std::string_view s);

// The shortest digits that read back to `v`; plain decimal for decimal
// exponents -5 to 15 (integral values end in ".0"), else d[.ddd]e±x.
// Infinities and NaN, which JSON cannot hold, are written as null.
void append_json_double(std::string& out, double v);

void append_json_object(std::string& out, const JsonObject& obj);

}  // namespace lx

#endif
