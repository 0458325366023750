#include "tools/broker/topology.h"

namespace tessel {

Topology topology_options(const Args& args) {
  Topology t;
  if (auto v = args.get("--name")) {
    if (v->empty() || v->size() > 200) throw UsageError("--name needs 1 to 200 characters");
    t.name = *v;
  }
  if (auto v = args.get("--queues")) {
    const std::uint64_t n = parse_u64("--queues", *v);
    if (n < 1 || n > 1000) throw UsageError("--queues must be from 1 to 1000");
    t.queues = static_cast<unsigned>(n);
  }
  return t;
}

void declare_topology(Connection& conn, const Topology& t) {
  const amqp_connection_state_t c = conn.get();
  if (conn.exists(true, t.exchange())) {
    // N decides which sources share a queue: another N would move sources
    // to queues whose holders lack their templates.
    const bool last = conn.exists(false, t.queue(t.queues - 1));
    if (!last || conn.exists(false, t.queue(t.queues))) {
      throw BrokerError("topology '" + t.name + "' exists with another number of queues than " +
                        std::to_string(t.queues) +
                        "; use --queues with the number it was made with");
    }
  }
  constexpr amqp_channel_t ch = Connection::SETUP_CHANNEL;
  conn.open_channel(ch);
  amqp_table_entry_t sac{};
  sac.key = amqp_cstring_bytes("x-single-active-consumer");
  sac.value.kind = AMQP_FIELD_KIND_BOOLEAN;
  sac.value.value.boolean = 1;
  const amqp_table_t args{1, &sac};
  // The queues before the exchange: whoever finds the exchange finds all
  // the queues of its maker.
  for (unsigned i = 0; i < t.queues; ++i) {
    amqp_queue_declare(c, ch, bytes(t.queue(i)), 0, 1, 0, 0, args);
    conn.check(amqp_get_rpc_reply(c), "cannot declare queue " + t.queue(i));
  }
  amqp_exchange_declare(c, ch, bytes(t.exchange()), amqp_cstring_bytes("x-consistent-hash"), 0, 1,
                        0, 0, amqp_empty_table);
  conn.check(amqp_get_rpc_reply(c), "cannot declare exchange " + t.exchange());
  for (unsigned i = 0; i < t.queues; ++i) {
    // The binding key of a consistent-hash exchange is the queue's weight.
    amqp_queue_bind(c, ch, bytes(t.queue(i)), bytes(t.exchange()), amqp_cstring_bytes("1"),
                    amqp_empty_table);
    conn.check(amqp_get_rpc_reply(c), "cannot bind queue " + t.queue(i));
  }
  conn.close_channel(ch);
  conn.declare_fanout(t.failed());
  conn.open_channel(ch);
  amqp_queue_declare(c, ch, bytes(t.failed()), 0, 1, 0, 0, amqp_empty_table);
  conn.check(amqp_get_rpc_reply(c), "cannot declare queue " + t.failed());
  amqp_queue_bind(c, ch, bytes(t.failed()), bytes(t.failed()), amqp_empty_bytes, amqp_empty_table);
  conn.check(amqp_get_rpc_reply(c), "cannot bind queue " + t.failed());
  conn.close_channel(ch);
}

}  // namespace tessel
