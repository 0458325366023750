/*
 * Reads the messages waiting in a topology's failed queue one by one without acknowledging them,
 * and lists, counts or republishes them. Each message is turned into a DeadLetter whether ingest
 * published it or the broker moved it, so the code after that handles both kinds mostly alike.
 * DeadLetters keeps the delivery tags of what it has read. A tag leaves that list only when its
 * replay is confirmed, and the tags left at the end are returned to the queue in one call. Options
 * are checked before the broker is contacted, and run() is meant to be called once, after
 * construction.
 */
#include <simdjson.h>

#include <algorithm>
#include <iterator>
#include <cassert>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include "tools/broker/connection.h"
#include "tools/broker/publisher.h"
#include "tools/broker/queue_info.h"
#include "tools/broker/topology.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/ingest/sequence.h"
#include "tools/ingest/status.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel dead-letters [OPTIONS]

Reads the dead letters of a topology, the messages in the queue
NAME.failed, without taking them away: each is read unacknowledged and
given back to the queue, in its place, when the command ends (the broker
gives it back as well when the command dies). There are two kinds:

  packets that failed to apply, published by "tessel ingest" as
  {"error","queue","source","packet_b64"} (reason: the error), and
  messages a member rejected (too large, not a packet), moved there whole
  by the broker (reason "rejected", from their x-death header).

Only the dead letters in the queue when the command starts are read; with
--max N, the first N of them.

Modes:
  (none)           list them, one line each: time, queue, source, reason
                   (with --json a JSON object each: "time", "queue",
                   "source", "reason", "kind", "by" ("ingest" or "broker"),
                   "bytes", and "epoch" and "seq" when it has a place)
  --count          count them by kind of reason (with --json one object
                   {"total":N,"kinds":{"KIND":N}})
  --replay         publish each packet again to the exchange it first went
                   to (NAME.packets) with its source as routing key and its
                   place headers, wait for the broker's confirm, and only
                   then remove the dead letter. A dead letter without a
                   place (x-tessel-epoch, x-tessel-seq) stays: applied
                   unchecked, out of its order, a difference could rebuild
                   a wrong reading. With a place, the holder checks it as
                   for any packet: a packet whose successors were applied
                   meanwhile is refused again (sequence_stale) and comes
                   back as a new dead letter. One line per replayed or
                   kept dead letter, and the counts at the end

Options:
  --kind KIND      only dead letters whose reason is of this kind (the
                   word before its first ':', e.g. sequence_gap, rejected)
  --max N          at most N dead letters
  --json           JSON lines (see the modes)
  -o, -q, -v, -h, --help: as for every command
)";

// Kept apart from HELP because cmd_dead_letters puts the broker options between the two.
constexpr std::string_view EXIT_HELP = R"(
Exit status: 0 done, 1 some dead letters were kept by --replay (no place)
or the broker refused a replayed packet (the command stops there; that
dead letter and the rest stay), 2 usage error, 3 the broker cannot be
reached or refused something, or the topology does not exist.
)";

// Delivery tags count per channel, so the gets, the acks of replayed messages and the final nack
// must all use this one channel.
constexpr amqp_channel_t READ_CHANNEL = 1;

// One dead letter, as read from NAME.failed.
struct DeadLetter {
  std::uint64_t tag = 0;  // its delivery tag
  bool by_broker = false;
  std::string queue, source, reason, kind;
  // Unset when the message gives no time or one that cannot be read; shown as "-" in text and null
  // in JSON.
  std::optional<std::time_t> time;
  std::optional<Place> place;
  std::string packet;  // the bytes to publish again, when known
  // Size of the message as it lies in the failed queue. For one published by ingest that is the
  // JSON body with the packet in base64, so it is larger than the packet itself.
  std::size_t bytes = 0;
  // Where the broker-moved one came from.
  std::string exchange, routing_key;
};

// A header of any other type, such as an integer, reads as "" and so counts as absent. A sequence
// number sent as a number rather than as text therefore gives no place.
std::string field_text(const amqp_field_value_t& v) {
  if (v.kind == AMQP_FIELD_KIND_UTF8 || v.kind == AMQP_FIELD_KIND_BYTES) return text(v.value.bytes);
  return "";
}

