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
  if (it != open_.end() && (it->second.first.epoch != place.epoch ||
                            it->second.first.seq + it->second.count != place.seq)) {
    ready.push_back(std::move(it->second));
    open_.erase(it);
    it = open_.end();
  }
  if (it == open_.end()) {
    Batch b;
    b.aid = aid;
    b.first = place;
    b.since = now;
    it = open_.emplace(aid, std::move(b)).first;
  }
  Batch& b = it->second;
  append_to_batch(b.body, packet);
  b.lines.push_back(Line{line.file, line.number, {}});
  ++b.count;
  if (b.count == max_) {
    ready.push_back(std::move(b));
    open_.erase(it);
  }
  return ready;
}

std::vector<SendBatches::Batch> SendBatches::due(Clock::time_point now, bool all) {
  std::vector<Batch> ready;
  for (auto it = open_.begin(); it != open_.end();) {
    if (all || now - it->second.since >= linger_) {
      ready.push_back(std::move(it->second));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return ready;
}

std::optional<SendBatches::Clock::time_point> SendBatches::next_due() const {
  std::optional<Clock::time_point> first;
  for (const auto& [aid, b] : open_) {
    if (!first || b.since < *first) first = b.since;
  }
  if (first) *first += linger_;
  return first;
}

}  // namespace tessel
