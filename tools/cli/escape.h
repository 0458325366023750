// Text from outside (readings, routing keys, file names, option values)
// made safe to show on a terminal: no byte of it can move the cursor,
// change colours, retitle the window or reorder what follows it.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// How a run of outside text is escaped.
enum class Escape {
  // A message: '\n' kept, backslashes as they are (so that text escaped
  // once, such as a quoted value inside a message, shows unchanged).
  Message,
  // A quoted value: besides, '\n', '"' and '\\' are escaped, so that the
  // text between the quotes reads back exactly.
  Quoted,
};

// Appends `s` to `out`, escaping every character a terminal acts on:
// C0 controls and DEL as \xNN (\n kept in Message), bytes that are not
// valid UTF-8 as \xNN, the C1 controls U+0080..U+009F and the bidi marks,
// embeddings, overrides and isolates (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) as \uNNNN. All other valid UTF-8 is
// kept.
void append_escaped(std::string& out, std::string_view s, Escape how);

// `s` escaped for a message (Escape::Message).
std::string terminal_text(std::string_view s);

}  // namespace tessel
