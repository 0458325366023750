// Packets as text lines or raw records: base64, hex or a 4-byte length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/cli/args.h"
#include "tools/cli/input.h"
#include "tools/cli/progress.h"

namespace tessel {

// Writes one packet in `format` (Base64, Hex or Raw) without a line end;
// an empty packet is an empty line, or a record of length 0.
void write_packet(Format format, std::string_view packet);

// Ends the line of a text format; raw records need no end.
void end_packet(Format format, const LineReader& reader, Progress* progress);

// The packet of one input line or record in `format`; Auto guesses hex or
// base64. Hex may have spaces or colons between bytes and a "0x" prefix.
std::optional<std::string> read_packet(Format format, std::string_view line);

}  // namespace tessel
