// The fact compressor: standardized device reports to compact text and
// back, and the batch call that runs compression and fusion for many facts.
#ifndef LX_FACT_FACT_H
#define LX_FACT_FACT_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "abi/abi.h"
#include "abi/json_writer.h"
#include "abi/text.h"

namespace lx {

inline constexpr std::uint32_t MAX_PRECISION = 18;

using CodeMap = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

// Immutable once built; shared by its handle and the calls using it.
struct FactCompressor {
  CodeMap unit_codes;   // keys lower-cased (ASCII letters only)
  CodeMap state_codes;  // likewise
  std::int64_t scale = 1;
  bool ts_seconds_to_ms = false;
};

// Reads a configuration blob: precision (4), ts_seconds_to_ms (1), unit
// count (4) and pairs of texts, state count (4) and pairs of texts; texts
// are a 4-byte length and UTF-8 bytes. Absent for anything malformed, and
// for a unit or state code that fact_text_problem refuses (as a unit
// field, and as a device state, which forbids what a sensor state does).
std::optional<FactCompressor> read_compressor_blob(const std::uint8_t* in, std::size_t len);

// Process-wide compressor handles, starting at 1.
HandleTable<const FactCompressor>& compressor_table();

// The fields of a fact that compact text carries as text. Each may hold
// only what the receiving side (decomposition, rebuilding, the compact
// reader) gives back unchanged; fact_text_problem says what it may not.
enum class FactField : std::uint8_t {
  record,  // the record itself is malformed
  id,
  device_state,  // the state code written for the device
  sensor_id,
  sensor_state,  // the state code written for a sensor
  unit,          // the unit field as written
  geohash,
  url,
};

// Why compress_fact refused a record.
struct FactRefusal {
  FactField field = FactField::record;
  std::uint32_t sensor = 0;  // from 1 for the sensor fields, else 0
  std::string_view why;      // a static text, empty for a malformed record
};

// The field's name in messages ("id", "unit", ...).
std::string_view fact_field_name(FactField f);

// Why `text`, written as field `f` of compact text, would come back
// differently (a static text); empty when it comes back as written. For
// FactField::url, `text` is the URL as given.
std::string_view fact_text_problem(FactField f, std::string_view text);

// Writes the compact text of a fact record to `out` (replacing its
// content). False, with `out` unspecified, for a malformed record and for
// one whose texts would not come back as written; `refusal`, when given,
// then says which field and why.
bool compress_fact(const FactCompressor& c, const std::uint8_t* in, std::size_t len,
                   std::string& out, FactRefusal* refusal = nullptr);

// Reads compact text back into an object (sensor values at four decimal
// places). Never fails: what it cannot read it leaves out.
JsonObject decode_compact_fact(std::string_view text);

// The unit code of a sensor without a unit: the compact text of a unit
// "" or "unknown". A unit named "Z" without a code is written the same, so
// receivers cannot tell the two apart.
inline constexpr std::string_view NO_UNIT_CODE = "Z";
constexpr bool written_as_no_unit(std::string_view unit) {
  return unit.empty() || unit == "unknown";
}

// A sensor's base-62 value text as its number of 1/10000 units, as the
// reader takes it: 0 for anything unreadable.
std::int64_t sensor_units(std::string_view text);

// Appends what append_json_object writes for decode_compact_fact(text),
// with `packet_meta` (a JSON text) as member "__packet_meta__" unless it
// is empty, without building the object.
void append_compact_fact_json(std::string& out, std::string_view text,
                              std::string_view packet_meta);

// A timestamp token (base64url, so free of the compact text's separators)
// and the decimal digits of its value, which a caller that has formatted
// them already passes on for reuse; both empty when there is none.
struct KnownTimestamp {
  std::string_view token, digits;
};

// Writes the same object into `out` by the rule of write_reply (abi.h).
// When the text's timestamp part is known.token, "t_raw" is known.digits.
// Texts of one `stream` (any number naming, say, a source's template) are
// expected to be alike: the calling thread keeps what it formatted for the
// last text of each of a few streams and formats again only what changed.
// The stream changes no byte written.
std::int32_t write_compact_fact_json(std::string_view text, std::string_view packet_meta,
                                     const KnownTimestamp& known, std::uint64_t stream,
                                     void* out, std::size_t out_cap);

std::int32_t pipeline_batch(const std::uint8_t* in, std::size_t in_len, std::uint8_t* out,
                            std::size_t out_cap);

}  // namespace lx

#endif
