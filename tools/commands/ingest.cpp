#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "tools/broker/connection.h"
#include "tools/broker/packet_batch.h"
#include "tools/broker/publisher.h"
#include "tools/broker/queue_info.h"
#include "tools/broker/topology.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/ingest/db_queue.h"
#include "tools/ingest/monitor.h"
#include "tools/ingest/sequence.h"
#include "tools/ingest/state_store.h"
#include "tools/library/calls.h"
#include "tools/library/registry_root.h"
#include "tools/sinks/sink.h"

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
a standby. Every --hand-back seconds it hands back each queue outside its
share whose own member is subscribed (a process of that member holds the
broker's exclusive queue NAME.member.K), by subscribing again at the end
of the line; without its member a queue stays where it is.

A queue's packets go through a receiving context of their own. Each time
this process takes a queue, the queue starts on a new context, since
another process may have received its packets meanwhile: its sources'
templates come from the registry files (--registry with --shared), or else
from their next full packets; until then their packets are refused.

Each packet's place in its source's sequence comes in the headers "tessel
publish" sets. A difference or heartbeat whose predecessor this holder did
not apply (a gap) is refused until the source's next full packet, and so is
a packet older than one applied: no reading is built on a stale template.
With --shared each save is made under the queue's take generation
(DIR/QUEUE/.tessel-generation, locked): a member that lost the queue to
another saves nothing and stops.

A packet is acknowledged only after its reading was written (flushed, or
confirmed by the broker): a process that dies leaves it to the next holder,
which applies it again. A packet that fails to apply is counted, reported
on standard error and published to the queue NAME.failed, then
acknowledged: as the JSON object {"error","queue","source","packet_b64"},
the error text also in the header "x-tessel-error", the packet's place in
"x-tessel-epoch" and "x-tessel-seq" when it had one, and the time in
"x-tessel-time". "tessel dead-letters" lists, counts and replays them.

A status line goes to standard error when something changed (at most one a
second): readings and failures per second, readings, failed (of which
gaps), redelivered, the queues held and their backlog (messages waiting on
the broker, asked every 5 seconds). Failures are reported by kind of
reason: the first 5 of each kind in full, then every 10 seconds a line
"N more KIND" (every one with -v).

With several --broker nodes (a cluster, with --queue-type quorum) it
connects to the first that answers. A member whose connection is lost
exits with status 3; restarted (by its supervisor) it connects to a node
that is still up, and the broker gives its queues to the next in line
meanwhile.

With --db, the readings go into a database instead (see docs/ingest.md),
with each source's templates and the place of its last applied packet, in
one transaction per commit; the packets are acknowledged after it. Taking
a queue moves its take generation on in the database, and a commit made
under an older one changes nothing: the member stops. A redelivered packet
adds no row. The members share the database and no file system.

Options:
  --db URL         write the readings, the templates and the places into
                   the database URL names: sqlite:PATH or
                   postgresql://[USER[:PASSWORD]@]HOST[:PORT]/DBNAME (libpq's
                   URI syntax); not with --registry, -o or --out-exchange
  --member K/M     this process is member K of M (default 1/1)
  --registry DIR   keep each queue's templates in files below DIR/QUEUE
  --shared         DIR is the same directory for every member (a shared or
                   network file system): a member that takes a queue
                   carries on from its files. The first member marks DIR
                   (DIR/.tessel-shared) and leaves the same token on the
                   broker (queue NAME.shared-root); a member whose DIR
                   lacks it (a shared mount that failed) refuses to start
                   (exit status 2). Without it, a member that
                   takes a queue deletes that queue's files first, since
                   they may be older than the packets it will get.
  --hand-back S    seconds between hand-backs of queues outside this
                   member's share (default 2; 0 never)
  --prefetch P     packets the broker sends ahead per queue, 1 to 65535
                   (default 50)
  --heartbeat S    the AMQP heartbeat in seconds (default 30): the broker
                   gives a silent member's queues to the next after two
                   missed heartbeats, and a member that read nothing from
                   the broker for longer than S (stopped, paused) exits
                   with status 3 without applying what it read ahead
  --max-message B  the largest message applied, in bytes (default 1048576);
                   a larger one, or one that is not a packet of the source
                   its routing key names, is rejected: the broker moves it
                   whole to NAME.failed (its x-death header says
                   "rejected") and this process counts and reports it
  --max-reading B  the longest reading one packet may make, in bytes
                   (default 1048576); a packet whose reading is longer is
                   applied (its source stays in step) but its reading is
                   not written: it is counted, reported and published to
                   NAME.failed with the error reading_too_large
  --out-exchange X publish each reading (JSON) to exchange X (declared as a
                   durable fanout exchange when missing), with the source id
                   as routing key; the -o file is then written only when -o
                   is given. A reading the broker refuses or cannot route
                   (no queue bound) stops the command.
  --json           the status lines as JSON objects:
                   {"readings_per_s","readings","failed","gaps","redelivered",
                   "held":[queue numbers],"queues","failed_per_s",
                   "backlog":{"queue number":messages},"final"}
  --metrics [ADDRESS:]PORT  serve Prometheus metrics at
                   http://ADDRESS:PORT/metrics (default address 127.0.0.1;
                   numeric, IPv6 in brackets): readings, failures by kind,
                   gaps, redeliveries, queues held, backlog per held queue.
                   Answered on a thread of its own, never holding up the
                   packets; a port in use is a usage error
  -o, --output FILE  append the readings to FILE (never emptied; an
                   unfinished last line that a killed process left is cut
                   off first); SIGHUP closes and reopens FILE, for log
                   rotation
  --no-declare     declare nothing: only check, with passive declares, that
                   the topology exists ("tessel topology declare" makes
                   it; --out-exchange too); the broker user then needs
                   read on the queues, write on NAME.failed and
                   configure only on NAME.member.K (with --shared also
                   on NAME.shared-root.lock; docs/security.md)
  -q, -v, -h, --help: as for every command; -q drops the status lines
)";

