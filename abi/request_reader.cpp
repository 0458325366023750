#include "abi/request_reader.h"

#include <cstring>
#include <new>
#include <utility>

#include "abi/json_reader.h"
#include "abi/lx_limits.h"

namespace lx {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// Checks a value that is not taken, all of it, as a document parse would:
// every number, string and literal in it, and its nesting. `depth` is the
// level an array or object here would have, the top level counting 1; the
// document parser refuses one at level MAX_JSON_DEPTH or deeper unless it
// is empty.
bool check_value(od::value v, std::size_t depth) {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  switch (type) {
    case od::json_type::array: {
      od::array a;
      if (v.get_array().get(a) != SUCCESS) return false;
      for (auto element : a) {
        od::value e;
        if (depth >= MAX_JSON_DEPTH || element.get(e) != SUCCESS || !check_value(e, depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::object: {
      od::object o;
      if (v.get_object().get(o) != SUCCESS) return false;
      for (auto field : o) {
        od::field f;
        std::string_view key;
        if (depth >= MAX_JSON_DEPTH || std::move(field).get(f) != SUCCESS ||
            f.unescaped_key().get(key) != SUCCESS || !check_value(f.value(), depth + 1)) {
          return false;
        }
      }
      return true;
    }
    case od::json_type::number: {
      od::number n;
      return v.get_number().get(n) == SUCCESS;
    }
    case od::json_type::string: {
      std::string_view s;
      return v.get_string().get(s) == SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      return v.get_bool().get(b) == SUCCESS;
    }
    case od::json_type::null: {
      bool null;
      return v.is_null().get(null) == SUCCESS && null;
    }
  }
  return false;
}

// A string without escapes is its own text between the quotes: a view of
// the request's padded copy, where unescaping would copy it. Either way the
// value is consumed, so that the reader goes on from the token after it.
bool take_string(od::value v, std::string_view& out) {
  const std::string_view token = v.raw_json_token();
  const std::size_t close = token.rfind('"');
  if (close != std::string_view::npos && close > 0 &&
      token.substr(0, close).find('\\') == std::string_view::npos) {
    od::raw_json_string raw;
    if (v.get_raw_json_string().get(raw) != SUCCESS) return false;
    out = token.substr(1, close - 1);
    return true;
  }
  return v.get_string().get(out) == SUCCESS;
}

// A named member's value; arrays and objects are checked, not kept.
bool take_value(od::value v, RequestValue& out) {
  od::json_type type;
  if (v.type().get(type) != SUCCESS) return false;
  out = RequestValue{};
  switch (type) {
    case od::json_type::string:
      out.kind = RequestValue::Kind::String;
      return take_string(v, out.text);
    case od::json_type::number: {
      od::number n;
      if (v.get_number().get(n) != SUCCESS) return false;
      switch (n.get_number_type()) {
        case od::number_type::signed_integer:
          out.kind = RequestValue::Kind::Int64;
          out.int64 = n.get_int64();
          return true;
        case od::number_type::unsigned_integer:
          out.kind = RequestValue::Kind::Uint64;
          out.uint64 = n.get_uint64();
          return true;
        default:
          out.kind = RequestValue::Kind::Double;
          return true;
      }
    }
    case od::json_type::boolean:
      out.kind = RequestValue::Kind::Bool;
      return v.get_bool().get(out.boolean) == SUCCESS;
    case od::json_type::null:
      out.kind = RequestValue::Kind::Null;
      return check_value(v, 2);
    case od::json_type::array:
      out.kind = RequestValue::Kind::Array;
      return check_value(v, 2);
    case od::json_type::object:
      out.kind = RequestValue::Kind::Object;
      return check_value(v, 2);
  }
  return false;
}

// A member of a parsed document, typed as take_value types it, written
// field by field into its slot (a whole value built aside and copied in
// would be read back at once from the narrower stores that made it).
void take_document_value(simdjson::dom::element e, RequestValue& v) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::NULL_VALUE:
      v.kind = RequestValue::Kind::Null;
      return;
    case element_type::BOOL:
      v.kind = RequestValue::Kind::Bool;
      v.boolean = e.get_bool().value_unsafe();
      return;
    case element_type::INT64:
      v.kind = RequestValue::Kind::Int64;
      v.int64 = e.get_int64().value_unsafe();
      return;
    case element_type::UINT64:
      v.kind = RequestValue::Kind::Uint64;
      v.uint64 = e.get_uint64().value_unsafe();
      return;
    case element_type::DOUBLE:
      v.kind = RequestValue::Kind::Double;
      return;
    case element_type::STRING:
      v.kind = RequestValue::Kind::String;
      v.text = e.get_string().value_unsafe();
      return;
    case element_type::ARRAY:
      v.kind = RequestValue::Kind::Array;
      return;
    case element_type::OBJECT:
      v.kind = RequestValue::Kind::Object;
      return;
  }
}

}  // namespace

bool RequestReader::read(std::string_view text, const RequestForm& form,
                         std::span<RequestValue> slots, bool& array_form) {
  return text.size() <= document_limit_ ? read_document(text, form, slots, array_form)
                                        : read_on_demand(text, form, slots, array_form);
}

bool RequestReader::read_document(std::string_view text, const RequestForm& form,
                                  std::span<RequestValue> slots, bool& array_form) {
  simdjson::dom::element root;
  if (!document_.parse(text, root)) return false;
  array_form = root.type() == simdjson::dom::element_type::ARRAY;
  return json_record_each(root, form.names, form.min_array,
                          [&](std::size_t i, simdjson::dom::element e) {
                            if (slots[i].given()) return false;
                            take_document_value(e, slots[i]);
                            return true;
                          });
}

bool RequestReader::read_on_demand(std::string_view text, const RequestForm& form,
                                   std::span<RequestValue> slots, bool& array_form) {
  const std::span<const std::string_view> names = form.names;
  // The parser may read the padding but never takes it for content.
  const std::size_t need = text.size() + simdjson::SIMDJSON_PADDING;
  if (padded_.size() < need) padded_.resize(need);
  if (!text.empty()) std::memcpy(padded_.data(), text.data(), text.size());
  od::document doc;
  if (const auto error = parser_.iterate(padded_.data(), text.size(), padded_.size()).get(doc);
      error != SUCCESS) {
    if (error == simdjson::MEMALLOC) throw std::bad_alloc();
    return false;
  }
  od::json_type type;
  if (doc.type().get(type) != SUCCESS) return false;
  array_form = type == od::json_type::array;
  if (array_form) {
    od::array a;
    if (doc.get_array().get(a) != SUCCESS) return false;
    std::size_t n = 0;
    for (auto element : a) {
      od::value e;
      if (n == names.size() || element.get(e) != SUCCESS) return false;
      if (!take_value(e, slots[n])) return false;
      ++n;
    }
    if (n < form.min_array) return false;
  } else {
    od::object o;
    if (type != od::json_type::object || doc.get_object().get(o) != SUCCESS) return false;
    for (auto field : o) {
      od::field f;
      std::string_view key;
      if (std::move(field).get(f) != SUCCESS || f.unescaped_key().get(key) != SUCCESS) {
        return false;
      }
      std::size_t i = 0;
      while (i < names.size() && key != names[i]) ++i;
      if (i == names.size()) {
        if (!check_value(f.value(), 2)) return false;
      } else if (slots[i].given() || !take_value(f.value(), slots[i])) {
        return false;
      }
    }
  }
  // Nothing may follow the value: the reader is then past the last token.
  return doc.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

void RequestReader::trim() {
  if (padded_.capacity() > KEPT_BUFFER_CAPACITY) std::vector<char>().swap(padded_);
  if (parser_.capacity() > KEPT_BUFFER_CAPACITY) parser_ = od::parser();
  document_.trim();
}

bool request_unsigned(const RequestValue& v, std::uint64_t& out) {
  switch (v.kind) {
    case RequestValue::Kind::Uint64:
      out = v.uint64;
      return true;
    case RequestValue::Kind::Int64:
      if (v.int64 < 0) return false;
      out = static_cast<std::uint64_t>(v.int64);
      return true;
    default:
      return false;
  }
}

bool request_string(const RequestValue& v, std::string_view& out) {
  if (v.kind != RequestValue::Kind::String) return false;
  // Field by field: the reader has just written the view in two stores,
  // and a copy of the whole view reads it back in one wider load, which
  // waits for both stores to leave the core.
  out = std::string_view(v.text.data(), v.text.size());
  return true;
}

bool request_string_or_null(const RequestValue& v, std::string_view& out) {
  return v.kind == RequestValue::Kind::Null || request_string(v, out);
}

}  // namespace lx
