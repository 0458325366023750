// The JSON entry points' request records, read on demand: the members are
// taken straight from the text without building a document, so a request
// with one long string costs the text's padded copy and little more. The
// rules are JsonReader's and json_record_members' (json_reader.h): strict
// JSON, the same nesting limit, nothing after the value.
#ifndef LX_ABI_REQUEST_READER_H
#define LX_ABI_REQUEST_READER_H

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lx {

// One member's value; numbers as the document reader types them.
struct RequestValue {
  enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;    // Bool
  std::int64_t int64 = 0;  // Int64
  std::uint64_t uint64 = 0;  // Uint64
  std::string_view text;   // String, unescaped; valid until the reader's next read
};

class RequestReader {
 public:
  RequestReader() = default;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads `text` as a record given either as an object (any order, other
  // members checked and skipped, a named member given twice rejects it) or
  // as an array of the values in the order of `names`, with at least
  // `min_array` and at most names.size() of them. slots[i] receives member
  // i when present; `array_form` tells which form it was. False for
  // anything else.
  bool read(std::string_view text, std::span<const std::string_view> names,
            std::size_t min_array, std::span<std::optional<RequestValue>> slots,
            bool& array_form);

  // Gives back the memory a large request made the reader keep.
  void trim();
  std::size_t kept_bytes() const { return padded_.capacity() + parser_.capacity(); }

 private:
  simdjson::ondemand::parser parser_;
  std::vector<char> padded_;
};

// The calling thread's reader for request texts.
RequestReader& request_reader();

// An unsigned integer written without fraction or exponent.
bool request_unsigned(const RequestValue& v, std::uint64_t& out);
bool request_string(const RequestValue& v, std::string_view& out);
// A string, or null for none (`out` left as it was).
bool request_string_or_null(const RequestValue& v, std::string_view& out);

}  // namespace lx

#endif
