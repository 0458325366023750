// What the broker says about existing queues, asked without changing them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/broker/connection.h"

namespace tessel {

// The messages ready for delivery in each queue (not those delivered and
// awaiting acknowledgement), by passive declarations on a channel of their
// own. Throws BrokerError, also when a queue does not exist.
std::vector<std::uint32_t> ready_messages(Connection& conn, const std::vector<std::string>& queues);

}  // namespace tessel
