// Readings into a database. A commit puts the rows of many packets, the
// template state of every source they touched and the place of each
// source's last applied packet into the database in one transaction, and
// only while the committing holder still holds the queue the packets came
// from: taking a queue increments its take generation in the database, and
// a commit made under an older generation changes nothing (fenced).
//
// Two kinds of database, named by a URL:
//   sqlite:PATH              a file, created with the schema when missing
//   postgresql://...         (or postgres://...) a PostgreSQL server through
//                            libpq, in libpq's URI syntax; its database
//                            must use the UTF8 encoding
// The schema (docs/ingest.md) is created when missing; a database that
// holds another version of it is refused.
//
// A Sink is used by one thread at a time. Nothing here knows how the
// packets travelled: the caller gives each row its packet's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel {

// The latest reading time a row may carry: packets carry 48-bit
// millisecond timestamps.
inline constexpr std::uint64_t SINK_TIME_MAX_MS = (std::uint64_t{1} << 48) - 1;

// The longest queue name, and the longest reading or state text, in bytes.
inline constexpr std::size_t SINK_QUEUE_MAX_BYTES = 255;
inline constexpr std::size_t SINK_TEXT_MAX_BYTES = std::size_t{64} << 20;

// A packet's place in its source's sequence: the epoch of the process that
// sent it and that process's counter for the source. The database keeps
// each as the signed 64-bit integer of the same bits.
struct PacketPlace {
  std::uint64_t epoch = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const PacketPlace&, const PacketPlace&) = default;
};

// One reading. (source, place) is the row's key: a row whose key the
// table holds already is not added again, whatever its other columns.
struct SinkRow {
  std::uint32_t source = 0;
  std::uint64_t time_ms = 0;  // since 1970-01-01 UTC, at most SINK_TIME_MAX_MS
  std::uint32_t template_id = 0;
  // A JSON object without NUL characters (\u0000), at most SINK_TEXT_MAX_BYTES.
  std::string_view reading;
  PacketPlace place;
};

// A source's state after a batch: its registry file text (the library's
// registry file format) and the place of its last applied packet.
struct SinkSource {
  std::uint32_t source = 0;
  std::string_view state;  // not empty, no NUL byte, at most SINK_TEXT_MAX_BYTES
  PacketPlace last;
};

// What one commit writes. The views must stay valid during the call.
struct SinkBatch {
  std::string_view queue;  // as given to take()
  std::uint64_t take = 0;  // what take() returned
  std::span<const SinkRow> rows;
  std::span<const SinkSource> sources;  // each source at most once
};

enum class CommitStatus {
  committed,  // rows and states are in the database
  fenced,     // the queue was taken again since `take`: nothing changed
  failed,     // see the reason
};

struct CommitResult {
  CommitStatus status = CommitStatus::failed;
  std::uint64_t rows_added = 0;  // committed: rows whose key was new
  std::string reason;            // fenced and failed: why
};

// A source's state as the last commit that touched it left it.
struct StoredSource {
  std::string state;
  std::string queue;  // the queue of that commit
  PacketPlace last;
};

// A database that cannot be opened, or a take or load that failed; what()
// says why.
struct SinkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Sink {
 public:
  virtual ~Sink() = default;

  // Starts a holding of `queue` (1 to SINK_QUEUE_MAX_BYTES bytes of UTF-8): increments its take
  // generation (from 1 for a queue the database has not seen) and returns the new one. Every commit
  // of an earlier generation is fenced from then on. Throws SinkError and leaves the generation as
  // it was, except when a PostgreSQL connection broke while the increment committed: then it may
  // have counted. Either way the caller holds nothing and may take again.
  virtual std::uint64_t take(std::string_view queue) = 0;

  // Writes the batch in one transaction when `batch.take` is still the
  // queue's generation. Never throws for the database's sake:
  //   committed  every row whose key was new is added and each source's
  //              state and last place replaced;
  //   fenced     the queue's generation is another (or the queue was never
  //              taken): the database is as it was, and this holder must
  //              stop applying the queue;
  //   failed     a batch this checks and refuses (the reason names the row
  //              or source), or the database's error: the database is as it
  //              was, except after a PostgreSQL connection broke during the
  //              commit, when the batch may have been committed. Committing
  //              the same batch again is safe in every case: its rows add
  //              nothing the second time and its states are the same.
  // A broken PostgreSQL connection is opened again by the next call.
  virtual CommitResult commit(const SinkBatch& batch) = 0;

  // The state a commit last stored for `source`, for a holder that meets
  // the source for the first time since its take; absent when no commit
  // stored one. Throws SinkError.
  virtual std::optional<StoredSource> load_source(std::uint32_t source) = 0;
};

// Opens the database `url` names and creates the schema when missing.
// Throws SinkError with the reason: an unknown scheme, a file or server
// that cannot be opened or reached, a database with another schema
// version or (PostgreSQL) another encoding than UTF8. Messages never
// repeat a password the URL holds.
std::unique_ptr<Sink> open_sink(std::string_view url);

}  // namespace tessel
