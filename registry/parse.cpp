// The registry file reader: a RegistryDisk object (or array of its member
// values) whose templates map decimal ids to RegistryTemplateDisk records.
// It keeps nothing between calls: the caller gives the JSON reader.
#include <unordered_map>

#include "abi/json_reader.h"
#include "abi/text.h"
#include "registry/registry.h"
#include "wire/base64.h"

namespace lx {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

struct TemplateDisk {
  std::string_view sig;
  bool has_values = false;
  simdjson::dom::array values;
};

bool read_values(element e, TemplateDisk& t) {
  if (e.type() != element_type::ARRAY) return false;
  t.values = e.get_array().value_unsafe();
  for (element v : t.values) {
    if (v.type() != element_type::STRING) return false;
  }
  t.has_values = true;
  return true;
}

// The signature is required in both forms.
bool read_template(element e, TemplateDisk& t) {
  static constexpr std::string_view NAMES[] = {"sig", "last_vals_bin"};
  std::optional<element> m[2];
  if (!json_record_members(e, NAMES, 1, m)) return false;
  if (!m[0] || !json_string(*m[0], t.sig)) return false;
  return !m[1] || read_values(*m[1], t);
}

// The unsynced mark of an object-form file: its last UNSYNCED_MEMBER, a
// value that is not text counting as a mark of no boot.
std::optional<std::string_view> unsynced_mark(element root) {
  std::optional<std::string_view> mark;
  if (root.type() != element_type::OBJECT) return mark;
  const simdjson::dom::object members = root.get_object().value_unsafe();
  for (auto field : members) {
    if (field.key != UNSYNCED_MEMBER) continue;
    std::string_view boot;
    mark = json_string(field.value, boot) ? boot : std::string_view();
  }
  return mark;
}

// The `templates` member: absent, or an object whose names are template ids.
bool read_file(element root, std::optional<simdjson::dom::object>& templates) {
  static constexpr std::string_view NAMES[] = {"aid", "templates"};
  std::optional<element> m[2];
  std::string_view aid;
  if (!json_record_members(root, NAMES, 0, m)) return false;
  if (m[0] && !json_string(*m[0], aid)) return false;
  if (m[1]) {
    if (m[1]->type() != element_type::OBJECT) return false;
    templates = m[1]->get_object().value_unsafe();
  }
  return true;
}

}  // namespace

std::optional<std::vector<RegistryTemplate>> registry_read(JsonReader& reader,
                                                           std::string_view text,
                                                           std::optional<std::string_view>* unsynced) {
  element root;
  if (!reader.parse(text, root)) return std::nullopt;
  std::optional<simdjson::dom::object> templates;
  if (!read_file(root, templates) || !templates) return std::nullopt;
  if (unsynced != nullptr) *unsynced = unsynced_mark(root);

  // Every template record must be well-formed, even one whose name a later
  // member of the same name replaces.
  std::vector<std::pair<std::string_view, TemplateDisk>> members;
  std::unordered_map<std::string_view, std::size_t> last_of;
  for (auto field : *templates) {
    TemplateDisk t;
    if (!read_template(field.value, t)) return std::nullopt;
    last_of[field.key] = members.size();
    members.emplace_back(field.key, t);
  }

  std::vector<RegistryTemplate> out;
  std::string decoded;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, t] = members[i];
    if (last_of[name] != i) continue;
    std::uint32_t tid;
    if (!parse_u32_decimal(name, tid)) continue;
    RegistryTemplate& r = out.emplace_back();
    r.tid = tid;
    r.sig = t.sig;
    if (t.has_values) {
      // A value that does not decode leaves the template without values:
      // the ones after it would otherwise land under the wrong positions.
      ValueList values;
      bool whole = true;
      for (element v : t.values) {
        decoded.clear();
        whole = whole && b64_decode(v.get_string().value_unsafe(), decoded);
        if (!whole) break;
        values.push_back(decoded);
      }
      if (whole) r.values = std::move(values);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace lx
