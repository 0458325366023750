// Publishing with publisher confirms.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/broker/connection.h"

namespace tessel {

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

}  // namespace tessel
