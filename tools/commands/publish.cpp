/*
 * Reads packets, or readings that it first turns into packets, and publishes them to a broker
 * exchange under their source id, keeping the input lines of a message until it is confirmed. A
 * line becomes a packet, takes the next place of its source, and goes out alone or through a
 * SendBatches. Both ways record the message number in one map, which settle reports from and
 * empties as confirms come in. The first refusal ends the reading loop; then the open batches are
 * sent, the remaining confirms awaited, refused sources forgotten and the places saved, in that
 * order.
 */
#include <poll.h>

#include <map>
#include <set>

#include "tools/broker/connection.h"
#include "tools/broker/packet_batch.h"
#include "tools/broker/publisher.h"
#include "tools/broker/topology.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/input.h"
#include "tools/cli/progress.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"
#include "tools/encoding/bytes.h"
#include "tools/encoding/packets.h"
#include "tools/ingest/send_batches.h"
#include "tools/ingest/sequence.h"
#include "tools/ingest/state_store.h"
#include "tools/library/calls.h"
#include "tools/library/registry_root.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel publish [OPTIONS] [FILE...]

Publishes fusion packets to a broker for "tessel ingest": each to the
exchange NAME.packets with its source id as the routing key, so that the
exchange puts every packet of one source on the same of the N queues. The
command declares the topology first (see docs/ingest.md); doing so again
changes nothing. With --no-declare it only checks that the topology
exists: then its broker user needs nothing but write permission on the
exchange NAME.packets.

With several --broker nodes (a cluster), a lost connection is replaced by
one to the next node that answers, and every packet not yet confirmed is
published again there: a packet may arrive twice (the receivers refuse the
older copy as stale), none is lost.

Input comes from the FILEs in order, or standard input when there are none:
packets as "tessel send" writes them (base64 by default), or with
--readings the readings themselves, which go through the sending call here.

Every packet waits for the broker's confirm. A packet the broker refuses,
or returns because no queue takes it, is reported with its file, line,
source and the broker's reason, and stops the command (exit status 1):
the source's next packets would be encoded against a packet no receiver
has. Packets published ahead of that confirm (--window) still arrive; the
receivers refuse those of the same source as gaps in its sequence. With
--readings and --registry the refused sources' registry files are
deleted, so that the next sending process starts them with full packets.

