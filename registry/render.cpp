// The registry file's exact layout: two-space indentation, one member per
// line, "{}" and "[]" for empty containers, no byte after the final brace.
#include <algorithm>
#include <utility>
#include <vector>

#include "abi/json_writer.h"
#include "abi/text.h"
#include "registry/registry.h"
#include "wire/base64.h"

namespace lx {
namespace {

// Builds the JSON text of one source's state in a single pass, appending to one string with the
// nesting level given at each line start. Templates are put in id order first, and each carries
// its signature and its values in base64, the form registry_read decodes.
void indent(std::string& out, int level) { out.append(2 * static_cast<std::size_t>(level), ' '); }

}  // namespace

std::string registry_render(std::uint32_t aid, const SourceState& state) {
  std::string out = "{\n";
  indent(out, 1);
  out += "\"aid\": \"";
  append_decimal(out, aid);
  out += "\",\n";
  indent(out, 1);
  out += "\"templates\": ";
  // registry_read finds no template in such a text and returns nothing, so an empty state does not
  // read back as an empty list.
  if (state.tid_to_sig().empty()) {
    out += "{}\n}";
    return out;
  }
  out += "{\n";
  // Ascending ids, so that the same state always gives the same bytes.
  std::vector<std::pair<std::uint32_t, std::string_view>> templates(state.tid_to_sig().begin(),
                                                                    state.tid_to_sig().end());
  std::sort(templates.begin(), templates.end());
  bool first = true;
  for (const auto& [tid, sig] : templates) {
    if (!first) out += ",\n";
    first = false;
    indent(out, 2);
    out.push_back('"');
    append_decimal(out, tid);
    out += "\": {\n";
    indent(out, 3);
    out += "\"sig\": ";
    // simdjson refuses a whole document for one invalid UTF-8 sequence, so a signature with one is
    // not copied in.
    append_json_string(out, valid_utf8(sig) ? sig : "");
    out += ",\n";
    indent(out, 3);
    out += "\"last_vals_bin\": ";
    const ValueList* values = state.values_of(tid);
    // Absent values and an empty list give the same text, which registry_read returns as a
    // present, empty list.
    if (values == nullptr || values->empty()) {
      out += "[]";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < values->size(); ++i) {
        indent(out, 4);
        out.push_back('"');
        b64_encode((*values)[i], out);
        out.push_back('"');
        out += i + 1 < values->size() ? ",\n" : "\n";
      }
      indent(out, 3);
      out.push_back(']');
    }
    out.push_back('\n');
    indent(out, 2);
    out.push_back('}');
  }
  out += "\n";
  indent(out, 1);
  out += "}\n}";
  return out;
}

}  // namespace lx
