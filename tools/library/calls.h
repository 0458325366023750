// The library calls the commands share, with request building and reply
// buffers handled once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

struct Args;

struct SendOptions {
  std::uint64_t ctx = 0;
  bool full = false;
  std::optional<std::uint32_t> aid;  // overrides the reading's prefix
  std::optional<std::string> registry;
  std::uint32_t repeat = 1;   // R: see docs/loss.md
  std::uint64_t refresh = 0;  // K: every K-th packet of a template full; 0 never
  bool sync = false;          // durable registry saves
};

// Reads --repeat and --refresh into `opt`; throws UsageError.
void read_repeat_options(const Args& args, SendOptions& opt);

struct SendResult {
  bool ok = false;
  std::string_view packet;  // when ok; valid until the next send_reading
  std::string reason;       // when not
};

// One reading through the sending call. The reason of a failure says what
// the library objected to. With a registry, saves are checked (durable with
// opt.sync): a save that fails fails the reading, and the library then
// sends the source's templates whole again.
SendResult send_reading(const SendOptions& opt, std::string_view reading);

// Deletes the registry file of source `aid` below `root`, so that the
// next sending process starts the source with full packets: for a packet
// that never reached the receivers after the sender had saved it. Gives
// "" or the reason it failed (a missing file is no failure).
std::string forget_source(const std::string& root, std::uint32_t aid);

struct ReceiveResult {
  // The reply, valid until the next receive_packet; empty when the
  // library gave none.
  std::string_view json;
  std::string error;  // the reply's "error" member, or a description
  bool ok() const { return error.empty(); }
  // The library applied the packet: it gave the reading, or refused only
  // the reading's length (the source's state moved on all the same).
  bool applied() const { return ok() || error == "reading_too_large"; }
};

// With a registry, saves are checked (durable with `sync`): a failed one
// is the call's error, "registry_save_failed: " and the reason. With
// `max_reading`, a packet whose reading is longer than that many bytes is
// refused ("reading_too_large"), though applied: a heartbeat of a few
// bytes could otherwise make a reply of any size.
ReceiveResult receive_packet(std::uint64_t ctx, const std::optional<std::string>& registry,
                             bool sync, std::string_view packet_b64,
                             std::optional<std::uint64_t> max_reading);

// The longest reading a receiving command answers unless --max-reading
// says otherwise.
inline constexpr std::uint64_t DEFAULT_MAX_READING = std::uint64_t{1} << 20;
// --max-reading BYTES, at least 1; DEFAULT_MAX_READING when not given.
// Throws UsageError.
std::uint64_t max_reading_option(const Args& args);

// A human explanation of a receiving error code, or "".
std::string_view receive_error_hint(std::string_view error);

const char* kind_name(std::uint8_t base_cmd);

// A reading as the library splits it: the timestamp token and the values,
// two per "key>first:second" segment.
struct Decomposed {
  std::string token;
  std::vector<std::string> values;
};
std::optional<Decomposed> decompose(std::string_view reading);
// decompose(reading)->values.size() without the values' copies.
std::optional<std::size_t> value_count(std::string_view reading);

// The source id a reading's "AID;" prefix names; absent when there is a
// prefix that is not a decimal from 0 to 4294967295 (the library then
// sends as source 0). `has_prefix` tells whether there is a ';' at all.
std::optional<std::uint32_t> prefix_aid(std::string_view reading, bool& has_prefix);

// Looks at each source's registry file once, when the source is first
// met, and warns when the file exists but cannot be read or is not a
// registry file (the library then starts the source afresh and overwrites
// the file). Gives the value count of each template the file holds.
class RegistryCheck {
 public:
  explicit RegistryCheck(std::optional<std::string> root) : root_(std::move(root)) {}
  // Empty when there is no registry, no file or an unusable one.
  std::map<std::uint32_t, std::size_t> source(std::uint32_t aid);

 private:
  std::optional<std::string> root_;
  std::set<std::uint32_t> seen_;
};

// One packet cut into its parts; absent when it is shorter than its header.
struct PacketParts {
  std::uint8_t cmd = 0, base_cmd = 0;
  std::uint32_t aid = 0, tid = 0;
  std::uint64_t timestamp = 0;  // milliseconds since 1970, 48 bits
  std::string_view body;
};
std::optional<PacketParts> packet_parts(std::string_view packet);
// Whether the packet carries its template whole.
bool is_full(const PacketParts& parts);

// The body of a packet whose header the library read into `slot` (as
// lx_parse_header_min writes it): after the timestamp, before the checksums.
std::string_view packet_body(std::string_view packet, const std::uint64_t* slot);

// What is wrong with a difference body for a template of `count` values,
// or "": mask bits beyond the values, bytes after the last entry.
std::string difference_defect(std::string_view body, std::size_t count);

// Why the library cannot apply a difference body to a template of `count`
// values, or "" when it can: a template of more than 128 values, a body
// shorter than its change mask, an entry that runs past the body.
std::string difference_failure(std::string_view body, std::size_t count);

// What keeps a full packet's body from being a reading a sender could
// make, or "": no reading (no '|', or no '.' before it), a placeholder a
// receiver could not tell from the text, a token that is not 8 base64url
// characters. The library answers such a packet but learns no template.
std::string full_body_defect(std::string_view body);

// The context a command uses beside `ctx` (0 and 1 name the same one).
std::uint64_t other_context(std::uint64_t ctx);

}  // namespace tessel