constexpr std::string_view EXIT_HELP = R"(
Exit status (after SIGTERM or SIGINT): 0 every packet applied, 1 some
packets failed to apply or output or state could not be written (also a
database that cannot be opened or a commit it refused), 2 usage
error (also a --shared root that is not the shared one), 3 the broker
cannot be reached, refused the login or the topology, or closed the
connection, or another member took one of this one's queues (also a
commit the database fenced), or nothing
was read from the broker for longer than the heartbeat.
)";

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t reopen_requested = 0;

extern "C" void on_stop(int) { stop_requested = 1; }
extern "C" void on_hangup(int) { reopen_requested = 1; }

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
  std::uint64_t generation = 0;  // of the current take, in the state store
  std::optional<std::string> root;
  std::uint64_t packets = 0;
  std::optional<std::uint64_t> backlog;  // when held, as last asked
  std::unique_ptr<DbQueue> db;  // with --db, for the current take
  std::uint64_t unacked = 0;    // with --db, the last delivery tag not acknowledged; 0 none
  std::uint32_t uncommitted = 0;  // with --db, messages since the last commit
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
    k_ = static_cast<unsigned>(k);
    m_ = static_cast<unsigned>(m);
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
    if (auto v = args.get("--heartbeat")) {
      const std::uint32_t h = parse_u32("--heartbeat", *v);
      if (h < 1 || h > 600) throw UsageError("--heartbeat must be from 1 to 600 seconds");
      heartbeat_ = std::chrono::seconds(h);
    }
    if (auto v = args.get("--max-message")) {
      max_message_ = parse_u64("--max-message", *v);
      if (max_message_ == 0) throw UsageError("--max-message needs at least 1 byte");
    }
    json_ = args.has("--json");
    shared_ = args.has("--shared");
    std::optional<std::string> root;
    if (auto v = args.get("--registry")) {
      root = registry_path(*v);
      claim_registry(*root, "receive", false, "");
    }
    max_reading_ = max_reading_option(args);
    if (shared_ && !root) throw UsageError("--shared needs --registry");
    if (auto v = args.get("--out-exchange")) {
      if (v->empty()) throw UsageError("--out-exchange needs a name");
      out_exchange_ = *v;
    }
    write_output_ = !out_exchange_ || args.has("--output");
    std::optional<ListenAddress> metrics;
    if (auto v = args.get("--metrics")) metrics = parse_listen_address("--metrics", *v);
    std::vector<std::string> names;
    for (unsigned i = 0; i < topology_.queues; ++i) names.push_back(topology_.queue(i));
    monitor_.emplace(json_, metrics, std::move(names));
    if (auto v = args.get("--db")) {
      if (root || out_exchange_ || args.has("--output")) {
        throw UsageError("--db keeps readings and templates in the database: not with --registry, "
                         "-o or --out-exchange");
      }
      sink_ = open_sink(*v);
      folder_.emplace();
      write_output_ = false;
    }

    store_ = shared_ ? file_store(*root) : memory_store();
    connect_any(conn_, broker_, static_cast<int>(heartbeat_.count()));
    prepare_topology(*conn_, topology_);
    if (shared_) check_shared(*root);
    // Dead letters and readings go out on a connection of their own, so
    // that waiting for their confirms never meets a delivery.
    publisher_.emplace(broker_);
    if (out_exchange_ && !conn_->exists(true, *out_exchange_)) {
      if (!topology_.declare) throw BrokerError("--out-exchange " + *out_exchange_ + " is missing");
      conn_->declare_fanout(*out_exchange_);
    }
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
    conn_->open_channel(PRESENCE_CHANNEL);
    claim_presence();
  }

  int run() {
    const amqp_connection_state_t c = conn_->get();
    Clock::time_point next_status = Clock::now() + std::chrono::seconds(1);
    Clock::time_point next_backlog = Clock::now();
    Clock::time_point next_hand_back = Clock::now() + hand_back_;
    while (stop_requested == 0) {
      if (reopen_requested != 0) {
        reopen_requested = 0;
        if (write_output_) out().reopen();
      }
      amqp_maybe_release_buffers(c);
      // Readings wait for their commit at most COMMIT_WAIT, for more
      // deliveries to share it.
      timeval wait{0, 200000};
      if (commit_due_) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            std::max(*commit_due_ - Clock::now(), Clock::duration::zero()));
        wait = timeval{0, static_cast<suseconds_t>(left.count())};
      }
      amqp_envelope_t env;
      const Clock::time_point heard_before = last_heard_;
      const amqp_rpc_reply_t r = amqp_consume_message(c, &env, &wait, 0);
      last_heard_ = Clock::now();
      if (r.reply_type == AMQP_RESPONSE_NORMAL) {
        // Freed also when handling it throws.
        const std::unique_ptr<amqp_envelope_t, decltype(&amqp_destroy_envelope)> owner(
            &env, amqp_destroy_envelope);
        check_not_stalled(last_heard_ - heard_before);
        handle(env);
      } else if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                 r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
        other_frame();
      } else if (!(r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
                   r.library_error == AMQP_STATUS_TIMEOUT)) {
        conn_->check(r, "lost the connection to the broker");
      }
      const auto now = Clock::now();
      if (now >= next_backlog) {
        poll_backlog();
        next_backlog = now + BACKLOG_EVERY;
      }
      if (commit_due_ && now >= *commit_due_) commit_all();
      if (now >= next_status) {
        status(false);
        next_status = now + std::chrono::seconds(1);
      }
      if (hand_back_.count() > 0 && now >= next_hand_back) {
        commit_all();
        hand_back_foreign();
        next_hand_back = now + hand_back_;
      }
    }
    commit_all();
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

  // A --shared root must be the one the other members use: a folder that
  // only looks shared (a mount that failed) would hand each member stale
  // templates. The first member marks the root and leaves the same token
  // on the broker; any other finds both or refuses.
  void check_shared(const std::string& root) {
    std::string marker = read_shared_marker(root);
    const std::string token = shared_root_token(*conn_, topology_, [&] {
      if (marker.empty()) {
        marker = write_shared_marker(root, epoch_text(new_epoch()) + epoch_text(new_epoch()));
      }
      return marker;
    });
    // Another member may have marked the root since it was first read: it
    // writes the marker before it leaves the token.
    if (marker.empty()) marker = read_shared_marker(root);
    if (marker == token) return;
    throw UsageError("--shared: " + root + " is not the registry root the members of topology '" +
                     topology_.name + "' share: " +
                     (marker.empty() ? "it has no " + root + "/.tessel-shared"
                                     : root + "/.tessel-shared holds " + marker) +
                     ", the broker's " + topology_.shared_root() + " holds " + token +
                     " (is the shared file system mounted?)");
  }

  // A process that did not read from the broker for longer than the
  // heartbeat (stopped, paused, starved) may have lost its queues: the
  // broker gives them to the next member after two missed heartbeats, and
  // what this process read ahead may be applied there already. It stops
  // rather than apply it.
  void check_not_stalled(Clock::duration silent) const {
    if (silent <= heartbeat_) return;
    throw BrokerError(
        "nothing read from the broker for " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) +
        " s, longer than the heartbeat of " + std::to_string(heartbeat_.count()) +
        " s: the broker may have given this member's queues to another; stopping without "
        "applying what it had sent");
  }

  // The first delivery of a subscription: this process now holds the queue.
  void take(Queue& q) {
    q.held = true;
    q.backlog.reset();
    q.ctx = next_ctx_++;
    if (sink_) {
      q.db.reset();
      const std::string root = folder_->path() + "/" + q.name + "." + std::to_string(q.ctx);
      q.db = std::make_unique<DbQueue>(*sink_, q.name, q.ctx, root, max_reading_);
    } else {
      q.generation = store_->take(q.name);
    }
    if (q.root && !shared_) {
      std::error_code ec;
      std::filesystem::remove_all(*q.root, ec);
      const std::string why = ec ? ec.message() : make_private_dirs(*q.root);
      if (!why.empty())
        throw WriteError("cannot start afresh the registry of " + q.name + " at " + *q.root + ": " +
                         why);
    }
    if (session().verbose) tell("tessel ingest: holding " + q.name + '\n');
  }

  // Says on the broker that member K is subscribed to its share, by
  // holding the exclusive queue NAME.member.K; when another process of the
  // same member holds it, this one tries again at each hand-back.
  void claim_presence() {
    if (present_) return;
    present_ = conn_->declare_exclusive(PRESENCE_CHANNEL, topology_.member(k_));
    if (!present_) conn_->open_channel(PRESENCE_CHANNEL);
  }

  // A queue outside this member's share goes back to its own member, and
  // only when that member is subscribed: subscribing again puts this
  // process at the end of the queue's line, behind it. (Without the owner
  // the queue stays where it is, rather than move among standbys, each
  // move a new take.) A queue this process waits for moves it to the end
  // of the line as well, so the owner comes first.
  void hand_back_foreign() {
    claim_presence();
    std::map<unsigned, bool> owner_present;
    for (Queue& q : queues_) {
      if (q.mine) continue;
      const unsigned owner = q.index % m_ + 1;
      const auto [it, fresh] = owner_present.try_emplace(owner, false);
      if (fresh) {
        it->second = conn_->queue_state(topology_.member(owner)) != Connection::QueueState::Missing;
      }
      if (!it->second) continue;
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
    const std::string source = text(env.routing_key);
    std::optional<Place> first = message_place(env.message.properties);
    std::vector<std::string_view> packets;
    if (const std::string why = unpack(env.message, source, first, packets); !why.empty()) {
      // Moved whole to the dead letters by the broker (the queues'
      // x-dead-letter-exchange): never sent again by this process, whatever
      // its size.
      ++failed_;
      monitor_->failure(where(q, source), failure_kind(why), why + "; dead-lettered by the broker");
      conn_->check_status(amqp_basic_reject(conn_->get(), q.channel, env.delivery_tag, 0),
                          "cannot reject a message");
      return;
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
      std::optional<Place> place = first;
      if (place) place->seq += i;
      const std::string packet(packets[i]);
      if (sink_) {
        apply_into_db(q, source, packet, place);
        continue;
      }
      const ReceiveResult r = apply(q, packet, place);
      if (r.ok()) {
        write_reading(source, r.json);
      } else {
        ++failed_;
        const std::string_view hint = receive_error_hint(r.error);
        const std::string why = hint.empty() ? r.error : r.error + " (" + std::string(hint) + ")";
        monitor_->failure(where(q, source), failure_kind(r.error), why);
        dead_letter(q, source, packet, r.error, place);
      }
    }
    if (sink_) {
      q.unacked = env.delivery_tag;
      if (!commit_due_) commit_due_ = Clock::now() + COMMIT_WAIT;
      // The broker sends no more of the queue until these are acknowledged.
      if (++q.uncommitted >= prefetch_) commit_all();
      return;
    }
    conn_->check_status(amqp_basic_ack(conn_->get(), q.channel, env.delivery_tag, 0),
                        "cannot acknowledge a packet");
  }

  // The packets a message carries (one, or a batch's) into `packets`, and
  // for a batch its first packet's place into `first`; or why the message
  // is none this process should apply.
  std::string unpack(const amqp_message_t& m, const std::string& source,
                     std::optional<Place>& first, std::vector<std::string_view>& packets) const {
    const std::string_view body(static_cast<const char*>(m.body.bytes), m.body.len);
    if (body.size() > max_message_) {
      return "message_too_large: a message of " + std::to_string(body.size()) +
             " bytes, more than --max-message " +
             std::to_string(max_message_);
    }
    const std::optional<std::string> count = header(m.properties, BATCH_HEADER);
    if (!count) {
      packets.push_back(body);
      return poison(body, source);
    }
    const std::optional<std::size_t> n = parse_batch_count(*count);
    if (!n) {
      return "malformed_batch: a batch whose header " + std::string(BATCH_HEADER) + " is not a count from 1 to " +
             std::to_string(BATCH_MAX_PACKETS);
    }
    if (!first) return "malformed_batch: a batch without its place (headers x-tessel-epoch and x-tessel-seq)";
    if (first->seq > UINT64_MAX - *n) return "malformed_batch: a batch whose packets' numbers pass 2^64";
    std::string error;
    auto parsed = parse_batch(body, *n, error);
    if (!parsed) return "malformed_batch: " + error;
    for (std::size_t i = 0; i < parsed->size(); ++i) {
      if (std::string why = poison((*parsed)[i], source); !why.empty()) {
        return "malformed_batch: packet " + std::to_string(i + 1) + " of the batch: " + why;
      }
    }
    packets = std::move(*parsed);
    return "";
  }

  // Applies a packet of `q` unless its place says it does not follow what
  // was applied; the refusal is then the result's error. The place check,
  // the apply with its registry save and the place's save happen under the
  // queue's lease: a member that lost the queue never saves over what the
  // next holder wrote.
  ReceiveResult apply(const Queue& q, const std::string& packet,
                      const std::optional<Place>& place) {
    const auto parts = packet_parts(packet);
    assert(parts);  // poison() let only packets through
    ReceiveResult r;
    std::string refusal;
    const bool leased = store_->under_lease(q.name, q.generation, [&] {
      std::optional<SourcePlace> known;
      if (place) {
        known = store_->place(q.name, parts->aid);
        refusal = sequence_refusal(known, *place, is_full(*parts));
      }
      // On a shared root the next holder reads what this one saved: the
      // save is durable before the packet is acknowledged, and a failed
      // one fails it.
      if (refusal.empty())
        r = receive_packet(q.ctx, q.root, shared_, base64_encode(packet), max_reading_);
      if (place) {
        const SourcePlace now = next_place(known, *place, refusal.empty() && r.applied(), refusal);
        if (now != known) store_->set_place(q.name, parts->aid, now);
      }
    });
    if (!leased) {
      throw BrokerError("another member took " + q.name +
                        " since this one did (its take generation moved on): stopping "
                        "without applying its packets");
    }
    if (!refusal.empty()) {
      ++gaps_;
      r.error = refusal;
    }
    return r;
  }

  // Applies a packet towards the queue's next commit; a packet refused is
  // dead-lettered at once (the commit's acknowledgement covers it too).
  void apply_into_db(Queue& q, const std::string& source, const std::string& packet,
                     const std::optional<Place>& place) {
    const DbQueue::Outcome o = q.db->apply(packet, place);
    switch (o.kind) {
      case DbQueue::Outcome::applied:
        ++readings_;
        return;
      case DbQueue::Outcome::committed:  // counted as redelivered
        return;
      case DbQueue::Outcome::refused:
        break;
    }
    ++failed_;
    if (o.error.starts_with("sequence_")) ++gaps_;
    const std::string_view hint = receive_error_hint(o.error);
    const std::string why = hint.empty() ? o.error : o.error + " (" + std::string(hint) + ")";
    monitor_->failure(where(q, source), failure_kind(o.error), why);
    dead_letter(q, source, packet, o.error, place);
  }

  // Commits what each queue applied and acknowledges its packets. A commit
  // the database fences (another member took the queue) or refuses stops
  // the command, nothing of it acknowledged: the queue's next holder
  // applies those packets again.
  void commit_all() {
    commit_due_.reset();
    for (Queue& q : queues_) {
      if (q.unacked == 0) continue;
      if (q.db->pending()) {
        const CommitResult r = q.db->commit();
        if (r.status == CommitStatus::fenced) {
          throw BrokerError("another member took " + q.name +
                            " since this one did (its take generation in the database moved "
                            "on): stopping without applying its packets: " + r.reason);
        }
        if (r.status != CommitStatus::committed) {
          throw WriteError("cannot commit the readings of " + q.name + ": " + r.reason);
        }
      }
      conn_->check_status(amqp_basic_ack(conn_->get(), q.channel, q.unacked, 1),
                          "cannot acknowledge packets");
      q.unacked = 0;
      q.uncommitted = 0;
    }
  }

  void write_reading(const std::string& source, std::string_view json) {
    if (write_output_) {
      // One write of the whole line.
      out() << json << '\n';
      out().flush();
    }
    if (out_exchange_) {
      publisher_->publish(*out_exchange_, source, json, {}, "application/json");
      confirm("reading");
    }
    ++readings_;
  }

  // Publishes a packet that failed, with the reason, to NAME.failed and
  // waits for the broker's confirm. The body says it all for a reader
  // without header support; the headers let a broker route on it.
  void dead_letter(const Queue& q, const std::string& source, const std::string& packet,
                   const std::string& error, const std::optional<Place>& place) {
    std::string dead = "{\"error\":";
    append_json_string(dead, error);
    dead += ",\"queue\":";
    append_json_string(dead, q.name);
    dead += ",\"source\":";
    append_json_string(dead, source);
    dead += ",\"packet_b64\":\"" + base64_encode(packet) + "\"}";
    std::vector<ConfirmedPublisher::Header> headers = {
        {"x-tessel-error", error},
        {"x-tessel-queue", q.name},
        {"x-tessel-source", source},
        {"x-tessel-time", std::to_string(std::time(nullptr))}};
    // With its place a replay is checked like the packet was.
    if (place) {
      headers.push_back({std::string(EPOCH_HEADER), epoch_text(place->epoch)});
      headers.push_back({std::string(SEQ_HEADER), std::to_string(place->seq)});
    }
    publisher_->publish(topology_.failed(), source, dead, headers, "application/json");
    confirm("failed packet");
  }

  // The place the message's headers give, absent when they give none (a
  // publisher other than "tessel publish"): such packets are applied
  // unchecked.
  static std::optional<Place> message_place(const amqp_basic_properties_t& props) {
    const std::optional<std::string> epoch = header(props, EPOCH_HEADER);
    const std::optional<std::string> seq = header(props, SEQ_HEADER);
    if (!epoch || !seq) return std::nullopt;
    return parse_place(*epoch, *seq);
  }

  // The text of the message's header `name`, absent when it has none.
  static std::optional<std::string> header(const amqp_basic_properties_t& props,
                                           std::string_view name) {
    if ((props._flags & AMQP_BASIC_HEADERS_FLAG) == 0) return std::nullopt;
    for (int i = 0; i < props.headers.num_entries; ++i) {
      const amqp_table_entry_t& e = props.headers.entries[i];
      if (e.value.kind != AMQP_FIELD_KIND_UTF8 && e.value.kind != AMQP_FIELD_KIND_BYTES) continue;
      if (text(e.key) == name) return text(e.value.value.bytes);
    }
    return std::nullopt;
  }

  // Why a message's packet is none this process should apply, or "".
  static std::string poison(std::string_view packet, const std::string& source) {
    const auto parts = packet_parts(packet);
    if (!parts) return "not_a_packet: shorter than a packet header";
    if (std::to_string(parts->aid) != source) {
      return "wrong_source: not a packet of source " + source + ": its header names source " +
             std::to_string(parts->aid);
    }
    return "";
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

  static std::string where(const Queue& q, const std::string& source) {
    return q.name + ':' + std::to_string(q.packets) + ": source " + source;
  }

  // The backlog of each held queue, for the status lines and the metrics.
  void poll_backlog() {
    std::vector<std::string> names;
    for (const Queue& q : queues_) {
      if (q.held) names.push_back(q.name);
    }
    const std::vector<std::uint32_t> counts = ready_messages(*conn_, names);
    auto count = counts.begin();
    for (Queue& q : queues_)
      q.backlog = q.held ? std::optional<std::uint64_t>(*count++) : std::nullopt;
  }

  void status(bool final) {
    IngestCounts c;
    c.readings = readings_;
    c.failed = failed_;
    c.gaps = gaps_;
    c.redelivered = redelivered_;
    c.queues = static_cast<unsigned>(queues_.size());
    for (const Queue& q : queues_) {
      if (q.held) c.held.push_back({q.index, q.backlog});
    }
    monitor_->tick(c, final);
  }

  Topology topology_;
  BrokerOptions broker_;
  std::optional<Connection> conn_;  // after the options are read
  std::optional<ConfirmedPublisher> publisher_;
  std::vector<Queue> queues_;
  std::string member_;
  static constexpr amqp_channel_t PRESENCE_CHANNEL = Connection::PROBE_CHANNEL + 3;
  unsigned k_ = 1, m_ = 1;
  bool present_ = false;
  std::chrono::seconds hand_back_{2};
  std::chrono::seconds heartbeat_{30};
  Clock::time_point last_heard_ = Clock::now();
  std::uint16_t prefetch_ = 50;
  std::uint64_t max_message_ = 1 << 20;
  std::uint64_t max_reading_ = DEFAULT_MAX_READING;
  bool json_ = false, shared_ = false, write_output_ = true;
  std::optional<std::string> out_exchange_;
  // Contexts 0 and 1 are one; each taking of a queue gets a new one.
  std::uint64_t next_ctx_ = 2;
  std::uint64_t readings_ = 0, failed_ = 0, redelivered_ = 0, gaps_ = 0;
  std::unique_ptr<StateStore> store_;
  std::optional<IngestMonitor> monitor_;
  static constexpr std::chrono::seconds BACKLOG_EVERY{5};
  std::unique_ptr<Sink> sink_;            // with --db
  std::optional<PrivateFolder> folder_;   // with --db: the takes' registry roots
  // With --db: when the readings waiting for their commit must be committed.
  std::optional<Clock::time_point> commit_due_;
  static constexpr std::chrono::milliseconds COMMIT_WAIT{20};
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
  sa.sa_handler = on_hangup;
  sigaction(SIGHUP, &sa, nullptr);
  // A member restarted by its supervisor carries on in the same file.
  out().append();
  try {
    Ingest ingest(args);
    return ingest.run();
  } catch (const SinkError& e) {
    // The database cannot be opened, or a take or a state's load failed:
    // as for output that cannot be written.
    throw WriteError(e.what());
  }
}

int ingest_main(const Args& args) { return guard_broker(args, ingest_body); }

}  // namespace

int cmd_ingest(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = {
      {"--member", true},    {"--registry", true},     {"--shared", false},    {"--hand-back", true},
      {"--prefetch", true},  {"--out-exchange", true}, {"--json", false},      {"--max-message", true},
      {"--heartbeat", true}, {"--metrics", true},      {"--max-reading", true}, {"--db", true}};
  specs.insert(specs.end(), BROKER_OPTIONS.begin(), BROKER_OPTIONS.end());
  specs.insert(specs.end(), TOPOLOGY_USER_OPTIONS.begin(), TOPOLOGY_USER_OPTIONS.end());
  const std::string help =
      std::string(HELP) + "\n" + std::string(BROKER_HELP) + std::string(EXIT_HELP);
  return run_command("ingest", help, specs, args, ingest_main);
}

}  // namespace tessel
