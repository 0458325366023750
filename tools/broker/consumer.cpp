/*
 * Receives messages through rabbitmq-c, with a channel per subscription. subscribe opens the
 * channel and starts its consumer; next waits for one delivery from whichever channel has it, and
 * ack hands that Delivery's tag back to the broker. A frame that is no delivery goes to
 * other_frame, which turns a closed channel, a closed connection or an ended subscription into a
 * BrokerError.
 */
#include "tools/broker/consumer.h"

#include <sys/time.h>

#include <memory>
#include <utility>

namespace tessel {

void Consumer::subscribe(amqp_channel_t channel, const std::string& queue,
                         const std::string& consumer_tag, std::uint16_t prefetch) {
  const amqp_connection_state_t c = conn_.get();
  conn_.open_channel(channel);
  // The prefetch is set first because the broker applies it to consumers started on the channel
  // afterwards.
  amqp_basic_qos(c, channel, 0, prefetch, 0);
  conn_.check(amqp_get_rpc_reply(c), "cannot set the prefetch of " + queue);
  amqp_basic_consume(c, channel, bytes(queue), bytes(consumer_tag), 0, 0, 0, amqp_empty_table);
  conn_.check(amqp_get_rpc_reply(c), "cannot subscribe to " + queue);
}

std::optional<Delivery> Consumer::next(std::chrono::microseconds wait) {
  const amqp_connection_state_t c = conn_.get();
  amqp_maybe_release_buffers(c);
  const auto us = wait.count();
  // Whole seconds and the remainder apart: 1500000 microseconds become 1 s and 500000 us.
  const timeval limit{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  amqp_envelope_t env;
  const amqp_rpc_reply_t r = amqp_consume_message(c, &env, &limit, 0);
  if (r.reply_type == AMQP_RESPONSE_NORMAL) {
    // The Delivery gets its own strings before the envelope is destroyed on return.
    const std::unique_ptr<amqp_envelope_t, decltype(&amqp_destroy_envelope)> owner(
        &env, amqp_destroy_envelope);
    return Delivery{env.channel,           env.delivery_tag,
                    env.redelivered != 0,  text(env.consumer_tag),
                    text(env.routing_key), text(env.message.body)};
  }
  // The next frame is no delivery and stays queued in rabbitmq-c until other_frame reads it; the
  // caller then gets none, perhaps before `wait` is over.
  if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
      r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
    other_frame();
  } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
               r.library_error == AMQP_STATUS_TIMEOUT)) {
    conn_.check(r, "lost the connection to the broker");
  }
  return std::nullopt;
}

void Consumer::ack(const Delivery& d) {
  // Tags count per channel, so the tag goes back on the channel it came from; the final 0
  // acknowledges this delivery alone.
  conn_.check_status(amqp_basic_ack(conn_.get(), d.channel, d.tag, 0),
                     "cannot acknowledge a packet");
}

void Consumer::other_frame() {
  amqp_frame_t f;
  conn_.check_status(amqp_simple_wait_frame(conn_.get(), &f), "lost the connection to the broker");
  if (f.frame_type != AMQP_FRAME_METHOD) return;
  switch (f.payload.method.id) {
    case AMQP_CHANNEL_CLOSE_METHOD:
      throw BrokerError(
          "the broker closed the channel of " + queue_of_(f.channel) + ": " +
          text(static_cast<amqp_channel_close_t*>(f.payload.method.decoded)->reply_text));
    case AMQP_CONNECTION_CLOSE_METHOD:
      throw BrokerError(
          "the broker closed the connection: " +
          text(static_cast<amqp_connection_close_t*>(f.payload.method.decoded)->reply_text));
    case AMQP_BASIC_CANCEL_METHOD:
      throw BrokerError("the broker ended the subscription to " + queue_of_(f.channel) +
                        " (was the queue deleted?)");
    default:
      break;
  }
}

}  // namespace tessel
