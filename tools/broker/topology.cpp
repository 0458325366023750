/*
 * Turns command-line options into a Topology and then creates, checks or measures the matching
 * exchange and queues on the broker. prepare_topology chooses between declaring and checking; both
 * compare the number of queues of an existing topology with the one asked for. shared_root_token
 * adds an agreement between processes: an exclusive queue serves as their lock while one of them
 * reads or stores the token.
 */
#include "tools/broker/topology.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tessel {

const std::vector<OptionSpec> TOPOLOGY_USER_OPTIONS = {{"--no-declare", false}};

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
    // Allowed characters alone can still spell a path step, so "." and anything holding ".." are
    // refused, while "a.b" passes.
    if (!plain || *v == "." || v->find("..") != std::string::npos) {
      throw UsageError("--name '" + *v +
                       "' is not a topology name: letters, digits, '.', '_' and '-' only, and "
                       "never '..'");
    }
    t.name = *v;
  }
  if (auto v = args.get("--queues")) {
    const std::uint64_t n = parse_u64("--queues", *v);
    // The 64-bit value is checked before the cast, so 4294967297 is refused rather than becoming
    // 1.
    if (n < 1 || n > 1000) throw UsageError("--queues must be from 1 to 1000");
    t.queues = static_cast<unsigned>(n);
  }
  if (auto v = args.get("--queue-type")) {
    if (*v == "quorum") {
      t.type = QueueType::Quorum;
    } else if (*v != "classic") {
      throw UsageError("--queue-type must be classic or quorum, not '" + *v + "'");
    }
  }
  t.declare = !args.has("--no-declare");
  // Looks at whether the option was given, not at its value: even "--queue-type classic" is
  // refused here.
  if (!t.declare && args.has("--queue-type")) {
    throw UsageError(
        "--queue-type and --no-declare exclude each other: whoever declares the "
        "topology chooses its queue type");
  }
  return t;
}

namespace {

const char* type_name(QueueType type) { return type == QueueType::Quorum ? "quorum" : "classic"; }

// Arguments of a durable queue of the topology: its type, and more.
// Quorum queues take neither exclusive nor auto-delete, which the
// topology's durable queues never are.
class QueueArgs {
 public:
  explicit QueueArgs(QueueType type) {
    if (type == QueueType::Quorum) add_text("x-queue-type", "quorum");
  }
  void add_bool(const char* key, bool value) {
    amqp_table_entry_t& e = add(key);
    e.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    e.value.value.boolean = value ? 1 : 0;
  }
  // `value` must outlive the table's use.
  void add_text(const char* key, std::string_view value) {
    amqp_table_entry_t& e = add(key);
    e.value.kind = AMQP_FIELD_KIND_UTF8;
    e.value.value.bytes = bytes(value);
  }
  // The table only points into entries_, so it is valid until the next add or the end of this
  // object.
  amqp_table_t table() { return amqp_table_t{static_cast<int>(entries_.size()), entries_.data()}; }

 private:
  // The reference holds only until the next add, which may move the entries, so callers fill it at
  // once. The key is not copied: it must outlive the table, as string literals do.
  amqp_table_entry_t& add(const char* key) {
    entries_.emplace_back();
    entries_.back().key = amqp_cstring_bytes(key);
    return entries_.back();
  }
  std::vector<amqp_table_entry_t> entries_;
};

// Declares a durable queue on `ch`; a queue of that name with other
// arguments is refused with the broker's reason and what to do.
void declare_queue(Connection& conn, amqp_channel_t ch, const std::string& queue, QueueArgs& args,
                   const Topology& t) {
  // The four flags are passive, durable, exclusive and auto-delete; only durable is set.
  amqp_queue_declare(conn.get(), ch, bytes(queue), 0, 1, 0, 0, args.table());
  const amqp_rpc_reply_t r = amqp_get_rpc_reply(conn.get());
  // The broker answers differing arguments by closing the channel with PRECONDITION_FAILED. The
  // reply type and method id are tested first, because decoded is a channel close only when both
  // match.
  if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CHANNEL_CLOSE_METHOD &&
      static_cast<amqp_channel_close_t*>(r.reply.decoded)->reply_code == AMQP_PRECONDITION_FAILED) {
    const std::string why = describe(r);
    if (why.find("x-queue-type") != std::string::npos) {
      throw BrokerError("queue " + queue + " exists with another queue type than " +
                        type_name(t.type) + " (" + why +
                        "): use the --queue-type the topology was made with");
    }
    throw BrokerError("queue " + queue + " exists with other arguments than this version " +
                      "declares (" + why + "): a topology made by an older version; drain its " +
                      "queues, delete them and start again (docs/ingest.md, \"Upgrading a " +
                      "topology\")");
  }
  conn.check(r, "cannot declare queue " + queue);
}

