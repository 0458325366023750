// The JSON entry points' request records. A short request is read as a
// whole document, which is the quickest way for the common small request.
// A longer one is read on demand: the members are taken straight from the
// text without building a document, so a request with one long string
// costs the text's padded copy and little more. Both ways keep the rules of
// JsonReader and json_record_members (json_reader.h): strict JSON, the same
// nesting limit, nothing after the value.
#ifndef LX_ABI_REQUEST_READER_H
#define LX_ABI_REQUEST_READER_H

#include <simdjson.h>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "abi/json_reader.h"
#include "abi/lx_limits.h"

namespace lx {

// One member's value; numbers as the document reader types them. Only
// `kind` has a default, so that a call's slots cost nothing to set up: the
// reader sets every field of a value it gives.
struct RequestValue {
  enum class Kind : std::uint8_t {
    Absent,
    Null,
    Bool,
    Int64,
    Uint64,
    Double,
    String,
    Array,
    Object
  };
  Kind kind = Kind::Absent;
  bool boolean;            // Bool
  std::int64_t int64;      // Int64
  std::uint64_t uint64;    // Uint64
  std::string_view text;   // String, unescaped; valid until the reader's next read

  bool given() const { return kind != Kind::Absent; }
};

// A request record's form: its members' names, in the order the array form
// gives their values, and how many values the array form gives at least.
struct RequestForm {
  std::span<const std::string_view> names;
  std::size_t min_array;
};

class RequestReader {
 public:
  RequestReader() = default;
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads `text` as a record given either as an object (any order, other
  // members checked and skipped, a named member given twice rejects it) or
  // as an array of the values in the order of form.names, with at least
  // form.min_array and at most names.size() of them. slots[i] receives member
  // i when present and is left Absent otherwise; `array_form` tells which
  // form it was. False for anything else.
  bool read(std::string_view text, const RequestForm& form, std::span<RequestValue> slots,
            bool& array_form);

  // Gives back the memory a large request made the reader keep.
  void trim();
  std::size_t kept_bytes() const {
    return padded_.capacity() + parser_.capacity() + document_.kept_bytes();
  }

  // Texts up to this many bytes are read as a whole document, longer ones
  // on demand (default MAX_DOCUMENT_REQUEST_LEN). Both readings take the
  // same texts; tests set 0 or SIZE_MAX to try each on every text.
  void set_document_limit(std::size_t bytes) { document_limit_ = bytes; }

 private:
  bool read_document(std::string_view text, const RequestForm& form, std::span<RequestValue> slots,
                     bool& array_form);
  bool read_on_demand(std::string_view text, const RequestForm& form, std::span<RequestValue> slots,
                      bool& array_form);

  simdjson::ondemand::parser parser_;
  std::vector<char> padded_;
  JsonReader document_;
  std::size_t document_limit_ = MAX_DOCUMENT_REQUEST_LEN;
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
