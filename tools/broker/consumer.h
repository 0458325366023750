// Consuming: subscriptions to queues on one connection, a channel each,
// and the deliveries they bring.
#pragma once

#include <amqp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "tools/broker/connection.h"

namespace tessel {

struct Delivery {
  amqp_channel_t channel = 0;
  std::uint64_t tag = 0;
  bool redelivered = false;
  std::string consumer_tag, routing_key, body;
};

class Consumer {
 public:
  // `queue_of` names the queue of a channel for messages.
  Consumer(Connection& conn, std::function<std::string(amqp_channel_t)> queue_of)
      : conn_(conn), queue_of_(std::move(queue_of)) {}

  // Opens `channel` and subscribes it to `queue` under `consumer_tag`, with
  // at most `prefetch` deliveries unacknowledged.
  void subscribe(amqp_channel_t channel, const std::string& queue, const std::string& consumer_tag,
                 std::uint16_t prefetch);

  // The next delivery, or none after `wait` without one. Throws
  // BrokerError when the connection is lost, or the broker closes a
  // channel or the connection or ends a subscription.
  std::optional<Delivery> next(std::chrono::microseconds wait);

  void ack(const Delivery& d);

 private:
  // A frame that is no delivery, read after amqp_consume_message gave up
  // on it.
  void other_frame();

  Connection& conn_;
  std::function<std::string(amqp_channel_t)> queue_of_;
};

}  // namespace tessel