// The result points into the table, so it is valid only as long as the message that owns the
// table. Null when the key is absent; with duplicate keys the first wins.
const amqp_field_value_t* find(const amqp_table_t& t, std::string_view key) {
  for (int i = 0; i < t.num_entries; ++i) {
    if (text(t.entries[i].key) == key) return &t.entries[i].value;
  }
  return nullptr;
}

std::string header(const amqp_table_t& t, std::string_view key) {
  const amqp_field_value_t* v = find(t, key);
  return v != nullptr ? field_text(*v) : "";
}

// UTC, e.g. 0 gives 1970-01-01T00:00:00Z. A time whose year does not fit std::tm comes back as the
// plain number of seconds, so a strange header still prints something.
std::string iso_time(std::time_t t) {
  std::tm tm{};
  char buf[32];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(t);
  return buf;
}

// What a message of NAME.failed is, from its headers and body.
DeadLetter describe(const amqp_message_t& m, const std::string& routing_key) {
  DeadLetter d;
  d.bytes = m.body.len;
  // The default, which the x-tessel-source header replaces below. A message the broker moved keeps
  // its routing key as its source.
  d.source = routing_key;
  // The headers field means something only when its flag is set. This empty table stands in
  // otherwise, so the lookups below need no special case; it is a named object because h refers to
  // it.
  const amqp_table_t none{0, nullptr};
  const amqp_table_t& h =
      (m.properties._flags & AMQP_BASIC_HEADERS_FLAG) != 0 ? m.properties.headers : none;
  // Half a place is no place: both headers must be there, or d.place stays unset and replay()
  // keeps the message.
  if (const std::string epoch = header(h, EPOCH_HEADER), seq = header(h, SEQ_HEADER);
      !epoch.empty() && !seq.empty()) {
    d.place = parse_place(epoch, seq);
  }
  const amqp_field_value_t* death = find(h, "x-death");
  // The header comes from outside, so the type and the entry count are checked before the union
  // members are read. Anything of another shape is treated as a message published by ingest.
  if (death != nullptr && death->kind == AMQP_FIELD_KIND_ARRAY &&
      death->value.array.num_entries > 0 &&
      death->value.array.entries[0].kind == AMQP_FIELD_KIND_TABLE) {
    // The broker moved it whole; the first entry is the latest move.
    d.by_broker = true;
    const amqp_table_t& e = death->value.array.entries[0].value.table;
    d.reason = header(e, "reason");
    d.queue = header(e, "queue");
    d.exchange = header(e, "exchange");
    d.routing_key = routing_key;
    if (const amqp_field_value_t* t = find(e, "time"); t && t->kind == AMQP_FIELD_KIND_TIMESTAMP)
      d.time = static_cast<std::time_t>(t->value.u64);
    // The broker moved the message unchanged, so its body is what has to be published again, with
    // no decoding.
    d.packet = text(m.body);
  } else {
    d.reason = header(h, "x-tessel-error");
    d.queue = header(h, "x-tessel-queue");
    if (const std::string s = header(h, "x-tessel-source"); !s.empty()) d.source = s;
    if (const std::string t = header(h, "x-tessel-time"); !t.empty()) {
      // stoll throws on text that is no number and on one out of range. Either leaves the time
      // unset rather than ending the command over one odd message.
      try {
        d.time = static_cast<std::time_t>(std::stoll(t));
      } catch (const std::exception&) {
      }
    }
    // The body says it all for a dead letter of an older version.
    simdjson::dom::parser parser;
    simdjson::dom::object o;
    // A body that is not a JSON object is no error here: the fields keep what the headers gave,
    // and the packet stays empty.
    if (parser.parse(static_cast<const char*>(m.body.bytes), m.body.len).get(o) ==
        simdjson::SUCCESS) {
      std::string_view v;
      // A header wins over the body; the body only fills in what is still empty. The views point
      // into the parser's memory, so they are copied into the strings while it is alive.
      if (d.reason.empty() && o["error"].get(v) == simdjson::SUCCESS) d.reason = v;
      if (d.queue.empty() && o["queue"].get(v) == simdjson::SUCCESS) d.queue = v;
      if (o["packet_b64"].get(v) == simdjson::SUCCESS) {
        // The packet comes only from the body. When the base64 does not decode it stays empty, and
        // replay() then keeps the dead letter.
        if (auto p = base64_decode(v)) d.packet = std::move(*p);
      }
    }
    if (d.reason.empty()) d.reason = "unknown (not a dead letter of tessel)";
  }
  // Must come last, since both branches and the fallback above may set the reason. --kind and the
  // counts go by this value.
  d.kind = failure_kind(d.reason);
  return d;
}

