// The partitioned topology on the broker: its names, and declaring it.
#pragma once

#include <functional>
#include <string>

#include "tools/broker/connection.h"
#include "tools/cli/args.h"

namespace tessel {

// The names of one partitioned topology: an exchange that hashes packets
// by source id onto `queues` queues, each with a single active consumer,
// and a queue for packets that failed to apply.
struct Topology {
  std::string name = "tessel";
  unsigned queues = 8;
  std::string exchange() const { return name + ".packets"; }
  std::string queue(unsigned i) const { return name + ".packets." + std::to_string(i); }
  std::string failed() const { return name + ".failed"; }
  std::string shared_root() const { return name + ".shared-root"; }
  // Exists while a process that runs as member K is subscribed to its
  // share: the queue is its connection's exclusive one.
  std::string member(unsigned k) const { return name + ".member." + std::to_string(k); }
};
// Reads --name and --queues; throws UsageError.
Topology topology_options(const Args& args);

// Declares the topology, or checks that an existing one has the same
// number of queues. Idempotent.
void declare_topology(Connection& conn, const Topology& t);

}  // namespace tessel

namespace tessel {

// The token of the registry root that the members of `t` share, kept on
// the broker as the one message of the durable queue NAME.shared-root.
// When there is none yet, `propose()` gives it and it is stored. Members
// take turns through the exclusive queue NAME.shared-root.lock, which the
// broker drops with the connection of a member that dies holding it.
// Throws BrokerError.
std::string shared_root_token(Connection& conn, const Topology& t,
                              const std::function<std::string()>& propose);

}  // namespace tessel
