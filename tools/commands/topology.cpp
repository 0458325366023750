/*
 * Declares the broker topology, or checks it and lists the load of its queues. cmd_topology joins
 * the help texts and passes control to run_command, which gets topology_main as its body; that
 * runs topology_body under guard_broker. The action and options are examined before a connection
 * is opened, so a mistyped action is reported without a broker. Declaring ends in one confirmation
 * line unless quiet, checking in one line per queue.
 */
#include "tools/broker/topology.h"

#include <optional>

#include "tools/broker/connection.h"
#include "tools/cli/args.h"
#include "tools/cli/command.h"
#include "tools/cli/output.h"
#include "tools/cli/report.h"
#include "tools/commands/commands.h"

namespace tessel {
namespace {

constexpr std::string_view HELP = R"(Usage: tessel topology declare|check [OPTIONS]

An administrator's command for the broker topology that "tessel publish"
and "tessel ingest" use (see docs/ingest.md):

  declare  declares it: the exchange NAME.packets, the N queues
           NAME.packets.0 to NAME.packets.(N-1) with a single active
           consumer each and their dead letters going to NAME.failed, the
           exchange and queue NAME.failed, and the exchange and queue
           NAME.shared-root (for "ingest --shared"). Declaring it again
           changes nothing; a topology made with another N or queue type
           is refused.
  check    checks, declaring nothing, that it exists with N queues, and
           writes each queue's waiting messages and consumers, a line
           each: "QUEUE MESSAGES CONSUMERS" (a quorum queue counts only
           its active consumer)

Once it is declared, senders and members run with --no-declare, so that
their broker users need no configure permission on its names: a sender
only write on NAME.packets, a member read on the queues (docs/security.md
gives the permissions per role).
)";

constexpr std::string_view EXIT_HELP = R"(
Exit status: 0 done, 2 usage error, 3 the broker cannot be reached,
refused the login, or the topology is missing (check) or exists otherwise
than these options say.
)";

// Returns EXIT_OK or leaves by an exception, so a failure reaches guard_broker only as an
// exception.
int topology_body(const Args& args) {
  if (args.files.size() != 1 || (args.files[0] != "declare" && args.files[0] != "check")) {
    throw UsageError("topology needs one action: declare or check");
  }
  const bool declare = args.files[0] == "declare";
  const BrokerOptions broker = broker_options(args);
  const Topology topology = topology_options(args);
  // Ignoring the option would let a passing check look like proof of the queue type.
  if (!declare && args.has("--queue-type")) {
    throw UsageError("--queue-type is for declare: a check finds queues of either type");
  }
  // Starts empty for connect_any to fill. Both branches below dereference it without a test, so
  // connect_any must not return with it still empty.
  std::optional<Connection> conn;
  connect_any(conn, broker, 0);
  if (declare) {
    declare_topology(*conn, topology, true);
    if (!session().quiet) {
      tell("tessel topology: " + topology.name + " declared: exchange " + topology.exchange() +
           ", " + std::to_string(topology.queues) +
           (topology.type == QueueType::Quorum ? " quorum" : " classic") + " queues, " +
           topology.failed() + ", " + topology.shared_root() + "\n");
    }
    return EXIT_OK;
  }
  // Comes before the listing, so that a mismatch thrown here leaves no partial list on the output.
  check_topology(*conn, topology);
  for (const QueueCounts& q : topology_counts(*conn, topology)) {
    out() << q.name << ' ' << q.messages << ' ' << q.consumers << '\n';
  }
  out().flush();
  return EXIT_OK;
}

int topology_main(const Args& args) { return guard_broker(args, topology_body); }

}  // namespace

int cmd_topology(const std::vector<std::string>& args) {
  // HELP ends in a newline, so the extra one makes a blank line; EXIT_HELP brings its own leading
  // newline.
  const std::string help =
      std::string(HELP) + "\n" + std::string(BROKER_HELP) + std::string(EXIT_HELP);
  return run_command("topology", help, BROKER_OPTIONS, args, topology_main);
}

}  // namespace tessel