std::string json_line(const DeadLetter& d) {
  std::string s = "{\"time\":";
  if (d.time) {
    append_json_string(s, iso_time(*d.time));
  } else {
    s += "null";
  }
  for (const auto& [name, value] : {std::pair{"queue", &d.queue}, std::pair{"source", &d.source},
                                    std::pair{"reason", &d.reason}, std::pair{"kind", &d.kind}}) {
    s += std::string(",\"") + name + "\":";
    append_json_string(s, *value);
  }
  s += std::string(",\"by\":\"") + (d.by_broker ? "broker" : "ingest") +
       "\",\"bytes\":" + std::to_string(d.bytes);
  // Both keys are left out, not set to null, when there is no place.
  if (d.place) {
    s +=
        ",\"epoch\":\"" + epoch_text(d.place->epoch) + "\",\"seq\":" + std::to_string(d.place->seq);
  }
  return s + "}\n";
}

// Text from the broker for a terminal: as it is when nothing in it needs
// escaping, else quoted and escaped.
std::string shown(std::string_view s) {
  // The size test relies on printable() adding just two quotes when it escapes nothing: "ab" has 2
  // characters and its quoted form 4, so it is shown bare. An escape makes the result longer, and
  // the quoted form is kept.
  std::string p = printable(s);
  return p.size() == s.size() + 2 ? std::string(s) : p;
}

// Without a newline, since replay() also puts it in the middle of longer messages. Example: queue
// q, source 7, no time, 20 bytes moved by the broker gives "- q source 7: rejected (20 bytes,
// moved by the broker)".
std::string text_line(const DeadLetter& d) {
  return (d.time ? iso_time(*d.time) : std::string("-")) + ' ' + shown(d.queue) + " source " +
         shown(d.source) + ": " + shown(d.reason) +
         (d.by_broker ? " (" + std::to_string(d.bytes) + " bytes, moved by the broker)" : "");
}

enum class Mode { List, Count, Replay };

class DeadLetters {
 public:
  explicit DeadLetters(const Args& args)
      : topology_(topology_options(args)), broker_(broker_options(args)) {
    const int modes = int{args.has("--count")} + int{args.has("--replay")};
    if (modes > 1) throw UsageError("--count and --replay exclude each other");
    mode_ = args.has("--count") ? Mode::Count : args.has("--replay") ? Mode::Replay : Mode::List;
    json_ = args.has("--json");
    if (auto v = args.get("--kind")) {
      if (v->empty()) throw UsageError("--kind needs a kind of reason");
      only_kind_ = *v;
    }
    if (auto v = args.get("--max")) max_ = parse_u64("--max", *v);
    // Comes after all option checks, so a usage error is reported without needing a broker.
    conn_.emplace(broker_, 0);
    if (!conn_->exists(false, topology_.failed())) {
      throw BrokerError("there are no dead letters of topology '" + topology_.name +
                        "': its queue " + topology_.failed() + " does not exist");
    }
    // Made only for --replay, so publisher_ may be used only in that mode.
    if (mode_ == Mode::Replay) publisher_.emplace(broker_);
  }

