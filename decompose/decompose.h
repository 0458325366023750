// The one definition of a reading's template signature, timestamp token and
// values.
#ifndef LX_DECOMPOSE_DECOMPOSE_H
#define LX_DECOMPOSE_DECOMPOSE_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "abi/lx_limits.h"
#include "abi/small_list.h"

namespace lx {

// Stands for one value in a signature.
inline constexpr char VALUE_SLOT = '\x01';
// Stands for the timestamp token in a signature.
inline constexpr std::string_view TS_PLACEHOLDER = "{TS}";

// Values borrow the decomposed text; the first 32 live inline, enough for
// the readings of most devices (two values per sensor).
using ValueViews = SmallList<std::string_view, 32>;

struct Decomposition {
  std::string_view timestamp_token;  // borrows the input text
  ValueViews values;                 // borrow the input text
};

// Where the parts of a reading lie, all borrowing its text.
struct ReadingParts {
  std::string_view device;           // the head before its last '.'
  std::string_view timestamp_token;  // the head after its last '.'
  std::string_view rest;             // everything after the head's '|'
};

// Finds the head "device.token" of `text` (after an optional "aid;"
// prefix, up to the first '|'); absent when there is no '|' or the head
// has no '.'.
std::optional<ReadingParts> split_reading(std::string_view text);

// Splits `text` (an optional "aid;" prefix, a head "device.token", then
// '|'-separated segments, "key>first:second" ones carrying two values).
// On success `signature_out` is replaced by the signature (its capacity is
// reused); the result is absent when the reading has no '|' or its head no
// '.', and `signature_out` is then left exactly as it was.
std::optional<Decomposition> decompose_input(std::string_view text,
                                             std::string& signature_out);

// Whether a receiver can tell the placeholders of `sig` from the text of
// the reading: a receiver fills the first "{TS}" with the timestamp and the
// i-th slot byte with the i-th value, so the signature may hold no more
// slot bytes than there are values, and no "{TS}" before the one that ends
// its head (the text up to its first '|').
bool placeholders_distinct(std::string_view sig, std::size_t value_count);

// How many values the decomposition of the reading split as `parts` has,
// without building its signature.
std::size_t value_count(const ReadingParts& parts);

// placeholders_distinct for the decomposition of `text` (split as
// `parts`), decomposing only when the text holds a slot byte.
bool rebuilds_exactly(std::string_view text, const ReadingParts& parts);

// A signature buffer of the calling thread, for callers that do not keep
// one of their own; reusing it keeps steady-state decomposition free of
// allocation.
std::string& decompose_scratch();

// Declared first in an entry point, so that it runs last: the calling
// thread's reusable buffers (request and file readers, signature scratch)
// give back what they grew past KEPT_BUFFER_CAPACITY during the call.
// Given the request's length, it looks at the request reader and the
// scratch only when a request that long can have grown them, and at the
// file reader only after read_files(): the commonest call, a small reading
// without registry files, then touches none of them.
class ThreadBufferTrim {
 public:
  ThreadBufferTrim() = default;
  explicit ThreadBufferTrim(std::size_t request_len)
      : request_(request_len > KEPT_BUFFER_CAPACITY / 2), files_(false) {}
  ThreadBufferTrim(const ThreadBufferTrim&) = delete;
  ThreadBufferTrim& operator=(const ThreadBufferTrim&) = delete;
  ~ThreadBufferTrim();

  void read_files() { files_ = true; }

 private:
  bool request_ = true;
  bool files_ = true;
};

}  // namespace lx

#endif
