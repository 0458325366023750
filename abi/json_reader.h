// Strict JSON reading on top of simdjson: one padded buffer and parser per
// thread and purpose, so a steady stream of requests parses without
// allocating. The parser itself rejects invalid UTF-8, anything after the
// value, and nesting of MAX_JSON_DEPTH + 1 levels or more; the helpers here
// add the rules simdjson leaves to its callers.
#ifndef LX_ABI_JSON_READER_H
#define LX_ABI_JSON_READER_H

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lx {

// Arrays and objects may nest 127 levels deep, the top level counting 1.
inline constexpr std::size_t MAX_JSON_DEPTH = 127;

class JsonReader {
 public:
  JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Parses `text`. The element and every string view taken from it stay
  // valid until the next parse with this reader.
  bool parse(std::string_view text, simdjson::dom::element& root);

  // Gives back the memory a large document made the reader keep, once the
  // caller is done with that document.
  void trim();
  // Bytes of document the reader's buffers hold room for between parses.
  std::size_t kept_bytes() const { return padded_.capacity() + parser_.capacity(); }

 private:
  simdjson::dom::parser parser_;
  std::vector<char> padded_;
};

// The calling thread's reader for files, which may be read while a
// request's strings are still in use.
JsonReader& file_json_reader();

// An unsigned integer written without fraction or exponent.
bool json_unsigned(simdjson::dom::element e, std::uint64_t& out);

// Reads the members of a record given either as an object (any order,
// other members skipped, a named member given twice rejects the record) or
// as an array of the member values in the order of `names`, with at least
// `min_array` and at most names.size() elements. slots[i] receives member
// i when present.
bool json_record_members(simdjson::dom::element root, std::span<const std::string_view> names,
                         std::size_t min_array,
                         std::span<std::optional<simdjson::dom::element>> slots);

// The same reading, member by member: take(i, element) receives member i
// in the order of the text, and rejects the record by returning false.
// take sees a named member given twice twice.
template <typename Take>
bool json_record_each(simdjson::dom::element root, std::span<const std::string_view> names,
                      std::size_t min_array, Take&& take) {
  using simdjson::dom::element_type;
  if (root.type() == element_type::ARRAY) {
    const simdjson::dom::array a = root.get_array().value_unsafe();
    const std::size_t n = a.size();
    if (n < min_array || n > names.size()) return false;
    std::size_t i = 0;
    for (const simdjson::dom::element e : a) {
      if (!take(i++, e)) return false;
    }
    return true;
  }
  if (root.type() != element_type::OBJECT) return false;
  const simdjson::dom::object obj = root.get_object().value_unsafe();
  for (const auto field : obj) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (field.key != names[i]) continue;
      if (!take(i, field.value)) return false;
      break;
    }
  }
  return true;
}

bool json_string(simdjson::dom::element e, std::string_view& out);
// A string, or null for none (`out` left as it was).
bool json_string_or_null(simdjson::dom::element e, std::string_view& out);

}  // namespace lx

#endif
