#include "abi/json_reader.h"

#include <cstring>
#include <new>

#include "abi/lx_limits.h"

namespace lx {

namespace {

constexpr std::size_t FIRST_CAPACITY = 4096;

// simdjson picks its implementation for this processor on its first use,
// in a call that cannot report running out of memory (it ends the
// process); that use is made here, while the library loads, so that no
// call makes it.
[[maybe_unused]] const bool simdjson_ready = simdjson::validate_utf8("", 0);

// Capacity grows with the documents; the depth limit stays. Failing to
// allocate is exhausted memory, which the exports answer as such.
void allocate(simdjson::dom::parser& parser) {
  if (parser.allocate(FIRST_CAPACITY, MAX_JSON_DEPTH) != simdjson::SUCCESS) throw std::bad_alloc();
}

}  // namespace

JsonReader::JsonReader() { allocate(parser_); }

void JsonReader::trim() {
  if (padded_.capacity() > KEPT_BUFFER_CAPACITY) std::vector<char>().swap(padded_);
  if (parser_.capacity() > KEPT_BUFFER_CAPACITY) {
    parser_ = simdjson::dom::parser();
    allocate(parser_);
  }
}

bool JsonReader::parse(std::string_view text, simdjson::dom::element& root) {
  // The parser may read the padding but never takes it for content, so
  // what an earlier text left there does not matter.
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (padded_.size() < need) padded_.resize(need);
  if (!text.empty()) std::memcpy(padded_.data(), text.data(), text.size());
  const simdjson::error_code error = parser_.parse(padded_.data(), text.size(), false).get(root);
  // A parser that could not grow says nothing about the text.
  if (error == simdjson::MEMALLOC) throw std::bad_alloc();
  return error == simdjson::SUCCESS;
}

bool json_unsigned(simdjson::dom::element e, std::uint64_t& out) {
  switch (e.type()) {
    case simdjson::dom::element_type::UINT64:
      out = e.get_uint64().value_unsafe();
      return true;
    case simdjson::dom::element_type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v < 0) return false;
      out = static_cast<std::uint64_t>(v);
      return true;
    }
    default:
      return false;
  }
}

bool json_record_members(simdjson::dom::element root, std::span<const std::string_view> names,
                         std::size_t min_array,
                         std::span<std::optional<simdjson::dom::element>> slots) {
  return json_record_each(root, names, min_array, [&](std::size_t i, simdjson::dom::element e) {
    if (slots[i]) return false;
    slots[i] = e;
    return true;
  });
}

bool json_string(simdjson::dom::element e, std::string_view& out) {
  if (e.type() != simdjson::dom::element_type::STRING) return false;
  out = e.get_string().value_unsafe();
  return true;
}

bool json_string_or_null(simdjson::dom::element e, std::string_view& out) {
  return e.type() == simdjson::dom::element_type::NULL_VALUE || json_string(e, out);
}

}  // namespace lx
