// The partitioned topology on the broker: its names, and declaring it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/broker/connection.h"
#include "tools/cli/args.h"

namespace tessel {

// Classic queues live on one broker node; quorum queues are replicated
// over the nodes of a cluster and survive the loss of a minority of them.
enum class QueueType { Classic, Quorum };

// The names of one partitioned topology: an exchange that hashes packets
// by source id onto `queues` queues, each with a single active consumer,
// and a queue for packets that failed to apply.
struct Topology {
  std::string name = "tessel";
  unsigned queues = 8;
  QueueType type = QueueType::Classic;
  // Off (--no-declare): the topology is only looked up, never declared,
  // so that the command's broker user needs no configure permission on it.
  bool declare = true;
  std::string exchange() const { return name + ".packets"; }
  std::string queue(unsigned i) const { return name + ".packets." + std::to_string(i); }
  std::string failed() const { return name + ".failed"; }
  // A queue with the shared root's token, and a fanout exchange of the
  // same name that leads to it (so that a member needs no permission on
  // the broker's default exchange, which reaches every queue).
  std::string shared_root() const { return name + ".shared-root"; }
  // Exists while a process that runs as member K is subscribed to its
  // share: the queue is its connection's exclusive one.
  std::string member(unsigned k) const { return name + ".member." + std::to_string(k); }
};

// Options of the commands that may use a topology without declaring it.
extern const std::vector<OptionSpec> TOPOLOGY_USER_OPTIONS;

// Reads --name, --queues, --queue-type and (when given) --no-declare;
// throws UsageError.
Topology topology_options(const Args& args);

// Declares the topology, or checks that an existing one has the same
// number of queues and the same queue type. Idempotent. The shared root's
// queue and exchange too when `shared_root`.
void declare_topology(Connection& conn, const Topology& t, bool shared_root = false);

// Checks, without declaring anything (passive declares, which need no
// permission), that the topology exists with t.queues queues; throws
// BrokerError naming what is missing.
void check_topology(Connection& conn, const Topology& t);

// declare_topology or check_topology, as t.declare says.
void prepare_topology(Connection& conn, const Topology& t);

// What check_topology finds of each queue: its messages waiting and its
// consumers (the active one only, for a quorum queue).
struct QueueCounts {
  std::string name;
  std::uint32_t messages = 0, consumers = 0;
};
std::vector<QueueCounts> topology_counts(Connection& conn, const Topology& t);

}  // namespace tessel

namespace tessel {

// The token of the registry root that the members of `t` share, kept on
// the broker as the one message of the durable queue NAME.shared-root.
// When there is none yet, `propose()` gives it and it is stored. Members
// take turns through the exclusive queue NAME.shared-root.lock, which the
// broker drops with the connection of a member that dies holding it.
// Without t.declare the queue and its exchange must exist already.
// Throws BrokerError.
std::string shared_root_token(Connection& conn, const Topology& t,
                              const std::function<std::string()>& propose);

}  // namespace tessel
