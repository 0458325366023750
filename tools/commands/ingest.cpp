#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "tools/broker/connection.h"
#include "tools/broker/publisher.h"
#include "tools/broker/topology.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/library/calls.h"
#include "tools/library/registry_root.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel ingest [OPTIONS]

Receives the packets "tessel publish" put on the broker's N queues and
writes each reading as a JSON line (the library's reply, with its
"__packet_meta__") to standard output, the -o file, or --out-exchange. Runs
until SIGTERM or SIGINT. See docs/ingest.md.

Each queue has a single active consumer: of the ingest processes
subscribed to it, the broker delivers to one and moves the queue to the
next when that one stops or dies. Member K of M (--member K/M) subscribes
first to its share, the queues i with i mod M = K - 1, and to the others as
a standby; every --hand-back seconds it hands back the queues outside its
share that another process also subscribes to, by subscribing again at the
end of the line (the broker makes the next in line active).

A queue's packets go through a receiving context of their own. Each time
this process takes a queue, the queue starts on a new context, since
another process may have received its packets meanwhile: its sources'
templates come from the registry files (--registry with --shared), or else
from their next full packets; until then their packets fail to apply.

A packet is acknowledged only after its reading was written (flushed, or
confirmed by the broker): a process that dies leaves it to the next holder,
which applies it again. A packet that fails to apply is counted, reported
on standard error and published to the queue NAME.failed, then
acknowledged: as the JSON object {"error","queue","source","packet_b64"},
the error text also in the header "x-tessel-error".

Options:
  --member K/M     this process is member K of M (default 1/1)
  --registry DIR   keep each queue's templates in files below DIR/QUEUE
  --shared         DIR is the same directory for every member (a shared or
                   network file system): a member that takes a queue
                   carries on from its files. Without it, a member that
                   takes a queue deletes that queue's files first, since
                   they may be older than the packets it will get.
  --hand-back S    seconds between hand-backs of queues outside this
                   member's share (default 30; 0 never)
  --prefetch P     packets the broker sends ahead per queue, 1 to 65535
                   (default 50)
  --out-exchange X publish each reading (JSON) to exchange X (declared as a
                   durable fanout exchange when missing), with the source id
                   as routing key; the -o file is then written only when -o
                   is given. A reading the broker refuses or cannot route
                   (no queue bound) stops the command.
  --json           the status line each second as a JSON object:
                   {"readings_per_s","readings","failed","redelivered",
                   "held":[queue numbers],"queues","final"}
  -o, --output FILE, -q, -v, -h, --help: as for every command; -q drops the
                   status lines
)";

constexpr std::string_view EXIT_HELP = R"(
Exit status (after SIGTERM or SIGINT): 0 every packet applied, 1 some
packets failed to apply or output could not be written, 2 usage error, 3
the broker cannot be reached, refused the login or the topology, or
closed the connection.
)";

volatile std::sig_atomic_t stop_requested = 0;

extern "C" void on_stop(int) { stop_requested = 1; }

using Clock = std::chrono::steady_clock;

struct Queue {
  unsigned index = 0;
  std::string name;
  bool mine = false;
  amqp_channel_t channel = 0;
  std::string tag;  // of the current subscription
  unsigned subscriptions = 0;
  bool held = false;  // a delivery came on the current subscription
  std::uint64_t ctx = 0;
  std::optional<std::string> root;
  std::uint64_t packets = 0;
};

