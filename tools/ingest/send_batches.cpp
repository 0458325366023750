/*
 * Gathers packets into one open batch per source and moves a batch out to the caller when it is
 * full, when a packet does not continue it, or when its linger has passed. open_ finds the batch
 * of a source, while started_ queues the batches by start time for due() and next_due(). An entry
 * of started_ can outlive its batch; it is dropped only on reaching the front, and the id tells it
 * from a newer batch of the same aid.
 */
#include "tools/ingest/send_batches.h"

#include <cassert>

#include "tools/broker/packet_batch.h"

namespace tessel {

SendBatches::SendBatches(std::size_t max_packets, std::chrono::milliseconds linger)
    : max_(max_packets), linger_(linger) {
  assert(max_ >= 1 && max_ <= BATCH_MAX_PACKETS);
}

std::vector<SendBatches::Batch> SendBatches::add(std::uint32_t aid, const Place& place,
                                                 std::string_view packet, const Line& line,
                                                 Clock::time_point now) {
  std::vector<Batch> ready;
  auto it = open_.find(aid);
  if (it != open_.end()) {
    const Batch& b = it->second.batch;
    // With first.seq 5 and count 3 the batch holds 5, 6 and 7, so only 8 in the same epoch
    // continues it.
    if (b.first.epoch != place.epoch || b.first.seq + b.count != place.seq) {
      ready.push_back(std::move(it->second.batch));
      open_.erase(it);
      it = open_.end();
    }
  }
  if (it == open_.end()) {
    Open o;
    o.batch.aid = aid;
    o.batch.first = place;
    o.batch.since = now;
    o.batch.lines.reserve(max_);
    o.id = next_id_++;
    started_.push_back(Started{now, aid, o.id});
    it = open_.emplace(aid, std::move(o)).first;
  }
  Batch& b = it->second.batch;
  append_to_batch(b.body, packet);
  b.lines.push_back(Line{line.file, line.number, {}});
  ++b.count;
  if (b.count == max_) {
    ready.push_back(std::move(b));
    open_.erase(it);
  }
  drop_sent();
  return ready;
}

void SendBatches::drop_sent() {
  while (!started_.empty()) {
    const auto it = open_.find(started_.front().aid);
    if (it != open_.end() && it->second.id == started_.front().id) return;
    started_.pop_front();
  }
}

std::vector<SendBatches::Batch> SendBatches::due(Clock::time_point now, bool all) {
  std::vector<Batch> ready;
  drop_sent();
  while (!started_.empty() && (all || now - started_.front().since >= linger_)) {
    // drop_sent() has run since the last change, so the front entry has an open batch and find()
    // cannot miss.
    const auto it = open_.find(started_.front().aid);
    ready.push_back(std::move(it->second.batch));
    open_.erase(it);
    started_.pop_front();
    drop_sent();
  }
  return ready;
}

std::optional<SendBatches::Clock::time_point> SendBatches::next_due() {
  drop_sent();
  if (started_.empty()) return std::nullopt;
  return started_.front().since + linger_;
}

}  // namespace tessel
