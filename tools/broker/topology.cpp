#include "tools/broker/topology.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessel {

Topology topology_options(const Args& args) {
  Topology t;
  if (auto v = args.get("--name")) {
    if (v->empty() || v->size() > 200) throw UsageError("--name needs 1 to 200 characters");
    // The name is part of broker names and of folders below a registry
    // root ("../x" would reach outside it).
    const bool plain = std::all_of(v->begin(), v->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
             c == '.' || c == '_' || c == '-';
    });
    if (!plain || *v == "." || v->find("..") != std::string::npos) {
      throw UsageError("--name '" + *v +
                       "' is not a topology name: letters, digits, '.', '_' and '-' only, and "
                       "never '..'");
    }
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
  const std::string failed = t.failed();
  amqp_table_entry_t entries[2]{};
  entries[0].key = amqp_cstring_bytes("x-single-active-consumer");
  entries[0].value.kind = AMQP_FIELD_KIND_BOOLEAN;
  entries[0].value.value.boolean = 1;
  // A message the member rejects (too large, not a packet) goes to the
  // dead letters whole, moved by the broker rather than sent again.
  entries[1].key = amqp_cstring_bytes("x-dead-letter-exchange");
  entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
  entries[1].value.value.bytes = bytes(failed);
  const amqp_table_t args{2, entries};
  // The queues before the exchange: whoever finds the exchange finds all
  // the queues of its maker.
  for (unsigned i = 0; i < t.queues; ++i) {
    amqp_queue_declare(c, ch, bytes(t.queue(i)), 0, 1, 0, 0, args);
    const amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
        static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code ==
            AMQP_PRECONDITION_FAILED) {
      throw BrokerError("queue " + t.queue(i) +
                        " exists with other arguments than this version declares "
                        "(x-single-active-consumer, x-dead-letter-exchange " +
                        failed + "): a topology made by an older version; drain its queues, " +
                        "delete them and start again (docs/ingest.md, \"Upgrading a topology\")");
    }
    conn.check(r, "cannot declare queue " + t.queue(i));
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

std::string shared_root_token(Connection& conn, const Topology& t,
                              const std::function<std::string()>& propose) {
  const amqp_connection_state_t c = conn.get();
  constexpr amqp_channel_t ch = Connection::SETUP_CHANNEL;
  const std::string lock = t.shared_root() + ".lock";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(conn.options().timeout_seconds);
  for (;;) {
    conn.open_channel(ch);
    if (conn.declare_exclusive(ch, lock)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw BrokerError("another member held " + lock + " for longer than the connect timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string queue = t.shared_root();
  amqp_queue_declare(c, ch, bytes(queue), 0, 1, 0, 0, amqp_empty_table);
  conn.check(amqp_get_rpc_reply(c), "cannot declare queue " + queue);
  std::string token;
  const amqp_rpc_reply_t got = amqp_basic_get(c, ch, bytes(queue), 0);
  conn.check(got, "cannot read queue " + queue);
  if (got.reply.id == AMQP_BASIC_GET_OK_METHOD) {
    const auto tag = static_cast<amqp_basic_get_ok_t*>(got.reply.decoded)->delivery_tag;
    amqp_message_t m;
    conn.check(amqp_read_message(c, ch, &m, 0), "cannot read queue " + queue);
    token = text(m.body);
    amqp_destroy_message(&m);
    conn.check_status(amqp_basic_reject(c, ch, tag, 1), "cannot return a message to " + queue);
  } else {
    token = propose();
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    conn.check_status(
        amqp_basic_publish(c, ch, amqp_empty_bytes, bytes(queue), 1, 0, &props, bytes(token)),
        "cannot publish to " + queue);
  }
  // After the publish on the same channel: the next member finds the token.
  amqp_queue_delete(c, ch, bytes(lock), 0, 0);
  conn.check(amqp_get_rpc_reply(c), "cannot delete queue " + lock);
  conn.close_channel(ch);
  return token;
}

}  // namespace tessel
