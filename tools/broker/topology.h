// The partitioned topology on the broker: its names, and declaring it.
#pragma once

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
};
// Reads --name and --queues; throws UsageError.
Topology topology_options(const Args& args);

// Declares the topology, or checks that an existing one has the same
// number of queues. Idempotent.
void declare_topology(Connection& conn, const Topology& t);

}  // namespace tessel