class Ingest {
 public:
  explicit Ingest(const Args& args)
      : topology_(topology_options(args)), broker_(broker_options(args)) {
    std::uint64_t k = 1, m = 1;
    if (auto v = args.get("--member")) {
      const auto slash = v->find('/');
      if (slash == std::string::npos) throw UsageError("--member needs K/M, not '" + *v + "'");
      k = parse_u64("--member", v->substr(0, slash));
      m = parse_u64("--member", v->substr(slash + 1));
      if (k < 1 || k > m || m > topology_.queues) {
        throw UsageError("--member K/M needs 1 <= K <= M <= the number of queues");
      }
    }
    member_ = std::to_string(k) + "/" + std::to_string(m);
    if (auto v = args.get("--hand-back"))
      hand_back_ = std::chrono::seconds(parse_u32("--hand-back", *v));
    if (auto v = args.get("--prefetch")) {
      // AMQP reads a prefetch of 0 as no limit, which would let one member
      // take in a whole queue: it is refused rather than passed on.
      const std::uint64_t p = parse_u64("--prefetch", *v);
      if (p < 1 || p > 65535) {
        throw UsageError("--prefetch must be from 1 to 65535, not " + std::to_string(p));
      }
      prefetch_ = static_cast<std::uint16_t>(p);
    }
    json_ = args.has("--json");
    shared_ = args.has("--shared");
    std::optional<std::string> root;
    if (auto v = args.get("--registry")) root = registry_path(*v);
    if (shared_ && !root) throw UsageError("--shared needs --registry");
    if (auto v = args.get("--out-exchange")) {
      if (v->empty()) throw UsageError("--out-exchange needs a name");
      out_exchange_ = *v;
    }
    write_output_ = !out_exchange_ || args.has("--output");

    conn_.emplace(broker_, 30);
    declare_topology(*conn_, topology_);
    // Dead letters and readings go out on a connection of their own, so
    // that waiting for their confirms never meets a delivery.
    publisher_.emplace(broker_);
    if (out_exchange_ && !conn_->exists(true, *out_exchange_))
      conn_->declare_fanout(*out_exchange_);
    queues_.resize(topology_.queues);
    for (unsigned i = 0; i < topology_.queues; ++i) {
      Queue& q = queues_[i];
      q.index = i;
      q.name = topology_.queue(i);
      q.mine = i % m == k - 1;
      q.channel = static_cast<amqp_channel_t>(i + 1);
      if (root) q.root = *root + "/" + q.name;
    }
    // The share first, so that of members started together each leads
    // the line of its own queues.
    for (bool mine : {true, false}) {
      for (Queue& q : queues_) {
        if (q.mine == mine) subscribe(q);
      }
    }
  }

