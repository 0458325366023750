/*
 * Publishes messages on channel 1 and follows each until the broker confirms or refuses it.
 * publish numbers a message, keeps it in pending_ and sends it; read_frame takes the broker's
 * answers, and settle maps their delivery tags through tags_ back to numbers, moving refusals to
 * refused_, which wait hands out. A ConnectionLost on the way leads to fail_over, which opens
 * another node and sends what is still pending, one message at a time. Message numbers last for
 * the publisher's life, while delivery tags start over with each channel.
 */
#include "tools/broker/publisher.h"

#include <amqp.h>
#include <sys/time.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "tools/cli/report.h"

namespace tessel {
namespace {

timeval seconds(int s) { return timeval{s, 0}; }

constexpr std::string_view NACKED = "the broker refused it (nack)";

}  // namespace

ConfirmedPublisher::ConfirmedPublisher(const BrokerOptions& opt) : opt_(opt) { open(0); }

void ConfirmedPublisher::open(std::size_t first) {
  node_ = connect_any(conn_, opt_, 0, first);
  open_channel();
}

// The broker counts delivery tags from 1 on each channel in confirm mode, so the old map and
// counter must not survive into a new one. pending_ stays: its messages are still owed a confirm.
void ConfirmedPublisher::open_channel() {
  conn_->open_channel(1);
  amqp_confirm_select(conn_->get(), 1);
  conn_->check(amqp_get_rpc_reply(conn_->get()), "cannot turn on publisher confirms");
  tags_.clear();
  next_tag_ = 1;
}

std::uint64_t ConfirmedPublisher::publish(const std::string& exchange, const std::string& key,
                                          std::string_view body, const std::vector<Header>& headers,
                                          const char* content_type) {
  const std::uint64_t n = next_++;
  // Stored before it is sent, so that fail_over finds this message too when the connection breaks
  // during the send.
  const Message& m =
      pending_.emplace(n, Message{exchange, key, std::string(body), headers, content_type})
          .first->second;
  try {
    if (std::chrono::steady_clock::now() < careful_until_) {
      send_carefully(n);
    } else {
      send(n, m);
    }
  } catch (const ConnectionLost& lost) {
    fail_over(lost);
  }
  return n;
}

// Neither pending_ nor refused_ changes here; the caller must already have put the message in
// pending_. The properties only point into `id`, `entries` and `m`, which therefore have to live
// until amqp_basic_publish returns.
void ConfirmedPublisher::send(std::uint64_t n, const Message& m) {
  const std::string id = std::to_string(n);
  std::vector<amqp_table_entry_t> entries(m.headers.size());
  for (std::size_t i = 0; i < m.headers.size(); ++i) {
    entries[i].key = bytes(m.headers[i].name);
    entries[i].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[i].value.value.bytes = bytes(m.headers[i].value);
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG |
                 AMQP_BASIC_MESSAGE_ID_FLAG | AMQP_BASIC_HEADERS_FLAG;
  props.content_type = amqp_cstring_bytes(m.content_type);
  props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
  // The message's number comes back with a return, to say which one.
  props.message_id = bytes(id);
  props.headers = amqp_table_t{static_cast<int>(entries.size()), entries.data()};
  // The 1 after the key is the mandatory flag: a message that no queue takes comes back as a
  // return instead of vanishing with a plain ack.
  conn_->check_status(amqp_basic_publish(conn_->get(), 1, bytes(m.exchange), bytes(m.key), 1, 0,
                                         &props, bytes(m.body)),
                      "cannot publish to " + m.exchange);
  // Counted only after a successful send, to stay in step with the broker's own count.
  tags_.emplace(next_tag_++, n);
}

void ConfirmedPublisher::fail_over(const ConnectionLost& lost) {
  if (opt_.nodes.size() < 2) throw lost;
  const std::string was = opt_.nodes[node_].first + ":" + std::to_string(opt_.nodes[node_].second);
  const std::size_t again = pending_.size();
  // What the lost connection had not confirmed may or may not have
  // arrived: it goes again. What it returned goes again too, since a
  // return without its confirm says nothing final.
  returned_.clear();
  // With the default timeout of 10 s, the careful period lasts 30 s from here.
  careful_until_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(opt_.timeout_seconds, 30));
  // A node that answers and fails again at once is left for the next.
  for (std::size_t attempt = 1;; ++attempt) {
    try {
      // Starts after the node last connected, and connect_any goes round past the end of the list.
      // A node that fails during the resend has become node_, so the next attempt begins behind
      // it.
      open(node_ + 1);
      // The numbers are copied first because send_carefully erases entries of pending_, which
      // would break a loop over the map itself. They ascend, which keeps the publishing order.
      // What a failed attempt got confirmed is gone from pending_ and is not sent again by the
      // next.
      std::vector<std::uint64_t> numbers;
      for (const auto& entry : pending_) numbers.push_back(entry.first);
      for (const std::uint64_t n : numbers) send_carefully(n);
      break;
    } catch (const ConnectionLost&) {
      if (attempt == opt_.nodes.size()) throw lost;
    }
  }
  ++failovers_;
  tell("tessel " + session().command + ": lost the broker at " + was + " (" + lost.what() +
       "); went on at " + conn_->options().where() + ", publishing again the " +
       std::to_string(again) + " messages it had not confirmed\n");
}

void ConfirmedPublisher::send_carefully(std::uint64_t n) {
  for (;;) {
    const Message m = pending_.at(n);  // confirming it erases it
    send(n, m);
    while (!tags_.empty()) read_frame();
    // Settled by now: no entry in refused_ means it was accepted. A returned message, or one
    // nacked after the careful period, keeps its entry for wait to report.
    const auto r = refused_.find(n);
    if (r == refused_.end() || r->second != NACKED ||
        std::chrono::steady_clock::now() >= careful_until_) {
      return;
    }
    // The nack is withdrawn and the message made pending again, so a connection lost during the
    // pause or the next send still leaves it to fail_over.
    refused_.erase(r);
    pending_.emplace(n, m);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A channel opened before this node saw the other go may keep naming
    // the queue's lost leader, and nack all it gets: a new one asks again.
    conn_->close_channel(1);
    open_channel();
  }
}

void ConfirmedPublisher::settle(std::uint64_t tag, bool multiple, bool ok) {
  // The messages a confirm of `tag` (and, when `multiple`, of every earlier
  // tag) settles.
  const auto end = multiple ? tags_.upper_bound(tag) : tags_.find(tag);
  const auto begin = multiple ? tags_.begin() : end;
  const auto stop = multiple ? end : (end == tags_.end() ? end : std::next(end));
  for (auto it = begin; it != stop; ++it) {
    const std::uint64_t n = it->second;
    const auto r = returned_.find(n);
    if (!ok) {
      // A nack outweighs an earlier return, so the reason is NACKED and send_carefully may try
      // again.
      refused_[n] = NACKED;
    } else if (r != returned_.end()) {
      // An unroutable message is returned first and then acked; the ack is what turns the noted
      // return into a refusal.
      refused_[n] = r->second;
    }
    if (r != returned_.end()) returned_.erase(r);
    pending_.erase(n);
  }
  tags_.erase(begin, stop);
}

void ConfirmedPublisher::read_frame() {
  const timeval limit = seconds(std::max(opt_.timeout_seconds, 60));
  const amqp_connection_state_t c = conn_->get();
  amqp_frame_t frame;
  const int status = amqp_simple_wait_frame_noblock(c, &frame, &limit);
  // A silent broker gives a plain BrokerError, not ConnectionLost, so it does not set off a
  // failover.
  if (status == AMQP_STATUS_TIMEOUT) {
    throw BrokerError("no confirm from the broker within " + std::to_string(limit.tv_sec) + " s");
  }
  conn_->check_status(status, "lost the connection to the broker");
  if (frame.frame_type != AMQP_FRAME_METHOD) return;
  switch (frame.payload.method.id) {
    case AMQP_BASIC_ACK_METHOD: {
      const auto* a = static_cast<amqp_basic_ack_t*>(frame.payload.method.decoded);
      settle(a->delivery_tag, a->multiple != 0, true);
      break;
    }
    case AMQP_BASIC_NACK_METHOD: {
      const auto* a = static_cast<amqp_basic_nack_t*>(frame.payload.method.decoded);
      settle(a->delivery_tag, a->multiple != 0, false);
      break;
    }
    case AMQP_BASIC_RETURN_METHOD: {
      const std::string why =
          "returned by the broker: " +
          text(static_cast<amqp_basic_return_t*>(frame.payload.method.decoded)->reply_text) +
          " (no queue is bound to take it)";
      amqp_message_t m;
      // The returned message's header and body follow the method as frames of their own and must
      // be read off before the next answer.
      conn_->check(amqp_read_message(c, frame.channel, &m, 0), "cannot read a returned message");
      if ((m.properties._flags & AMQP_BASIC_MESSAGE_ID_FLAG) != 0) {
        // The id is the decimal number that send put there.
        returned_[std::strtoull(text(m.properties.message_id).c_str(), nullptr, 10)] = why;
      }
      amqp_destroy_message(&m);
      break;
    }
    case AMQP_CHANNEL_CLOSE_METHOD:
      throw BrokerError(
          "the broker closed the channel: " +
          text(static_cast<amqp_channel_close_t*>(frame.payload.method.decoded)->reply_text));
    case AMQP_CONNECTION_CLOSE_METHOD:
      throw ConnectionLost(
          "the broker closed the connection: " +
          text(static_cast<amqp_connection_close_t*>(frame.payload.method.decoded)->reply_text));
    default:
      break;
  }
  // Last, because the decoded methods above lie in the buffers this may release.
  amqp_maybe_release_buffers(c);
}

std::map<std::uint64_t, std::string> ConfirmedPublisher::wait(std::size_t outstanding) {
  // fail_over settles messages as well, so the count is checked afresh after it. With
  // `outstanding` at 100 and 100 pending, nothing is read.
  while (pending_.size() > outstanding) {
    try {
      read_frame();
    } catch (const ConnectionLost& lost) {
      fail_over(lost);
    }
  }
  // Emptied as it is handed over, so a refusal is reported once.
  return std::exchange(refused_, {});
}

}  // namespace tessel
