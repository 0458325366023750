// One take of one queue whose readings go into a database (ingest --db).
// The queue's packets are applied through the library in a receiving
// context of the take's own, whose registry root is a private folder: the
// library loads a source's templates from there when it first meets the
// source, and saves them there after each change. The database is where
// the state lives: before a source's first packet of the take, its stored
// state is written into the folder for the library to load; at each
// commit, the folder's file is the state committed with the rows. So no
// two members share a file, and no copy of the library's registry logic
// lives here.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ingest/sequence.h"
#include "tools/sinks/sink.h"

namespace tessel {

class DbQueue {
 public:
  // Takes `queue` in the database (its take generation moves on: every
  // commit of an earlier holder is fenced from now on) and starts the
  // context `ctx` (never used before) with the empty folder `root`, which
  // this object owns and removes. A packet whose reading is longer than
  // `max_reading` bytes is refused, though applied. Throws SinkError, or
  // StoreError when the folder cannot be made.
  DbQueue(Sink& sink, std::string queue, std::uint64_t ctx, std::string root,
          std::uint64_t max_reading);
  ~DbQueue();
  DbQueue(const DbQueue&) = delete;
  DbQueue& operator=(const DbQueue&) = delete;

  struct Outcome {
    enum Kind {
      applied,    // its row waits for the next commit
      committed,  // the packet is in the database already (a redelivery)
      refused,    // `error` says why; the caller dead-letters it
    } kind = refused;
    std::string error;
  };

  // Applies one packet (which packet_parts() reads) at `place`. A packet
  // without a place cannot be stored exactly once and is refused. Throws
  // SinkError when a source's stored state cannot be loaded, and StoreError
  // when it cannot be handed to the library or read back.
  Outcome apply(std::string_view packet, const std::optional<Place>& place);

  // Whether packets were applied since the last commit.
  bool pending() const { return !rows_.empty() || !touched_.empty(); }

  // Commits the rows and the touched sources' states and places in one
  // transaction under the take. Committed: nothing is pending any more.
  // Fenced or failed: the holder must stop applying the queue (its
  // context has moved past what the database holds). Throws StoreError
  // when a state cannot be read back from the folder.
  CommitResult commit();

  const std::string& queue() const { return queue_; }

 private:
  struct Row {
    std::uint32_t source;
    std::uint64_t time_ms;
    std::uint32_t template_id;
    std::string reading;
    Place place;
  };
  // What is known of a source in this take: the place of its last packet
  // applied (or committed before the take), and a gap refused since.
  SourcePlace& meet(std::uint32_t aid, bool& known);
  std::string state_path(std::uint32_t aid) const;

  Sink& sink_;
  std::string queue_;
  std::uint64_t ctx_;
  std::string root_;
  std::uint64_t max_reading_;
  std::uint64_t take_ = 0;
  std::map<std::uint32_t, std::optional<SourcePlace>> places_;
  std::vector<Row> rows_;
  std::map<std::uint32_t, Place> touched_;  // sources applied since the last commit
};

// A folder of this process's own for the registry roots of its takes,
// removed with its contents when the object is destroyed. Throws
// StoreError when it cannot be made.
class PrivateFolder {
 public:
  PrivateFolder();
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tessel