  int run() {
    const amqp_connection_state_t c = conn_->get();
    Clock::time_point next_status = Clock::now() + std::chrono::seconds(1);
    Clock::time_point next_hand_back = Clock::now() + hand_back_;
    while (stop_requested == 0) {
      amqp_maybe_release_buffers(c);
      const timeval wait{0, 200000};
      amqp_envelope_t env;
      const amqp_rpc_reply_t r = amqp_consume_message(c, &env, &wait, 0);
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        // Freed also when handling it throws.
        const std::unique_ptr<amqp_envelope_t, decltype(&amqp_destroy_envelope)> owner(
            &env, amqp_destroy_envelope);
        handle(env);
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        other_frame();
      } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                   r.library_error == AMQP_STATUS_TIMEOUT)) {
        conn_->check(r, "lost the connection to the broker");
      }
      const auto now = Clock::now();
      if (now >= next_status) {
        status(false);
        next_status = now + std::chrono::seconds(1);
      }
      if (hand_back_.count() > 0 && now >= next_hand_back) {
        hand_back_foreign();
        next_hand_back = now + hand_back_;
      }
    }
    // Closing the channels stops the deliveries; the broker requeues what
    // it sent and this process did not get to, in order, before it makes
    // the next consumer active.
    for (Queue& q : queues_) conn_->close_channel(q.channel);
    status(true);
    return failed_ > 0 ? EXIT_LINES_FAILED : EXIT_OK;
  }

 private:
  void subscribe(Queue& q) {
    conn_->open_channel(q.channel);
    amqp_basic_qos(conn_->get(), q.channel, 0, prefetch_, 0);
    conn_->check(amqp_get_rpc_reply(conn_->get()), "cannot set the prefetch of " + q.name);
    q.tag = "tessel-ingest " + member_ + " pid " + std::to_string(::getpid()) + " #" +
            std::to_string(++q.subscriptions);
    q.held = false;
    amqp_basic_consume(conn_->get(), q.channel, amqp_cstring_bytes(q.name.c_str()),
                       amqp_cstring_bytes(q.tag.c_str()), 0, 0, 0, amqp_empty_table);
    conn_->check(amqp_get_rpc_reply(conn_->get()), "cannot subscribe to " + q.name);
  }

  // The first delivery of a subscription: this process now holds the queue.
  void take(Queue& q) {
    q.held = true;
    q.ctx = next_ctx_++;
    if (q.root && !shared_) {
      std::error_code ec;
      std::filesystem::remove_all(*q.root, ec);
      if (!ec) std::filesystem::create_directories(*q.root, ec);
      if (ec)
        throw WriteError("cannot start afresh the registry of " + q.name + " at " + *q.root + ": " +
                         ec.message());
    }
    if (session().verbose) tell("tessel ingest: holding " + q.name + '\n');
  }

  void hand_back_foreign() {
    for (Queue& q : queues_) {
      // Also a queue this process may hold without traffic yet, or wait for:
      // subscribing again puts it at the end of the line either way.
      if (q.mine || conn_->consumer_count(q.name) < 2) continue;
      const bool held = q.held;
      conn_->close_channel(q.channel);
      subscribe(q);
      if (held && session().verbose) tell("tessel ingest: handed back " + q.name + '\n');
    }
  }

  void handle(amqp_envelope_t& env) {
    if (env.channel == 0 || env.channel > queues_.size()) return;
    Queue& q = queues_[env.channel - 1];
    // A delivery of a subscription this process has closed: the broker
    // has requeued it.
    if (text(env.consumer_tag) != q.tag) return;
    if (!q.held) take(q);
    ++q.packets;
    if (env.redelivered != 0) ++redelivered_;
    const std::string packet = text(env.message.body);
    // On a shared root the next holder reads what this one saved: the save
    // is durable before the packet is acknowledged, and a failed one fails it.
    const ReceiveResult r = receive_packet(q.ctx, q.root, shared_, base64_encode(packet));
    const std::string source = text(env.routing_key);
    if (r.ok()) {
      if (write_output_) {
        out() << r.json << '\n';
        out().flush();
      }
      if (out_exchange_) {
        publisher_->publish(*out_exchange_, source, r.json, {}, "application/json");
        confirm("reading");
      }
      ++readings_;
    } else {
      ++failed_;
      const std::string_view hint = receive_error_hint(r.error);
      const std::string why = hint.empty() ? r.error : r.error + " (" + std::string(hint) + ")";
      reporter().line_error(Line{q.name, q.packets, {}}, "source " + source + ": " + why);
      // The body says it all for a reader without header support; the
      // headers let a broker route on it.
      std::string dead = "{\"error\":";
      append_json_string(dead, r.error);
      dead += ",\"queue\":";
      append_json_string(dead, q.name);
      dead += ",\"source\":";
      append_json_string(dead, source);
      dead += ",\"packet_b64\":\"" + base64_encode(packet) + "\"}";
      publisher_->publish(
          topology_.failed(), source, dead,
          {{"x-tessel-error", r.error}, {"x-tessel-queue", q.name}, {"x-tessel-source", source}},
          "application/json");
      confirm("failed packet");
    }
    conn_->check_status(amqp_basic_ack(conn_->get(), q.channel, env.delivery_tag, 0),
                        "cannot acknowledge a packet");
  }

  // Waits for the broker's confirm of what was just published; a refusal
  // stops the command before the packet is acknowledged.
  void confirm(std::string_view what) {
    for (const auto& [n, why] : publisher_->wait(0)) {
      throw BrokerError("cannot publish a " + std::string(what) + ": " + why);
    }
  }

  void other_frame() {
    amqp_frame_t f;
    conn_->check_status(amqp_simple_wait_frame(conn_->get(), &f),
                        "lost the connection to the broker");
    if (f.frame_type != AMQP_FRAME_METHOD) return;
    const std::string queue =
        f.channel >= 1 && f.channel <= queues_.size() ? queues_[f.channel - 1].name : "?";
    switch (f.payload.method.id) {
      case AMQP_CHANNEL_CLOSE_METHOD:
        throw BrokerError(
            "the broker closed the channel of " + queue + ": " +
            text(static_cast<amqp_channel_close_t*>(f.payload.method.decoded)->reply_text));
      case AMQP_CONNECTION_CLOSE_METHOD:
        throw BrokerError(
            "the broker closed the connection: " +
            text(static_cast<amqp_connection_close_t*>(f.payload.method.decoded)->reply_text));
      case AMQP_BASIC_CANCEL_METHOD:
        throw BrokerError("the broker ended the subscription to " + queue +
                          " (was the queue deleted?)");
      default:
        break;
    }
  }

  void status(bool final) {
    const auto now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - last_status_).count();
    const double rate = seconds > 0 ? static_cast<double>(readings_ - last_readings_) / seconds : 0;
    last_status_ = now;
    last_readings_ = readings_;
    if (session().quiet) return;
    std::string held;
    unsigned count = 0;
    for (const Queue& q : queues_) {
      if (!q.held) continue;
      held += (count++ == 0 ? "" : json_ ? "," : " ") + std::to_string(q.index);
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", rate);
    std::string line;
    if (json_) {
      line = std::string("{\"readings_per_s\":") + buf +
             ",\"readings\":" + std::to_string(readings_) +
             ",\"failed\":" + std::to_string(failed_) +
             ",\"redelivered\":" + std::to_string(redelivered_) + ",\"held\":[" + held +
             "],\"queues\":" + std::to_string(queues_.size()) +
             ",\"final\":" + (final ? "true" : "false") + "}\n";
    } else {
      line = "tessel ingest: " + std::string(buf) + " readings/s, " + std::to_string(readings_) +
             " readings, " + std::to_string(failed_) + " failed, " + std::to_string(redelivered_) +
             " redelivered, holding " + std::to_string(count) + " of " +
             std::to_string(queues_.size()) + " queues" + (count > 0 ? ": " + held : "") +
             (final ? " (done)" : "") + '\n';
    }
    tell(line);
  }

  Topology topology_;
  BrokerOptions broker_;
  std::optional<Connection> conn_;  // after the options are read
  std::optional<ConfirmedPublisher> publisher_;
  std::vector<Queue> queues_;
  std::string member_;
  std::chrono::seconds hand_back_{30};
  std::uint16_t prefetch_ = 50;
  bool json_ = false, shared_ = false, write_output_ = true;
  std::optional<std::string> out_exchange_;
  // Contexts 0 and 1 are one; each taking of a queue gets a new one.
  std::uint64_t next_ctx_ = 2;
  std::uint64_t readings_ = 0, failed_ = 0, redelivered_ = 0, last_readings_ = 0;
  Clock::time_point last_status_ = Clock::now();
};

int ingest_body(const Args& args) {
  if (!args.files.empty())
    throw UsageError("ingest reads no files; it consumes the broker's queues");
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  Ingest ingest(args);
  return ingest.run();
}

int ingest_main(const Args& args) { return guard_broker(args, ingest_body); }

}  // namespace

int cmd_ingest(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = {
      {"--member", true},   {"--registry", true},     {"--shared", false}, {"--hand-back", true},
      {"--prefetch", true}, {"--out-exchange", true}, {"--json", false}};
  specs.insert(specs.end(), BROKER_OPTIONS.begin(), BROKER_OPTIONS.end());
  const std::string help =
      std::string(HELP) + "\n" + std::string(BROKER_HELP) + std::string(EXIT_HELP);
  return run_command("ingest", help, specs, args, ingest_main);
}

}  // namespace tessel
