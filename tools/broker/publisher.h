// Publishing with publisher confirms.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/broker/connection.h"

namespace tessel {

// Publishes on its own connection with publisher confirms: every message
// is either confirmed by the broker or reported as refused (nacked, or
// returned because no queue was bound to take it).
//
// When the connection is lost and --broker named several nodes, it
// connects to the next node that answers and publishes again, in their
// order, every message not yet confirmed: a message may then arrive twice
// (receivers refuse the older copy as stale by its place headers), none is
// lost. For a while after that (quorum queues elect new leaders, and nack
// what comes meanwhile) messages go one at a time, and a nacked one is
// sent again after a pause: with one message outstanding the order holds.
class ConfirmedPublisher {
 public:
  explicit ConfirmedPublisher(const BrokerOptions& opt);
  Connection& connection() { return *conn_; }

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
  std::size_t outstanding() const { return pending_.size(); }
  // The number of the oldest message that awaits its confirm, or of the
  // next one when none does.
  std::uint64_t first_unconfirmed() const {
    return pending_.empty() ? next_ : pending_.begin()->first;
  }
  // Connections lost and replaced by another node's.
  unsigned failovers() const { return failovers_; }

 private:
  struct Message {
    std::string exchange, key, body;
    std::vector<Header> headers;
    const char* content_type;
  };
  void open(std::size_t first);
  void open_channel();
  void send(std::uint64_t n, const Message& m);
  // Sends message `n` and waits for its confirm, sending it again after a
  // nack while careful_until_ lasts.
  void send_carefully(std::uint64_t n);
  // Reads one frame from the broker and settles the confirms it carries;
  // throws ConnectionLost when the connection is gone.
  void read_frame();
  void settle(std::uint64_t tag, bool multiple, bool ok);
  // After `lost`: the next node, and every pending message again; throws
  // `lost` again when there is no other node or none answers.
  void fail_over(const ConnectionLost& lost);

  BrokerOptions opt_;
  std::optional<Connection> conn_;
  std::size_t node_ = 0;
  unsigned failovers_ = 0;
  std::chrono::steady_clock::time_point careful_until_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Message> pending_;     // number -> message, until confirmed
  std::map<std::uint64_t, std::uint64_t> tags_;  // delivery tag on conn_ -> number
  std::uint64_t next_tag_ = 1;
  std::map<std::uint64_t, std::string> returned_;  // number -> reason, until confirmed
  std::map<std::uint64_t, std::string> refused_;
};

}  // namespace tessel