Each packet carries its place in its source's sequence in the headers
x-tessel-epoch and x-tessel-seq (the packet's bytes are unchanged), by
which "tessel ingest" refuses a packet whose predecessor it did not apply.
With --readings and --registry the places carry on from the last publish
of that registry that ended cleanly.

Options:
  --format F       packets as base64 (default), hex, or raw records
  --readings       the input is readings (compact text, as for "tessel
                   send"); then --ctx, --registry, --full, --repeat,
                   --refresh and --aid work as for "tessel send"
  --window W       publish at most W messages ahead of the confirms, 1 or
                   more (default 1000)
  --no-declare     declare nothing: only check, with passive declares, that
                   the topology exists ("tessel topology declare" makes
                   it); the broker user then needs only write permission
                   on NAME.packets (docs/security.md)
  --batch N        put up to N packets of one source, 1 to 65535, in one
                   message (the broker's cost is per message): "tessel
                   ingest" applies them in order and acknowledges them
                   together. The message's headers give the first packet's
                   place and the count (x-tessel-batch); see docs/ingest.md.
                   Without it, each packet is a message of its own.
  --linger MS      with --batch, send a source's batch at the latest MS
                   milliseconds after its first packet came (default 20),
                   also while the input waits; at the end of the input
                   every batch goes out
  -q, -v, --progress, -h, --help: as for every command
)";

// Kept apart from HELP because cmd_publish puts the broker options' help between the two.
constexpr std::string_view EXIT_HELP = R"(
Exit status: 0 every packet confirmed, 1 some lines failed or were
refused, 2 usage error, 3 the broker cannot be reached, refused the login
or the topology, or closed the connection.
)";

int publish_body(const Args& args) {
  const BrokerOptions broker = broker_options(args);
  const Topology topology = topology_options(args);
  const bool readings = args.has("--readings");
  SendOptions send;
  if (readings) {
    if (auto v = args.get("--ctx")) send.ctx = parse_u64("--ctx", *v);
    if (auto v = args.get("--aid")) send.aid = parse_u32("--aid", *v);
    if (auto v = args.get("--registry")) {
      send.registry = registry_path(*v);
      // Sharing is fixed to false here, where tessel send passes its --shared-registry flag.
      claim_registry(*send.registry, "send", false, "");
    }
    send.full = args.has("--full");
    read_repeat_options(args, send);
  } else {
    // These options steer the sending call, which ready-made packets do not go through, so giving
    // them without --readings is refused instead of silently ignored.
    for (const char* o : {"--ctx", "--aid", "--registry", "--full", "--repeat", "--refresh"}) {
      if (args.has(o)) throw UsageError(std::string(o) + " needs --readings");
    }
  }
  std::uint64_t window = 1000;
  if (auto v = args.get("--window")) {
    window = parse_u64("--window", *v);
    if (window == 0) throw UsageError("--window must be at least 1");
  }
  std::optional<SendBatches> batches;
  if (auto v = args.get("--batch")) {
    const std::uint64_t n = parse_u64("--batch", *v);
    if (n < 1 || n > BATCH_MAX_PACKETS) {
      throw UsageError("--batch must be from 1 to " + std::to_string(BATCH_MAX_PACKETS));
    }
    std::uint32_t linger = 20;
    if (auto l = args.get("--linger")) linger = parse_u32("--linger", *l);
    // From here on, whether batches holds a value decides between one message per packet and one
    // per batch.
    batches.emplace(static_cast<std::size_t>(n), std::chrono::milliseconds(linger));
  } else if (args.has("--linger")) {
    throw UsageError("--linger needs --batch");
  }
  const Format format = parse_format(args, Format::Base64, false);
  if (readings && args.has("--format"))
    throw UsageError("--format and --readings exclude each other");

  // Each packet's place in its source's sequence goes in its headers.
  SenderPlaces places(readings ? send.registry : std::nullopt);
  // The connection and the topology come before the reader, so that a failure in either ends the
  // command before an input line is consumed.
  ConfirmedPublisher pub(broker);
  prepare_topology(pub.connection(), topology);

  // Raw framing applies to packets only: with --readings the input is lines of text.
  LineReader reader("publish", args.files, !readings && format == Format::Raw);
  Reporter& report = reporter();
  Progress progress(&reader, "packets");
  // The input behind one message. One aid is enough, because a batch holds packets of a single
  // source.
  struct Sent {
    std::vector<Line> lines;  // of the message's packets
    std::uint32_t aid = 0;
  };
  // Ordered by message number, which settle relies on to drop a whole range of confirmed messages
  // at once.
  std::map<std::uint64_t, Sent> sent;  // message number -> its input, until confirmed
  std::uint64_t published = 0, refused = 0;
  std::set<std::uint32_t> refused_sources;
  // A refused packet stops the command: a source's next packets are
  // encoded against it, and no receiver has it.
  const auto settle = [&](std::size_t outstanding) {
    // The argument is how many messages may stay unconfirmed: settle(0) waits for all of them. The
    // loop sees the refused messages, each with the broker's reason.
    for (const auto& [n, why] : pub.wait(outstanding)) {
      const Sent& s = sent.at(n);
      // Counted in packets, like published: a refused batch of 3 adds 3 here and reports its 3
      // lines.
      refused += s.lines.size();
      refused_sources.insert(s.aid);
      for (const Line& l : s.lines) {
        report.line_error(l, "source " + std::to_string(s.aid) + ": " + why);
      }
    }
    // Must follow the loop, which looks refused messages up with at() and would throw if they were
    // gone. With 8 as the first unconfirmed number, entries up to 7 are dropped, confirmed and
    // refused alike.
    sent.erase(sent.begin(), sent.lower_bound(pub.first_unconfirmed()));
  };
  // Takes the vector by value so that the lines of each batch can be moved into the map. The epoch
  // and sequence headers describe the first packet of the batch; the count lets the receiver place
  // the others.
  const auto send_batches = [&](std::vector<SendBatches::Batch> ready) {
    for (SendBatches::Batch& b : ready) {
      const std::uint64_t n =
          pub.publish(topology.exchange(), std::to_string(b.aid), b.body,
                      {{std::string(BATCH_HEADER), std::to_string(b.count)},
                       {std::string(EPOCH_HEADER), epoch_text(b.first.epoch)},
                       {std::string(SEQ_HEADER), std::to_string(b.first.seq)}},
                      std::string(BATCH_CONTENT_TYPE).c_str());
      sent.emplace(n, Sent{std::move(b.lines), b.aid});
      published += b.count;
      // Waiting down to half the window lets publishing go on in long runs: with 1000, the wait
      // starts at 1000 outstanding and ends at 500. A window of 1 gives settle(0), a wait after
      // each message.
      if (pub.outstanding() >= window) settle(window / 2);
    }
  };
  // While the input waits, the batches whose linger passes go out.
  const auto wait_for_input = [&] {
    // Without an open batch there is no deadline to keep, so control returns and the reader may
    // block for as long as the input does.
    while (!batches->empty() && !reader.input_pending()) {
      const auto now = SendBatches::Clock::now();
      const auto due = *batches->next_due();
      if (due > now) {
        pollfd fd{0, POLLIN, 0};
        // Rounded up: with 0.4 ms left, rounding down would give poll a timeout of 0 and the loop
        // would spin until the batch is due.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        if (::poll(&fd, 1, static_cast<int>(ms)) != 0) return;
      }
      // The clock is read again because poll may have slept since now was taken.
      send_batches(batches->due(SendBatches::Clock::now()));
    }
  };
  Line line;
  // Only settle raises refused, so messages already inside the window may be out before the loop
  // notices a refusal.
  while (refused == 0) {
    // The wait polls descriptor 0, so it applies only when no FILEs are named.
    if (batches && args.files.empty()) wait_for_input();
    if (!reader.next(line)) break;
    if (line.text.empty()) continue;
    std::optional<std::string> packet;
    if (readings) {
      // A reading that fails is reported and skipped; the command goes on, unlike after a refusal
      // by the broker.
      SendResult r = send_reading(send, line.text);
      if (!r.ok) {
        report.line_error(line, r.reason);
        continue;
      }
      packet = std::string(r.packet);
    } else {
      packet = format == Format::Base64 ? base64_decode(line.text) : read_packet(format, line.text);
    }
    const auto parts = packet ? packet_parts(*packet) : std::nullopt;
    if (!parts) {
      report.line_error(line, packet ? "not a packet: shorter than a packet header"
                                     : "not a packet in this --format");
      continue;
    }
    // Taken only once the packet has parsed, so that a bad line uses up no number and leaves no
    // gap in the sequence.
    const Place place = places.next(parts->aid);
    progress.add();
    if (batches) {
      // One instant serves both calls. The first may hand back batches on adding this packet, the
      // second those of other sources whose linger has passed.
      const auto now = SendBatches::Clock::now();
      send_batches(batches->add(parts->aid, place, *packet, line, now));
      send_batches(batches->due(now));
      continue;
    }
    const std::uint64_t n = pub.publish(topology.exchange(), std::to_string(parts->aid), *packet,
                                        {{std::string(EPOCH_HEADER), epoch_text(place.epoch)},
                                         {std::string(SEQ_HEADER), std::to_string(place.seq)}});
    sent.emplace(n, Sent{{line}, parts->aid});
    ++published;
    if (pub.outstanding() >= window) settle(window / 2);
  }
  // Packets read before a refusal go out, as they would without --batch.
  if (batches) send_batches(batches->due({}, true));
  // This wait can bring the first refusal itself, so refused is tested after it and not before.
  settle(0);
  progress.finish();
  if (refused > 0) {
    // The sender's registry holds what the receivers never got: the next
    // sending process starts those sources afresh.
    for (std::uint32_t aid : refused_sources) places.forget(aid);
    if (send.registry) {
      for (std::uint32_t aid : refused_sources) {
        // An empty string means the file is gone. A failure is only a warning, so the other
        // refused sources are still handled.
        if (const std::string why = forget_source(*send.registry, aid); !why.empty()) {
          reporter().warning("cannot delete the registry file of source " + std::to_string(aid) +
                             " after its packet was refused (" + why +
                             "); send its next packet with --full");
        }
      }
    }
    tell("tessel publish: stopped at the first refused packet; the receivers refuse the " +
         std::string("packets of its source that were sent ahead of the refusal until the ") +
         "source's next full packet\n");
  }
  // Comes after forget, so that a refused source is not saved with the place of a packet no
  // receiver has. An exception on the way here skips the save, and the next run carries on from
  // the last clean end.
  places.save();
  if (!session().quiet) {
    // Nothing is outstanding after settle(0), so what was not refused was confirmed: 10 published
    // and a batch of 3 refused give 7.
    tell("tessel publish: " + std::to_string(published - refused) + " packets confirmed" +
         (refused > 0 ? ", " + std::to_string(refused) + " refused" : "") + '\n');
  }
  return report.exit_status(reader.open_failures());
}

// publish_body has no handler for broker failures and leaves them to guard_broker.
int publish_main(const Args& args) { return guard_broker(args, publish_body); }

}  // namespace

int cmd_publish(const std::vector<std::string>& args) {
  // The flag says whether the option takes a value. The broker and topology options are appended
  // from tables kept elsewhere.
  std::vector<OptionSpec> specs = {{"--format", true},   {"--readings", false}, {"--ctx", true},
                                   {"--registry", true}, {"--full", false},     {"--repeat", true},
                                   {"--refresh", true},  {"--aid", true},       {"--window", true},
                                   {"--batch", true},    {"--linger", true}};
  specs.insert(specs.end(), BROKER_OPTIONS.begin(), BROKER_OPTIONS.end());
  specs.insert(specs.end(), TOPOLOGY_USER_OPTIONS.begin(), TOPOLOGY_USER_OPTIONS.end());
  const std::string help =
      std::string(HELP) + "\n" + std::string(BROKER_HELP) + std::string(EXIT_HELP);
  return run_command("publish", help, specs, args, publish_main);
}

}  // namespace tessel