void require(Connection& conn, bool exchange, const std::string& name, const Topology& t) {
  if (conn.exists(exchange, name)) return;
  throw BrokerError("topology '" + t.name + "' is not declared on the broker: " +
                    (exchange ? "exchange " : "queue ") + name +
                    " is missing; an administrator declares it with \"tessel topology declare\"");
}

// Tests the count from both sides: queue N-1 must exist and queue N must not. With t.queues at 8,
// a topology of 4 fails because queue 7 is missing, and one of 16 fails because queue 8 is there.
void check_queue_number(Connection& conn, const Topology& t) {
  // N decides which sources share a queue: another N would move sources
  // to queues whose holders lack their templates.
  const bool last = conn.exists(false, t.queue(t.queues - 1));
  if (!last || conn.exists(false, t.queue(t.queues))) {
    throw BrokerError("topology '" + t.name + "' exists with another number of queues than " +
                      std::to_string(t.queues) + "; use --queues with the number it was made with");
  }
}

}  // namespace

void declare_topology(Connection& conn, const Topology& t, bool shared_root) {
  const amqp_connection_state_t c = conn.get();
  // Without the exchange the topology is new or its declaring stopped midway, so no count is
  // checked and the declares below complete it.
  if (conn.exists(true, t.exchange())) check_queue_number(conn, t);
  constexpr amqp_channel_t ch = Connection::SETUP_CHANNEL;
  conn.open_channel(ch);
  // Kept in a local because the argument table only points at the text, which every declare in the
  // loop below still needs.
  const std::string failed = t.failed();
  QueueArgs args(t.type);
  args.add_bool("x-single-active-consumer", true);
  // A message the member rejects (too large, not a packet) goes to the
  // dead letters whole, moved by the broker rather than sent again.
  args.add_text("x-dead-letter-exchange", failed);
  // The queues before the exchange: whoever finds the exchange finds all
  // the queues of its maker.
  for (unsigned i = 0; i < t.queues; ++i) declare_queue(conn, ch, t.queue(i), args, t);
  // This exchange type comes from a RabbitMQ plugin; a broker without it refuses the declare.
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
  std::vector<std::string> fanouts = {t.failed()};
  if (shared_root) fanouts.push_back(t.shared_root());
  for (const std::string& name : fanouts) {
    conn.declare_fanout(name);
    conn.open_channel(ch);
    // These queues get their type only: no single active consumer, and no dead-letter exchange,
    // since t.failed() is where dead letters end up.
    QueueArgs plain(t.type);
    declare_queue(conn, ch, name, plain, t);
    amqp_queue_bind(c, ch, bytes(name), bytes(name), amqp_empty_bytes, amqp_empty_table);
    conn.check(amqp_get_rpc_reply(c), "cannot bind queue " + name);
    conn.close_channel(ch);
  }
}

