/*
 * Applies a queue's packets through the library and gathers the results until they are committed
 * to the database together. apply() finds the source's place with meet(), which on first contact
 * puts the stored state into the folder, then checks the sequence, lets the library receive the
 * packet and records a row and a touched source. commit() reads the touched states back from the
 * folder and hands them over with the rows. The in-memory places run ahead of the database between
 * commits.
 */
#include "tools/ingest/db_queue.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "registry/registry.h"
#include "tools/cli/report.h"
#include "tools/encoding/bytes.h"
#include "tools/ingest/state_store.h"
#include "tools/library/calls.h"

namespace tessel {

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // The test is on `in`, which has failed already if the file did not open. An empty file sets the
  // fail bit of `text` only, and gives an empty string.
  if (!in || in.bad()) throw StoreError("cannot read the template state " + path);
  return std::move(text).str();
}

void write_file(const std::string& path, std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the test, so that an error in writing out the last buffered bytes still shows in
  // `out`.
  out.close();
  if (ec || !out) throw StoreError("cannot write the template state " + path);
}

}  // namespace

PrivateFolder::PrivateFolder() {
  // A memory file system where there is one: the library's saves there are
  // durable (a registry file without a boot's mark, which another machine
  // loads) at no cost, and the database is what lasts.
  std::string base = "/dev/shm";
  if (::access(base.c_str(), W_OK | X_OK) != 0) {
    const char* tmp = std::getenv("TMPDIR");
    base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  std::string name = base + "/tessel-ingest-XXXXXX";
  // mkdtemp replaces the X's in place, so from here `name` is the folder's real path.
  if (::mkdtemp(name.data()) == nullptr) {
    throw StoreError("cannot make a private folder in " + base + ": " + last_error());
  }
  path_ = name;
}

PrivateFolder::~PrivateFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

DbQueue::DbQueue(Sink& sink, std::string queue, std::uint64_t ctx, std::string root,
                 std::uint64_t max_reading)
    : sink_(sink), queue_(std::move(queue)), ctx_(ctx), root_(std::move(root)),
      max_reading_(max_reading) {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) throw StoreError("cannot make " + root_ + ": " + ec.message());
  // Taken last: a folder that cannot be made throws before the take has fenced off an earlier
  // holder.
  take_ = sink_.take(queue_);
}

DbQueue::~DbQueue() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string DbQueue::state_path(std::uint32_t aid) const { return lx::registry_path(root_, aid); }

SourcePlace& DbQueue::meet(std::uint32_t aid, bool& known) {
  auto it = places_.find(aid);
  if (it == places_.end()) {
    std::optional<SourcePlace> place;
    if (std::optional<StoredSource> stored = sink_.load_source(aid)) {
      // The library loads it when the take's context first meets the source.
      write_file(state_path(aid), stored->state);
      place = SourcePlace{Place{stored->last.epoch, stored->last.seq}, false};
    }
    // A source without stored state gets an entry too, so the database is asked once per source.
    // If loading or writing throws, no entry is left and the next packet tries again.
    it = places_.emplace(aid, place).first;
  }
  // Read before the emplace below, which makes the entry count as known from the next call on. The
  // returned reference stays valid as other sources are added, since map nodes do not move.
  known = it->second.has_value();
  if (!known) it->second.emplace();
  return *it->second;
}

DbQueue::Outcome DbQueue::apply(std::string_view packet, const std::optional<Place>& place) {
  const std::optional<PacketParts> parts = packet_parts(packet);
  assert(parts);
  Outcome out;
  if (!place) {
    out.error =
        "no_place: the message lacks the headers x-tessel-epoch and x-tessel-seq, without which "
        "a packet cannot be stored exactly once";
    return out;
  }
  bool was_known = false;
  SourcePlace& now = meet(parts->aid, was_known);
  std::optional<SourcePlace> known;
  // A copy, because `now` is overwritten below while the earlier place is still needed to work out
  // the next one.
  if (was_known) known = now;
  // At or before the last packet applied: in the database or in the next
  // commit already (a previous holder's packets, sent again).
  if (known && !known->gap && known->last.epoch == place->epoch && place->seq <= known->last.seq) {
    out.kind = Outcome::committed;
    return out;
  }
  std::string refusal = sequence_refusal(known, *place, is_full(*parts));
  ReceiveResult r;
  bool applied = false;
  // A packet out of sequence never reaches the library, so the source's templates stay as they
  // were and `applied` stays false.
  if (refusal.empty()) {
    r = receive_packet(ctx_, root_, true, base64_encode(packet), max_reading_);
    applied = r.applied();
    if (!r.ok()) refusal = r.error;
  }
  now = next_place(known, *place, applied, refusal);
  // A reading refused for its length still moved the source's templates
  // on: they are committed with the place, so its next packets follow.
  if (applied) touched_[parts->aid] = *place;
  if (!refusal.empty()) {
    out.error = std::move(refusal);
    return out;
  }
  rows_.push_back(Row{parts->aid, parts->timestamp, parts->tid, std::string(r.json), *place});
  touched_[parts->aid] = *place;
  out.kind = Outcome::applied;
  return out;
}

CommitResult DbQueue::commit() {
  std::vector<SinkRow> rows;
  rows.reserve(rows_.size());
  for (const Row& r : rows_) {
    rows.push_back(SinkRow{r.source, r.time_ms, r.template_id, r.reading,
                           PacketPlace{r.place.epoch, r.place.seq}});
  }
  std::vector<std::string> states;
  states.reserve(touched_.size());
  std::vector<SinkSource> sources;
  sources.reserve(touched_.size());
  // One entry per source, however many rows it has: after sequences 5, 6 and 7 the file holds the
  // state after 7, and 7 is the place stored with it.
  for (const auto& [aid, last] : touched_) {
    // The reserve above keeps the strings from moving as more are added, so a view of
    // states.back() holds until the commit.
    states.push_back(read_file(state_path(aid)));
    sources.push_back(SinkSource{aid, states.back(), PacketPlace{last.epoch, last.seq}});
  }
  CommitResult result = sink_.commit(SinkBatch{queue_, take_, rows, sources});
  // On any other status the rows and touched sources are kept, and pending() stays true.
  if (result.status == CommitStatus::committed) {
    rows_.clear();
    touched_.clear();
  }
  return result;
}

}  // namespace tessel
