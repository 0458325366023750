// The broker side of "tessel publish" and "tessel ingest": connecting to an
// AMQP 0-9-1 broker (plain or TLS, user and password), declaring the
// partitioned topology, and publishing with confirms. Built on rabbitmq-c.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/cli/args.h"

namespace tessel {

// The broker cannot be reached, refuses the login or the topology, or
// closes the connection: the command stops with this exit status.
constexpr int EXIT_BROKER = 3;

struct BrokerError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The connection itself is gone (the socket failed, or the broker closed
// it): another node of a cluster may still serve.
struct ConnectionLost : BrokerError {
  using BrokerError::BrokerError;
};

// Options every broker command takes.
extern const std::vector<OptionSpec> BROKER_OPTIONS;
// Their help text.
extern const std::string_view BROKER_HELP;

struct BrokerOptions {
  std::string host = "127.0.0.1";
  int port = 5672;
  std::string vhost = "/";
  std::string user = "guest", password = "guest";
  bool tls = false;
  std::string cacert, cert, key;
  int timeout_seconds = 10;
  // Every node --broker names, in its order (host and port above are the
  // one a connection uses).
  std::vector<std::pair<std::string, int>> nodes = {{host, port}};
  std::string where() const { return host + ":" + std::to_string(port); }
};
// Reads --broker, --user, --password-file, --cacert, --cert, --key and
// --connect-timeout; throws UsageError, whose message never holds a
// password. Warns when the URL holds a password for a host other than
// loopback.
BrokerOptions broker_options(const Args& args);

// `url` with the password of its user part (between the first ':' after
// the scheme and the last '@') replaced by "***", for a message.
std::string url_without_password(std::string_view url);
bool url_has_password(std::string_view url);
// Whether a host name or address is this machine's loopback.
bool is_loopback(std::string_view host);

// One connection with its channels. Every failure throws BrokerError with
// what the broker or the socket said.
class Connection {
 public:
  // Channels the connection keeps for its own short exchanges with the
  // broker, apart from those of the commands.
  static constexpr amqp_channel_t PROBE_CHANNEL = 60000;
  static constexpr amqp_channel_t SETUP_CHANNEL = PROBE_CHANNEL + 1;

  Connection(const BrokerOptions& opt, int heartbeat_seconds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  amqp_connection_state_t get() const { return conn_; }
  const BrokerOptions& options() const { return opt_; }

  void open_channel(amqp_channel_t ch);
  // Closes the channel; the broker requeues what it delivered there and
  // was not acknowledged.
  void close_channel(amqp_channel_t ch);
  // Throws BrokerError("`what`: reason") unless the reply is normal.
  void check(amqp_rpc_reply_t reply, std::string_view what);
  void check_status(int status, std::string_view what);

  // Messages waiting in the queue and its consumers (for a classic queue
  // with a single active consumer, the waiting ones too; for a quorum
  // queue only the active one).
  std::pair<std::uint32_t, std::uint32_t> queue_counts(const std::string& queue);

  // Whether a queue or exchange of this name exists, on a probe channel
  // the broker closes when it does not.
  bool exists(bool exchange, const std::string& name);
  // Whether a queue of this name exists, and is held by another connection
  // as its exclusive queue.
  enum class QueueState { Missing, Exists, HeldElsewhere };
  QueueState queue_state(const std::string& name);
  // Declares on channel `ch` (open) a queue only this connection may use,
  // which the broker deletes with the connection; gives false, with the
  // channel closed, when another connection holds one of that name.
  bool declare_exclusive(amqp_channel_t ch, const std::string& name);

  // Declares a durable fanout exchange.
  void declare_fanout(const std::string& name);

 private:
  void confirm_channel_closed(amqp_channel_t ch);

  BrokerOptions opt_;
  amqp_connection_state_t conn_ = nullptr;
  bool open_ = false;
};

// Connects `conn` to the first node of opt.nodes, from the one at `first`
// on and round, that accepts the connection; gives its index. Throws the
// last node's BrokerError when none does.
std::size_t connect_any(std::optional<Connection>& conn, BrokerOptions opt, int heartbeat_seconds,
                        std::size_t first = 0);

// Text of a reply that is not normal, as the broker or rabbitmq-c put it.
std::string describe(amqp_rpc_reply_t reply);

// A string of rabbitmq-c as a view, and the other way round.
std::string text(amqp_bytes_t b);
amqp_bytes_t bytes(std::string_view s);

// Runs a broker command's body; a BrokerError it throws becomes its
// message on standard error and EXIT_BROKER.
int guard_broker(const Args& args, int (*body)(const Args&));

}  // namespace tessel