void check_topology(Connection& conn, const Topology& t) {
  // Looked for first, so that a topology that does not exist is reported as missing and not as
  // having another number of queues.
  require(conn, true, t.exchange(), t);
  check_queue_number(conn, t);
  // check_queue_number has already found the last queue, so with 8 queues this looks for 0 to 6.
  for (unsigned i = 0; i + 1 < t.queues; ++i) require(conn, false, t.queue(i), t);
  require(conn, true, t.failed(), t);
  require(conn, false, t.failed(), t);
}

void prepare_topology(Connection& conn, const Topology& t) {
  if (t.declare) {
    declare_topology(conn, t);
  } else {
    check_topology(conn, t);
  }
}

// Gives the queues in number order and the failed one last. Each is asked separately, so the
// counts are not of one single moment.
std::vector<QueueCounts> topology_counts(Connection& conn, const Topology& t) {
  std::vector<QueueCounts> counts;
  std::vector<std::string> names;
  for (unsigned i = 0; i < t.queues; ++i) names.push_back(t.queue(i));
  names.push_back(t.failed());
  for (const std::string& name : names) {
    const auto [messages, consumers] = conn.queue_counts(name);
    counts.push_back(QueueCounts{name, messages, consumers});
  }
  return counts;
}

// The lock covers both the look into the queue and the publish: without it two members could find
// the queue empty and store different tokens. The wait for the lock ends at the deadline; the work
// done while holding it has no such limit here.
std::string shared_root_token(Connection& conn, const Topology& t,
                              const std::function<std::string()>& propose) {
  const amqp_connection_state_t c = conn.get();
  constexpr amqp_channel_t ch = Connection::SETUP_CHANNEL;
  const std::string queue = t.shared_root();
  if (t.declare) {
    conn.declare_fanout(queue);
  } else {
    require(conn, true, queue, t);
    require(conn, false, queue, t);
  }
  const std::string lock = t.shared_root() + ".lock";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(conn.options().timeout_seconds);
  for (;;) {
    // Opened anew on each turn, because the broker closes a channel on which it refuses an
    // exclusive queue held by another connection.
    conn.open_channel(ch);
    if (conn.declare_exclusive(ch, lock)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw BrokerError("another member held " + lock + " for longer than the connect timeout");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (t.declare) {
    QueueArgs plain(t.type);
    declare_queue(conn, ch, queue, plain, t);
    amqp_queue_bind(c, ch, bytes(queue), bytes(queue), amqp_empty_bytes, amqp_empty_table);
    conn.check(amqp_get_rpc_reply(c), "cannot bind queue " + queue);
  }
  std::string token;
  // Read without automatic acknowledgement, so the broker keeps the token and puts it back by
  // itself if this connection dies before the reject below.
  const amqp_rpc_reply_t got = amqp_basic_get(c, ch, bytes(queue), 0);
  conn.check(got, "cannot read queue " + queue);
  if (got.reply.id == AMQP_BASIC_GET_OK_METHOD) {
    const auto tag = static_cast<amqp_basic_get_ok_t*>(got.reply.decoded)->delivery_tag;
    amqp_message_t m;
    conn.check(amqp_read_message(c, ch, &m, 0), "cannot read queue " + queue);
    token = text(m.body);
    amqp_destroy_message(&m);
    // The last argument asks for requeueing; without it the broker would drop the token and the
    // next member would propose another.
    conn.check_status(amqp_basic_reject(c, ch, tag, 1), "cannot return a message to " + queue);
  } else {
    token = propose();
    amqp_basic_properties_t props{};
    // The flag marks delivery_mode as filled in; without it the token would not be sent as
    // persistent and could be lost in a broker restart.
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
    conn.check_status(
        amqp_basic_publish(c, ch, bytes(queue), amqp_empty_bytes, 1, 0, &props, bytes(token)),
        "cannot publish to " + queue);
  }
  // After the publish on the same channel: the next member finds the token.
  amqp_queue_delete(c, ch, bytes(lock), 0, 0);
  conn.check(amqp_get_rpc_reply(c), "cannot delete queue " + lock);
  conn.close_channel(ch);
  return token;
}

}  // namespace tessel
