// The broker side of "tessel publish" and "tessel ingest": connecting to an
// AMQP 0-9-1 broker (plain or TLS, user and password), declaring the
// partitioned topology, and publishing with confirms. Built on rabbitmq-c.
#pragma once

#include <amqp.h>

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace tessel {

// The broker cannot be reached, refuses the login or the topology, or
// closes the connection: the command stops with this exit status.
constexpr int EXIT_BROKER = 3;

struct BrokerError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
  std::string where() const { return host + ":" + std::to_string(port); }
};
// Reads --broker, --user, --password-file, --cacert, --cert, --key and
// --connect-timeout; throws UsageError.
BrokerOptions broker_options(const Args& args);

// The names of one partitioned topology: an exchange that hashes packets
// by source id onto `queues` queues, each with a single active consumer,
// and a queue for packets that failed to apply.
struct Topology {
  std::string name = "tessel";
  unsigned queues = 8;
  std::string exchange() const { return name + ".packets"; }
  std::string queue(unsigned i) const { return name + ".packets." + std::to_string(i); }
  std::string failed() const { return name + ".failed"; }
};
// Reads --name and --queues; throws UsageError.
Topology topology_options(const Args& args);

// One connection with its channels. Every failure throws BrokerError with
// what the broker or the socket said.
class Connection {
 public:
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

  // Declares the topology, or checks that an existing one has the same
  // number of queues. Idempotent.
  void declare(const Topology& t);

  // Consumers on the queue, active and waiting.
  std::uint32_t consumer_count(const std::string& queue);

  // Whether a queue or exchange of this name exists, on a probe channel
  // the broker closes when it does not.
  bool exists(bool exchange, const std::string& name);
  // Declares a durable fanout exchange.
  void declare_fanout(const std::string& name);

 private:
  BrokerOptions opt_;
  amqp_connection_state_t conn_ = nullptr;
  bool open_ = false;
  static constexpr amqp_channel_t PROBE_CHANNEL = 60000;
};

// Text of a reply that is not normal, as the broker or rabbitmq-c put it.
std::string describe(amqp_rpc_reply_t reply);

// Publishes on its own connection with publisher confirms: every message
// is either confirmed by the broker or reported as refused (nacked, or
// returned because no queue was bound to take it).
class ConfirmedPublisher {
 public:
  explicit ConfirmedPublisher(const BrokerOptions& opt);
  Connection& connection() { return conn_; }

  struct Header {
    std::string name, value;
  };
  // Returns the message's number (from 1, in publishing order).
  std::uint64_t publish(const std::string& exchange, const std::string& key, std::string_view body,
                        const std::vector<Header>& headers = {},
                        const char* content_type = "application/octet-stream");
  // Waits until at most `outstanding` messages await their confirm; gives
  // the numbers of messages the broker refused since the last call, with
  // the reason.
  std::map<std::uint64_t, std::string> wait(std::size_t outstanding = 0);
  std::size_t outstanding() const { return unconfirmed_.size(); }
  // The number of the oldest message that awaits its confirm, or of the
  // next one when none does.
  std::uint64_t first_unconfirmed() const {
    return unconfirmed_.empty() ? next_ : unconfirmed_.begin()->first;
  }

 private:
  Connection conn_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, bool> unconfirmed_;
  std::map<std::uint64_t, std::string> returned_;  // number -> reason, until confirmed
  std::map<std::uint64_t, std::string> refused_;
};

// Runs a broker command's body; a BrokerError it throws becomes its
// message on standard error and EXIT_BROKER.
int guard_broker(const Args& args, int (*body)(const Args&));

}  // namespace tessel
