/*
 * Asks the broker for each queue's length with one passive declare and its reply at a time, on a
 * channel opened for the call and closed after the last queue.
 */
#include "tools/broker/queue_info.h"

namespace tessel {
namespace {

// Apart from the channels the connection and the commands use.
constexpr amqp_channel_t INFO_CHANNEL = Connection::PROBE_CHANNEL + 10;

}  // namespace

std::vector<std::uint32_t> ready_messages(Connection& conn,
                                          const std::vector<std::string>& queues) {
  std::vector<std::uint32_t> counts;
  if (queues.empty()) return counts;
  conn.open_channel(INFO_CHANNEL);
  for (const std::string& q : queues) {
    const auto* ok =
        amqp_queue_declare(conn.get(), INFO_CHANNEL, bytes(q), 1, 0, 0, 0, amqp_empty_table);
    // Must come before ok is read: rabbitmq-c returns a null pointer when the declare fails.
    conn.check(amqp_get_rpc_reply(conn.get()), "cannot look up queue " + q);
    counts.push_back(ok->message_count);
  }
  conn.close_channel(INFO_CHANNEL);
  return counts;
}

}  // namespace tessel
