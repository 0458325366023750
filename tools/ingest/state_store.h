// Where ingest keeps, per queue, the take generation and the places of the
// queue's sources. A member that takes a queue raises its generation; every
// save it makes afterwards is checked against that generation under a lock
// the store provides, so a member that lost the queue (stalled, cut off)
// never overwrites what the next holder wrote. Stores: one in memory (each
// take starts the queue afresh) and one in files below a shared root.
// Another kind of storage (a database) implements the same interface.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tools/cli/output.h"
#include "tools/ingest/sequence.h"

namespace tessel {

// The store cannot be read or written: the command stops (exit status 1,
// as for output it cannot write); nothing of the packet in hand is
// acknowledged.
struct StoreError : WriteError {
  using WriteError::WriteError;
};

class StateStore {
 public:
  virtual ~StateStore() = default;
  // This member takes `queue`: raises the queue's generation and gives the
  // new one. Throws StoreError.
  virtual std::uint64_t take(const std::string& queue) = 0;
  // Runs `work` under the queue's lock when the queue's generation is
  // still `generation`, and gives true; gives false without running it
  // when another member took the queue since. Places read and written by
  // `work` are the queue's. Throws StoreError, or what `work` throws (the
  // lock is released either way).
  virtual bool under_lease(const std::string& queue, std::uint64_t generation,
                           const std::function<void()>& work) = 0;
  // The place of `aid` in `queue`, absent when none was saved.
  virtual std::optional<SourcePlace> place(const std::string& queue, std::uint32_t aid) = 0;
  // Saves it; call within under_lease. Throws StoreError.
  virtual void set_place(const std::string& queue, std::uint32_t aid, const SourcePlace& p) = 0;
};

// In the process only: a take forgets the queue's places (its templates
// start afresh too), and no other process can take the queue's state.
std::unique_ptr<StateStore> memory_store();

// Below `root` (the registry root every member shares): per queue
// ROOT/QUEUE/.tessel-generation, locked with flock(2) for each save, and
// ROOT/QUEUE/.tessel-places/AID beside the queue's registry files. Places
// are written to a new file and renamed, so a reader sees the old or the
// new one whole.
std::unique_ptr<StateStore> file_store(const std::string& root);

// The places a sender gives its sources' packets: one epoch for the
// sources it starts, and per source the next number. With a registry root
// a sender carries on where the last one that ended cleanly stopped,
// since its templates carry on too: the places are read from
// ROOT/.tessel-sender-places, which is removed at once (a sender killed
// before save() leaves none, and the next starts new epochs, whose
// differences receivers refuse until the next full packets).
class SenderPlaces {
 public:
  // Throws StoreError when the file exists and cannot be read or removed.
  explicit SenderPlaces(std::optional<std::string> root);
  Place next(std::uint32_t aid);
  // The source starts afresh (new epoch) in the next sending process.
  void forget(std::uint32_t aid) { places_.erase(aid); }
  // Writes the places for the next sender. Throws StoreError.
  void save() const;

 private:
  std::optional<std::string> root_;
  std::uint64_t epoch_;
  std::map<std::uint32_t, Place> places_;  // of the last packet given
};

// The marker a shared root carries: ROOT/.tessel-shared holds the token of
// the topology whose members share it. Gives the token in the file, or ""
// when there is none. Throws StoreError when it cannot be read.
std::string read_shared_marker(const std::string& root);
// Writes `token` as the marker unless one exists; gives the marker the
// file holds afterwards. Throws StoreError.
std::string write_shared_marker(const std::string& root, const std::string& token);

}  // namespace tessel