  int run() {
    const std::uint64_t there = ready_messages(*conn_, {topology_.failed()}).front();
    // A replayed packet that is refused again returns to this same queue, so without a fixed limit
    // a replay could go on reading its own results. With 10 waiting, --max 3 gives 3 and --max 50
    // gives 10.
    const std::uint64_t limit = std::min(there, max_);
    conn_->open_channel(READ_CHANNEL);
    const std::string queue = topology_.failed();
    for (std::uint64_t n = 0; n < limit && !stopped_; ++n) {
      // The last argument, no_ack = 0, leaves the message unacknowledged: the broker holds it for
      // this channel and requeues it if the connection ends early.
      const amqp_rpc_reply_t got = amqp_basic_get(conn_->get(), READ_CHANNEL, bytes(queue), 0);
      conn_->check(got, "cannot read " + queue);
      if (got.reply.id != AMQP_BASIC_GET_OK_METHOD) break;  // fewer than counted
      const auto* ok = static_cast<amqp_basic_get_ok_t*>(got.reply.decoded);
      // The tag and routing key are taken out now, because the decoded reply lies in connection
      // memory that may be recycled further down.
      const std::uint64_t tag = ok->delivery_tag;
      const std::string routing_key = text(ok->routing_key);
      amqp_message_t m;
      conn_->check(amqp_read_message(conn_->get(), READ_CHANNEL, &m, 0), "cannot read " + queue);
      DeadLetter d = describe(m, routing_key);
      amqp_destroy_message(&m);
      amqp_maybe_release_buffers(conn_->get());
      d.tag = tag;
      // Recorded before the --kind filter, so that skipped messages are given back too. They also
      // count towards --max, which limits what is read, not what matches.
      unacked_.push_back(tag);
      if (only_kind_ && d.kind != *only_kind_) continue;
      handle(d);
    }
    // Everything read and not replayed goes back, in its place.
    if (!unacked_.empty()) {
      // With multiple = 1 the last tag covers every earlier one still unacknowledged, and requeue
      // = 1 puts them back. After reading 1, 2 and 3 with 2 replayed, unacked_ is {1, 3}, and the
      // nack of 3 returns 1 and 3.
      conn_->check_status(amqp_basic_nack(conn_->get(), READ_CHANNEL, unacked_.back(), 1, 1),
                          "cannot give the dead letters back to " + queue);
    }
    conn_->close_channel(READ_CHANNEL);
    finish();
    return failures_ > 0 ? EXIT_LINES_FAILED : EXIT_OK;
  }

 private:
  void handle(const DeadLetter& d) {
    // Counted in every mode, though only --count prints it.
    ++kinds_[d.kind];
    switch (mode_) {
      case Mode::List:
        out() << (json_ ? json_line(d) : text_line(d) + '\n');
        break;
      case Mode::Count:
        break;
      case Mode::Replay:
        replay(d);
        break;
    }
  }

  // Publishes one packet, waits for the confirm, then acknowledges the dead letter. A failure
  // between the two steps leaves the packet in both places rather than in none.
  void replay(const DeadLetter& d) {
    std::string why;
    if (!d.place) {
      why =
          "no place (x-tessel-epoch, x-tessel-seq): out of its order it could rebuild a wrong "
          "reading";
    } else if (d.packet.empty()) {
      why = "no packet in it";
    }
    // A message the broker moved goes to the exchange named in its x-death entry; one from ingest,
    // or one whose entry names none, goes to the topology's own exchange.
    const std::string exchange =
        d.by_broker && !d.exchange.empty() ? d.exchange : topology_.exchange();
    const std::string key = d.by_broker ? d.routing_key : d.source;
    if (!why.empty()) {
      ++failures_;
      ++kept_;
      tell(message_prefix() + "kept: " + text_line(d) + ": " + why + '\n');
      return;
    }
    // d.place is set here, since a dead letter without one returned above.
    publisher_->publish(exchange, key, d.packet,
                        {{std::string(EPOCH_HEADER), epoch_text(d.place->epoch)},
                         {std::string(SEQ_HEADER), std::to_string(d.place->seq)}});
    // The loop body runs only if there is a refusal, and the first one ends the replay. The tag
    // stays in unacked_, so run() gives this message back with the others.
    for (const auto& [n, refusal] : publisher_->wait(0)) {
      ++failures_;
      stopped_ = true;
      tell(message_prefix() + "the broker refused a replayed packet, " + text_line(d) + ": " +
           refusal + "; stopped (it and the rest stay dead letters)\n");
      return;
    }
    // Confirmed: only now the dead letter goes.
    conn_->check_status(amqp_basic_ack(conn_->get(), READ_CHANNEL, d.tag, 0),
                        "cannot remove a replayed dead letter from " + topology_.failed());
    // Holds because run() pushes the tag just before handling the message, so removing the last
    // element is enough and unacked_ stays ascending.
    assert(!unacked_.empty() && unacked_.back() == d.tag);
    unacked_.pop_back();
    ++replayed_;
    if (json_) {
      out() << json_line(d);
    } else {
      out() << "replayed " << text_line(d) << '\n';
    }
  }

