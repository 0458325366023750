// Packets of each source waiting to travel together in one message
// ("tessel publish --batch N --linger MS"). A batch holds one source's
// packets with consecutive places, so that the message keeps them in
// order on the source's queue and its headers give every packet's place.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/input.h"
#include "tools/ingest/sequence.h"

namespace tessel {

class SendBatches {
 public:
  using Clock = std::chrono::steady_clock;

  struct Batch {
    std::uint32_t aid = 0;
    Place first;
    std::size_t count = 0;
    std::string body;         // the framing of tools/broker/packet_batch.h
    std::vector<Line> lines;  // the input of each packet
    Clock::time_point since;  // when its first packet came
  };

  // `max_packets` from 1 to BATCH_MAX_PACKETS.
  SendBatches(std::size_t max_packets, std::chrono::milliseconds linger);

  // Adds a packet of `aid` at `place`; gives the batches to send now: the
  // source's batch when it is full, or the one before when `place` does
  // not follow it (then the new packet starts another).
  std::vector<Batch> add(std::uint32_t aid, const Place& place, std::string_view packet,
                         const Line& line, Clock::time_point now);
  // The batches whose linger has passed at `now`, or all of them.
  std::vector<Batch> due(Clock::time_point now, bool all = false);
  // When the oldest batch's linger passes; absent when none waits.
  std::optional<Clock::time_point> next_due();
  bool empty() const { return open_.empty(); }

 private:
  struct Open {
    Batch batch;
    std::uint64_t id = 0;
  };
  struct Started {
    Clock::time_point since;
    std::uint32_t aid;
    std::uint64_t id;
  };
  // Drops the oldest entries of started_ whose batch went out already.
  void drop_sent();

  std::size_t max_;
  std::chrono::milliseconds linger_;
  std::map<std::uint32_t, Open> open_;
  // The open batches in the order they started (so by `since`), and
  // entries of batches that went out since; the ids tell them apart.
  std::deque<Started> started_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tessel