  void finish() {
    std::uint64_t total = 0;
    for (const auto& [kind, n] : kinds_) total += n;
    if (mode_ == Mode::Count) {
      if (json_) {
        std::string s = "{\"total\":" + std::to_string(total) + ",\"kinds\":{";
        bool first = true;
        // The map is sorted, so kinds come out in alphabetical order. Two rejected and three
        // sequence_gap give {"total":5,"kinds":{"rejected":2,"sequence_gap":3}}.
        for (const auto& [kind, n] : kinds_) {
          if (!first) s += ',';
          first = false;
          append_json_string(s, kind);
          s += ':' + std::to_string(n);
        }
        out() << s << "}}\n";
      } else {
        for (const auto& [kind, n] : kinds_) out() << n << ' ' << shown(kind) << '\n';
        out() << total << " in all\n";
      }
    } else if (mode_ == Mode::Replay && !session().quiet) {
      // A packet the broker refused is in neither number; it has its own message and shows in the
      // exit status.
      tell(message_prefix() + std::to_string(replayed_) + " replayed, " + std::to_string(kept_) +
           " kept\n");
    }
  }

  Topology topology_;
  BrokerOptions broker_;
  Mode mode_ = Mode::List;
  bool json_ = false, stopped_ = false;
  std::optional<std::string> only_kind_;
  // The default of max_ lets the queue's own count decide the limit in run().
  std::uint64_t max_ = UINT64_MAX, replayed_ = 0, kept_ = 0;
  // Delivery tags of the messages read and not removed, ascending.
  std::vector<std::uint64_t> unacked_;
  // Dead letters kept plus a refused replay; above zero it changes the exit status.
  int failures_ = 0;
  std::map<std::string, std::uint64_t> kinds_;
  // Optional because it is opened in the constructor's body, once the options have been checked.
  std::optional<Connection> conn_;
  std::optional<ConfirmedPublisher> publisher_;
};

int dead_letters_body(const Args& args) {
  if (!args.files.empty()) throw UsageError("dead-letters reads no files; it reads NAME.failed");
  DeadLetters d(args);
  return d.run();
}

int dead_letters_main(const Args& args) { return guard_broker(args, dead_letters_body); }

}  // namespace

int cmd_dead_letters(const std::vector<std::string>& args) {
  std::vector<OptionSpec> specs = {{"--count", false},
                                   {"--replay", false},
                                   {"--kind", true},
                                   {"--max", true},
                                   {"--json", false}};
  // It declares nothing, so a queue type would mean nothing to it.
  std::copy_if(BROKER_OPTIONS.begin(), BROKER_OPTIONS.end(), std::back_inserter(specs),
               [](const OptionSpec& o) { return o.name != "--queue-type"; });
  // Cuts the shared help from --queue-type to its end, to match the option left out above. An
  // option described after it would vanish from this help too; if the text is not found, find
  // gives npos and the whole help stays.
  const std::string_view broker_help = BROKER_HELP.substr(0, BROKER_HELP.find("  --queue-type"));
  const std::string help =
      std::string(HELP) + "\n" + std::string(broker_help) + std::string(EXIT_HELP);
  return run_command("dead-letters", help, specs, args, dead_letters_main);
}

}  // namespace tessel
