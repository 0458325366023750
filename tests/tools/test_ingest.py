"""tessel publish and tessel ingest against a real RabbitMQ node that this
module starts on 127.0.0.1 (see broker.py) and stops at the end. TESSEL
names the executable, LX_SOURCE_DIR the source tree."""

import base64
import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from broker import Broker, free_port  # noqa: E402

TESSEL = os.environ.get("TESSEL", "tessel")
SOURCE_DIR = os.environ.get("LX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CSV = os.path.join(SOURCE_DIR, "examples", "data", "room-occupancy.csv")
FACTS_FROM_CSV = os.path.join(SOURCE_DIR, "examples", "data", "facts_from_csv.py")
FULL = 63
LIMITED_USER, LIMITED_PASSWORD = "tessel-dev", "s3cret-for-tests"

broker = None
workdir = None
tls_files = {}


def run(*args, stdin="", timeout=120):
    return subprocess.run([TESSEL, *args], input=stdin, capture_output=True, text=True,
                          timeout=timeout)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)


def make_ca(d):
    """A throwaway CA, a server certificate for localhost and 127.0.0.1, and
    a client certificate."""
    p = {n: os.path.join(d, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr",
                                        "server.pem", "client.key", "client.csr", "client.pem",
                                        "san.cnf", "other-ca.key", "other-ca.pem")}
    for ca, key in (("ca.pem", "ca.key"), ("other-ca.pem", "other-ca.key")):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=tessel test CA", "-keyout", p[key], "-out", p[ca])
    with open(p["san.cnf"], "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    for who in ("server", "client"):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=%s" % (
            "localhost" if who == "server" else "tessel-client"), "-keyout", p[who + ".key"],
            "-out", p[who + ".csr"])
        openssl("x509", "-req", "-in", p[who + ".csr"], "-CA", p["ca.pem"], "-CAkey", p["ca.key"],
                "-CAcreateserial", "-days", "2", "-out", p[who + ".pem"],
                *(["-extfile", p["san.cnf"]] if who == "server" else []))
    for name in ("server.key", "client.key"):
        os.chmod(p[name], 0o644)  # the broker may run as another user than the files' owner
    return p


def setUpModule():
    global broker, workdir, tls_files
    workdir = tempfile.mkdtemp(prefix="tessel-ingest-")
    tls_files = make_ca(os.path.join(workdir))
    os.makedirs(os.path.join(workdir, "broker"))
    broker = Broker(os.path.join(workdir, "broker"),
                    tls={"cacert": tls_files["ca.pem"], "cert": tls_files["server.pem"],
                         "key": tls_files["server.key"]},
                    users={LIMITED_USER: (LIMITED_PASSWORD, "^tessel\\.")})
    try:
        broker.start()
    except BaseException:
        broker.stop()
        raise


def tearDownModule():
    if broker is not None:
        broker.stop()
    shutil.rmtree(workdir, ignore_errors=True)


def recording(rows):
    """The bundled recording's first `rows` rows: readings of its 7 sources
    (AID-prefixed compact text)."""
    d = tempfile.mkdtemp(dir=workdir)
    subprocess.run([sys.executable, FACTS_FROM_CSV, CSV, d, "--rows", str(rows)], check=True,
                   capture_output=True, timeout=120)
    r = run("compress", "--aid", "--codes", os.path.join(d, "codes.json"),
            os.path.join(d, "facts.jsonl"))
    assert r.returncode == 0, r.stderr
    return r.stdout


def source_of(line):
    return json.loads(line)["__packet_meta__"]["source_aid"]


class Ingester:
    """One `tessel ingest` process with its output and status lines in files."""

    def __init__(self, test, name, *args, out=None, output=True):
        """`output`: False for a member that writes no -o file (--db)."""
        self.dir = tempfile.mkdtemp(dir=workdir)
        self.out = out or os.path.join(self.dir, "out.jsonl")
        self.err = os.path.join(self.dir, "err.txt")
        with open(self.err, "w") as err:
            self.proc = subprocess.Popen(
                [TESSEL, "ingest", "--broker", broker.url(), "--name", name, "--json",
                 *(["-o", self.out] if output else []), *args],
                stdout=subprocess.DEVNULL, stderr=err)
        test.addCleanup(self.kill)

    def kill(self, sig=signal.SIGKILL):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        return self.proc.wait(timeout=60)

    def statuses(self):
        with open(self.err) as f:
            return [json.loads(x) for x in f if x.startswith("{")]

    def status(self):
        s = self.statuses()
        return s[-1] if s else {"readings": 0, "failed": 0, "redelivered": 0, "held": []}

    def messages(self):
        with open(self.err) as f:
            return [x for x in f if not x.startswith("{")]

    def lines(self):
        """The readings written; a process killed mid-line leaves a part."""
        with open(self.out) as f:
            text = f.read()
        lines = text.split("\n")
        return lines[:-1]


def read_files(d):
    got = {}
    for name in os.listdir(d):
        with open(os.path.join(d, name)) as f:
            got[name] = f.read()
    return got


def wait_for(what, condition, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return
        time.sleep(0.2)
    raise AssertionError("timed out waiting for " + what)


class BrokerTest(unittest.TestCase):
    def setUp(self):
        # A topology of its own; the name also decides which queues the
        # exchange hashes the sources onto.
        self.name = "tessel." + self._testMethodName[len("test_"):]
        self.dir = tempfile.mkdtemp(dir=workdir)

    def publish(self, readings, *args):
        r = run("publish", "--readings", "--broker", broker.url(), "--name", self.name, *args,
                stdin=readings)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def expected(self, readings, *send_args):
        """What a receiver gets for these readings, packet by packet."""
        sent = run("send", *send_args, stdin=readings)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = run("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.splitlines()

    def assert_none_wrong(self, lines, expected):
        known = set(expected)
        wrong = [x for x in lines if x not in known]
        self.assertEqual(wrong, [], "readings that no packet carried")

    def pika(self, script, *args):
        """Runs a pika script (BIND, DRAIN) with the broker's port first."""
        r = subprocess.run([python_with_pika(), "-c", script, str(broker.port), *args],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def dead_letters(self):
        return [json.loads(x) for x in self.pika(DRAIN, self.name + ".failed").splitlines()]


def python_with_pika():
    """An interpreter that imports pika: this one, or Debian's."""
    for python in (sys.executable, "/usr/bin/python3"):
        r = subprocess.run([python, "-c", "import pika"], capture_output=True)
        if r.returncode == 0:
            return python
    raise AssertionError("no Python with pika: scripts/install-deps installs python3-pika")


BIND = """
import pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
ch.exchange_declare(sys.argv[3], "fanout", durable=True)
ch.queue_declare(sys.argv[2], durable=True)
ch.queue_bind(sys.argv[2], sys.argv[3])
c.close()
"""

DRAIN = """
import pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
while True:
    method, _, body = ch.basic_get(sys.argv[2], auto_ack=True)
    if method is None:
        break
    print(body.decode())
c.close()
"""

# Publishes messages given as routing key and hex body to the exchange.
PUBLISH_RAW = """
import pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
for key, body in zip(sys.argv[3::2], sys.argv[4::2]):
    ch.basic_publish(sys.argv[2], key, bytes.fromhex(body) if body[0] != "*" else
                     b"x" * int(body[1:]))
c.close()
"""

# Publishes packets (base64) to the exchange with the place headers, each
# argument "KEY EPOCH SEQ PACKET".
PUBLISH_PLACED = """
import base64, pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
for arg in sys.argv[3:]:
    key, epoch, seq, packet = arg.split()
    ch.basic_publish(sys.argv[2], key, base64.b64decode(packet), pika.BasicProperties(
        headers={"x-tessel-epoch": epoch, "x-tessel-seq": seq}))
c.close()
"""

# Drains a queue: each message as JSON with its length and the reason of its x-death entry.
DRAIN_RAW = """
import json, pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
while True:
    method, props, body = ch.basic_get(sys.argv[2], auto_ack=True)
    if method is None:
        break
    reason = ((props.headers or {}).get("x-death") or [{}])[0].get("reason", "")
    if isinstance(reason, bytes):
        reason = reason.decode()
    print(json.dumps({"len": len(body), "reason": reason}))
c.close()
"""

# Declares a queue as an older version did: single active consumer only.
OLD_QUEUE = """
import pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
c.channel().queue_declare(sys.argv[2], durable=True,
                          arguments={"x-single-active-consumer": True})
c.close()
"""


class OneIngestTest(BrokerTest):

    def test_recording_by_seven_sources_exact(self):
        readings = recording(2000)
        want = self.expected(readings)
        ing = Ingester(self, self.name)
        self.publish(readings)
        wait_for("every reading", lambda: ing.status()["readings"] >= len(want))
        self.assertEqual(ing.kill(signal.SIGTERM), 0, ing.messages())
        got = ing.lines()
        final = ing.status()
        self.assertTrue(final["final"])
        self.assertEqual((final["readings"], final["failed"]), (len(want), 0))
        self.assertEqual(sorted(got), sorted(want))
        # Each source's readings in the order they were made.
        by_source = collections.defaultdict(list)
        for line in want:
            by_source[source_of(line)].append(line)
        self.assertEqual(sorted(by_source), list(range(1, 8)))
        for aid, lines in by_source.items():
            self.assertEqual([x for x in got if source_of(x) == aid], lines, "source %d" % aid)

    def test_redelivered_packet_applied_again_exactly(self):
        readings = recording(3)
        sent = run("send", stdin=readings).stdout.splitlines()
        # Every packet twice in a row, as a broker redelivers one whose
        # acknowledgement it did not get.
        twice = "".join(p + "\n" + p + "\n" for p in sent)
        ing = Ingester(self, self.name)
        r = run("publish", "--broker", broker.url(), "--name", self.name, stdin=twice)
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("every packet", lambda: ing.status()["readings"] >= 2 * len(sent))
        self.assertEqual(ing.kill(signal.SIGTERM), 0, ing.messages())
        want = self.expected(readings)
        got = ing.lines()
        for aid in range(1, 8):
            mine = [x for x in want if source_of(x) == aid]
            self.assertEqual([x for x in got if source_of(x) == aid],
                             [x for x in mine for _ in (0, 1)])

    def test_failed_packets_are_dead_lettered(self):
        readings = recording(4)
        sent = run("send", stdin=readings).stdout.splitlines()
        # Without the full packets of the first row, the differences and
        # heartbeats of sources 1 to 7 have no template.
        ing = Ingester(self, self.name)
        r = run("publish", "--broker", broker.url(), "--name", self.name,
                stdin="\n".join(sent[7:]) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("every packet", lambda: ing.status()["failed"] == len(sent) - 7)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        self.assertEqual(ing.lines(), [])
        letters = self.dead_letters()
        self.assertEqual(len(letters), len(sent) - 7)
        self.assertEqual({x["error"].split(":")[0] for x in letters}, {"sequence_gap"})
        self.assertEqual(sorted(x["packet_b64"] for x in letters), sorted(sent[7:]))
        self.assertTrue(all(x["queue"].startswith(self.name + ".packets.") for x in letters))
        self.assertIn("sequence_gap", "".join(ing.messages()))

    def test_output_survives_restarts_and_rotation(self):
        out = os.path.join(self.dir, "out.jsonl")
        # What an earlier member wrote, ending in a line it was killed in.
        with open(out, "w") as f:
            f.write("earlier\n{\"torn")
        rows = recording(9).splitlines(keepends=True)
        batches = ["".join(rows[at:at + 21]) for at in (0, 21, 42)]
        wants = [self.expected(b) for b in batches]

        def lines(path):
            """The file's lines, sorted (queues interleave), and whether it
            ends in a newline."""
            with open(path) as f:
                text = f.read()
            return sorted(text.splitlines()), text.endswith("\n")

        def lines_of(want):
            return sorted(want), True

        ing = Ingester(self, self.name, out=out)
        self.publish(batches[0])
        wait_for("the first readings", lambda: len(lines(out)[0]) > len(wants[0]))
        self.assertEqual(lines(out), lines_of(["earlier", *wants[0]]))

        # Rotation: the file moves away, SIGHUP opens a new one.
        os.rename(out, out + ".1")
        ing.proc.send_signal(signal.SIGHUP)
        wait_for("the new file", lambda: os.path.exists(out))
        self.publish(batches[1])
        wait_for("the second readings", lambda: len(lines(out)[0]) >= len(wants[1]))
        self.assertEqual(lines(out), lines_of(wants[1]))
        self.assertEqual(lines(out + ".1"), lines_of(["earlier", *wants[0]]))

        # A restarted member appends.
        ing.kill()
        again = Ingester(self, self.name, out=out)
        self.publish(batches[2])
        wait_for("the third readings",
                 lambda: len(lines(out)[0]) >= len(wants[1]) + len(wants[2]))
        self.assertEqual(again.kill(signal.SIGTERM), 0, again.messages())
        self.assertEqual(lines(out), lines_of(wants[1] + wants[2]))

    def test_out_exchange(self):
        readings = recording(5)
        want = self.expected(readings)
        exchange = self.name + ".readings"
        # With no queue bound to the exchange the first reading comes back:
        # the command stops and acknowledges nothing.
        first = Ingester(self, self.name, "--out-exchange", exchange)
        self.publish(readings)
        self.assertEqual(first.proc.wait(timeout=60), 3)
        self.assertIn("no queue is bound", "".join(first.messages()))
        self.pika(BIND, exchange, exchange)
        second = Ingester(self, self.name, "--out-exchange", exchange)
        wait_for("every reading", lambda: second.status()["readings"] >= len(want))
        got = [json.loads(x) for x in self.pika(DRAIN, exchange).splitlines()]
        self.assertEqual(sorted(json.dumps(x, sort_keys=True) for x in got),
                         sorted(json.dumps(json.loads(x), sort_keys=True) for x in want))

    def test_publish_stops_at_the_first_refused_packet(self):
        # Each queue takes 3 packets, then the broker refuses (nacks) more.
        broker.ctl("set_policy", "--apply-to", "queues", self.name,
                   "^" + self.name.replace(".", "\\.") + "\\.packets\\.",
                   '{"max-length":3,"overflow":"reject-publish"}')
        self.addCleanup(broker.ctl, "clear_policy", self.name)
        readings = recording(10)
        sender = os.path.join(self.dir, "sender")
        r = run("publish", "--readings", "--broker", broker.url(), "--name", self.name,
                "--window", "1", "--registry", sender, stdin=readings)
        self.assertEqual(r.returncode, 1, r.stderr)
        refused = [x for x in r.stderr.splitlines() if "nack" in x]
        self.assertEqual(len(refused), 1, r.stderr)
        self.assertIn("stopped at the first refused packet", r.stderr)
        confirmed = int(r.stderr.split(" packets confirmed")[0].split()[-1])
        self.assertLess(confirmed, 8 * 3 + 1)
        # Nothing after the refused packet went out.
        waiting = broker.ctl("list_queues", "-q", "name", "messages")
        total = sum(int(x.split()[1]) for x in waiting.splitlines()
                    if x.startswith(self.name + ".packets."))
        self.assertEqual(total, confirmed)
        # The refused source starts afresh in the sender's next process;
        # the others carry on from their registry files.
        source = int(refused[0].split("source ")[1].split(":")[0])
        files = {int(os.path.splitext(f)[0]) for _, _, fs in os.walk(sender) for f in fs
                 if f.endswith(".json")}
        self.assertNotIn(source, files)
        self.assertTrue(files)

    def test_poison_messages_are_dead_lettered_by_the_broker(self):
        readings = recording(3)
        want = self.expected(readings)
        packets = run("send", stdin=readings).stdout.splitlines()
        source_1 = base64.b64decode(packets[0]).hex()
        poison = [("1", "*100001"),  # one byte too large
                  ("2", "0102"),  # shorter than a packet header
                  ("2", source_1)]  # a packet of source 1 under source 2's key
        base = self.name
        # Quorum queues dead-letter a rejected message as classic ones do.
        for queue_type in ("classic", "quorum"):
            with self.subTest(queue_type=queue_type):
                self.name = base + "-" + queue_type
                ing = Ingester(self, self.name, "--max-message", "100000", "--queue-type",
                               queue_type)
                self.publish("", "--queue-type", queue_type)
                args = [x for p in poison for x in p]
                self.pika(PUBLISH_RAW, self.name + ".packets", *args)
                # The member goes on with the packets after them.
                self.publish(readings, "--queue-type", queue_type)
                wait_for("every reading", lambda: ing.status()["readings"] >= len(want))
                self.assertEqual(ing.kill(signal.SIGTERM), 1)
                self.assertEqual(ing.status()["failed"], 3)
                self.assertEqual(sorted(ing.lines()), sorted(want))
                letters = [json.loads(x)
                           for x in self.pika(DRAIN_RAW, self.name + ".failed").splitlines()]
                self.assertEqual(sorted((x["len"], x["reason"]) for x in letters),
                                 sorted((len(b) // 2 if b[0] != "*" else int(b[1:]), "rejected")
                                        for _, b in poison))
                messages = "".join(ing.messages())
                for why in ("more than --max-message 100000", "shorter than a packet header",
                            "its header names source 1"):
                    self.assertIn(why, messages)

    def test_amplifying_packets_are_dead_lettered(self):
        # A full packet of a long reading, then heartbeats of 16 bytes that
        # would each repeat it, then a short reading of the same source.
        long = "7;D1.1.AYvP5WgA|" + "".join("s%d>K.C:1|" % i for i in range(400))
        short = "7;D1.1.AYvP5WgA|t1>K.C:TVK|"
        readings = long + "\n" + long + "\n" + long + "\n" + short + "\n"
        want = self.expected(readings)[-1:]
        ing = Ingester(self, self.name, "--max-reading", "1000")
        self.publish(readings)
        wait_for("every packet", lambda: ing.status()["readings"] + ing.status()["failed"] >= 4)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        self.assertEqual((ing.status()["readings"], ing.status()["failed"]), (1, 3))
        self.assertEqual(ing.lines(), want)
        letters = self.dead_letters()
        self.assertEqual([x["error"] for x in letters], ["reading_too_large"] * 3)
        self.assertEqual([base64.b64decode(x["packet_b64"])[0] for x in letters],
                         [FULL, 127, 127])
        self.assertIn("reading_too_large (the packet's reading is longer than --max-reading",
                      "".join(ing.messages()))

    def test_routing_keys_in_error_lines_are_escaped(self):
        ing = Ingester(self, self.name)
        self.publish("")
        self.pika(PUBLISH_RAW, self.name + ".packets", "\x1b]0;owned\x07\u202e", "0102")
        wait_for("the refusal", lambda: ing.status()["failed"] == 1)
        ing.kill(signal.SIGTERM)
        with open(ing.err, "rb") as f:
            err = f.read()
        self.assertIn(b"source \\x1b]0;owned\\x07\\u202e: not_a_packet", err)
        for raw in (b"\x1b", b"\x07", "\u202e".encode()):
            self.assertNotIn(raw, err)

    def test_a_packet_whose_predecessor_was_not_applied_is_refused(self):
        # Source 1 alone, some packets full.
        rows = [x for x in recording(14).splitlines(keepends=True) if x.startswith("1;")]
        sent = run("send", "--refresh", "5", stdin="".join(rows)).stdout.splitlines()
        want = self.expected("".join(rows), "--refresh", "5")
        fulls = [i for i, x in enumerate(want)
                 if json.loads(x)["__packet_meta__"]["base_cmd"] == FULL]
        self.assertGreaterEqual(fulls[1], 4, "send --refresh 5")
        f1, f2 = fulls[1], fulls[2]
        e, f = "00000000000000e1", "00000000000000f2"
        # (packet, epoch, seq, what the holder does with it)
        cases = [(0, e, 1, "applied"),
                 (1, e, 2, "applied"),
                 (3, e, 4, "sequence_gap"),  # 2 is missing
                 (2, e, 3, "sequence_gap"),  # late: the gap lasts until a full packet
                 (f1, e, f1 + 1, "applied"),  # full
                 (f1 + 1, e, f1 + 2, "applied"),
                 (f1 + 1, e, f1 + 2, "applied"),  # redelivered: the same reading again
                 (f1, e, f1 + 1, "sequence_stale"),  # older than what was applied
                 (f1 + 2, f, 1, "sequence_gap"),  # a difference of a sender that started afresh
                 (f1 + 3, e, f1 + 4, "sequence_gap"),
                 (f2, f, 2, "applied")]  # full: any epoch
        self.assertEqual(fulls[1:3], [f1, f2])
        self.assertLess(f1 + 3, f2)
        ing = Ingester(self, self.name)
        self.publish("")
        self.pika(PUBLISH_PLACED, self.name + ".packets",
                  *["1 %s %d %s" % (ep, seq, sent[i]) for i, ep, seq, _ in cases])
        refused = [c for c in cases if c[3] != "applied"]
        wait_for("every packet", lambda: ing.status()["readings"] + ing.status()["failed"]
                 >= len(cases))
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        self.assertEqual(ing.lines(), [want[c[0]] for c in cases if c[3] == "applied"])
        self.assertEqual(ing.status()["gaps"], len(refused))
        letters = self.dead_letters()
        self.assertEqual([(x["error"].split(":")[0], x["packet_b64"]) for x in letters],
                         [(c[3], sent[c[0]]) for c in refused])

    def test_topology_of_an_older_version_is_refused_clearly(self):
        self.pika(OLD_QUEUE, self.name + ".packets.0")
        for command in ("publish", "ingest"):
            with self.subTest(command=command):
                r = run(command, "--broker", broker.url(), "--name", self.name, stdin="")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("exists with other arguments", r.stderr)
                self.assertIn("Upgrading a topology", r.stderr)

    def test_topology_is_idempotent_and_keeps_its_n(self):
        self.publish("")
        self.publish("", "--queues", "8")
        r = run("publish", "--broker", broker.url(), "--name", self.name, "--queues", "4",
                stdin="")
        self.assertEqual(r.returncode, 3)
        self.assertIn("another number of queues", r.stderr)
        r = run("ingest", "--broker", broker.url(), "--name", self.name, "--queues", "9")
        self.assertEqual(r.returncode, 3)


class MembersTest(BrokerTest):
    HAND_BACK = "1"
    QUEUES = 4

    def share(self, k):
        return {i for i in range(self.QUEUES) if i % 2 == k - 1}

    def settle(self, *members):
        """Waits until the members run, then for two hand-backs: each
        member's share is then its own."""
        for m in members:
            wait_for("a status line", lambda: m.statuses())
        time.sleep(2.5 * float(self.HAND_BACK))

    def member(self, k, *args):
        return Ingester(self, self.name, "--queues", str(self.QUEUES), "--member", "%d/2" % k,
                        "--hand-back", self.HAND_BACK, *args)

    CHUNKS = 20

    def chunks(self, readings):
        lines = readings.splitlines(keepends=True)
        size = (len(lines) + self.CHUNKS - 1) // self.CHUNKS
        return ["".join(lines[at:at + size]) for at in range(0, len(lines), size)]

    def expected_in_chunks(self, readings, *send_args):
        """The readings of the packets publish_slowly makes: one sending
        process per chunk, carrying on from the registry."""
        root = os.path.join(self.dir, "expected-sender")
        sent = ""
        for chunk in self.chunks(readings):
            r = run("send", "--registry", root, *send_args, stdin=chunk)
            self.assertEqual(r.returncode, 0, r.stderr)
            sent += r.stdout
        got = run("receive", stdin=sent)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.splitlines()

    def publish_slowly(self, chunks, *args):
        """Publishes `chunks` of readings from a thread, as sources send over
        time; the sender keeps its templates in a registry between chunks."""
        def go():
            for chunk in chunks:
                self.publish(chunk, *self.sender_args(*args))
                time.sleep(0.05)

        t = threading.Thread(target=go)
        t.start()
        return t

    def sender_args(self, *args):
        return ("--queues", str(self.QUEUES), "--registry", os.path.join(self.dir, "sender"),
                *args)

    def test_two_members_each_hold_their_half(self):
        readings = recording(300)
        want = self.expected(readings)
        a = self.member(1)
        b = self.member(2)
        # b subscribed behind a on every queue; a hands b's share back.
        self.settle(a, b)
        self.publish(readings, "--queues", str(self.QUEUES))
        wait_for("every reading",
                 lambda: a.status()["readings"] + b.status()["readings"] >= len(want))
        # A standby queue goes back within a hand-back interval; a loaded
        # machine may take a few.
        wait_for("each member to hold only its share",
                 lambda: set(a.status()["held"]) <= self.share(1)
                 and set(b.status()["held"]) <= self.share(2))
        sa, sb = a.status(), b.status()
        self.assertEqual(a.kill(signal.SIGTERM), 0, a.messages())
        self.assertEqual(b.kill(signal.SIGTERM), 0, b.messages())
        self.assertTrue(sa["held"] and sb["held"])
        self.assertLessEqual(set(sa["held"]), self.share(1))
        self.assertLessEqual(set(sb["held"]), self.share(2))
        got = a.lines() + b.lines()
        self.assert_none_wrong(got, want)
        self.assertEqual(set(got), set(want))
        self.assertFalse({source_of(x) for x in a.lines()} & {source_of(x) for x in b.lines()})

    def kill_mid_stream(self, a, b, readings, want, *publish_args):
        """Kills a in the middle of one sending process's stream, once every
        reading published before was written: b then takes a's queues where
        that stream goes on with heartbeats and differences. (A new sending
        process starts each template with a full packet, so a kill between
        two processes would show nothing.)"""
        chunks = self.chunks(readings)
        cut = len(chunks) // 4
        self.publish_slowly(chunks[:cut], *publish_args).join()
        lines = chunks[cut].splitlines(keepends=True)
        # Ten readings of each of the 7 sources: their next packets are
        # their 11th, none a --refresh 8 full one.
        half = 70
        published = sum(len(c.splitlines()) for c in chunks[:cut]) + half
        publisher = subprocess.Popen(
            [TESSEL, "publish", "--readings", "--broker", broker.url(), "--name", self.name,
             *self.sender_args(*publish_args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        publisher.stdin.write("".join(lines[:half]))
        publisher.stdin.flush()
        wait_for("every reading published so far",
                 lambda: len(a.lines()) + len(b.lines()) >= published)
        self.assertTrue(a.status()["held"])
        a.kill()
        _, err = publisher.communicate("".join(lines[half:]), timeout=120)
        self.assertEqual(publisher.returncode, 0, err)
        self.publish_slowly(chunks[cut + 1:], *publish_args).join()

    def test_sigkill_with_shared_root_loses_nothing(self):
        readings = recording(400)
        want = self.expected_in_chunks(readings)
        root = os.path.join(self.dir, "shared")
        a = self.member(1, "--registry", root, "--shared")
        b = self.member(2, "--registry", root, "--shared")
        self.settle(a, b)
        self.kill_mid_stream(a, b, readings, want)
        wait_for("b to hold every queue", lambda: set(b.status()["held"]) == set(range(self.QUEUES))
                 or set(x for x in a.lines() + b.lines() if x) >= set(want))
        wait_for("every reading", lambda: set(a.lines() + b.lines()) >= set(want))
        sb = b.status()
        self.assertEqual(b.kill(signal.SIGTERM), 0, b.messages())
        self.assertEqual(sb["failed"], 0)
        got = a.lines() + b.lines()
        self.assert_none_wrong(got, want)
        self.assertEqual(set(got), set(want))
        # Duplicates are the packets a received and b was given again.
        self.assertLessEqual(len(got) - len(want), sb["redelivered"] + 1)

    def test_sigkill_without_shared_root_fails_visibly_then_recovers(self):
        readings = recording(600)
        refresh = ("--refresh", "8")
        want = self.expected_in_chunks(readings, *refresh)
        a = self.member(1, "--registry", os.path.join(self.dir, "a"))
        b = self.member(2, "--registry", os.path.join(self.dir, "b"))
        self.settle(a, b)
        self.kill_mid_stream(a, b, readings, want, *refresh)
        a_share_sources = {source_of(x) for x in a.lines() if x}
        wait_for("b to finish",
                 lambda: b.status()["readings"] + b.status()["failed"] + len(a.lines())
                 >= len(want))
        time.sleep(1.5)
        sb = b.status()
        self.assertGreater(sb["failed"], 0)
        got_a, got_b = a.lines(), b.lines()
        self.assert_none_wrong(got_a + got_b, want)
        # From its first full packet that b received on, each of a's
        # sources is exact again.
        for aid in a_share_sources:
            mine = [x for x in want if source_of(x) == aid]
            on_b = [x for x in got_b if source_of(x) == aid]
            firsts = [i for i, x in enumerate(on_b)
                      if json.loads(x)["__packet_meta__"]["base_cmd"] == FULL]
            self.assertTrue(firsts, "source %d never recovered" % aid)
            tail = on_b[firsts[0]:]
            self.assertEqual(tail, mine[mine.index(tail[0]):], "source %d" % aid)
        letters = self.dead_letters()
        self.assertEqual(len(letters), sb["failed"])

        # The killed member returns, behind b in every line: within the
        # hand-back interval b gives its queues back.
        a2 = self.member(1, "--registry", os.path.join(self.dir, "a"))
        self.settle(a2)
        more = recording(620).splitlines(keepends=True)[600 * 7:]
        self.publish("".join(more), "--queues", str(self.QUEUES), "--registry",
                     os.path.join(self.dir, "sender"), *refresh)
        wait_for("a2 to hold its share", lambda: a2.status()["held"])
        wait_for("b to hand a2's share back",
                 lambda: set(a2.status()["held"]) <= self.share(1)
                 and set(b.status()["held"]) <= self.share(2))
        self.assertEqual(b.kill(signal.SIGTERM), 1)
        a2.kill(signal.SIGTERM)


class FencingTest(BrokerTest):
    """Members that lost their queue never save over the next holder's."""

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.dir, "shared")

    def member(self, *args, root=None):
        return Ingester(self, self.name, "--queues", "1", "--registry", root or self.root,
                        "--shared", *args)

    def test_a_member_whose_queue_was_taken_saves_nothing(self):
        rows = recording(12).splitlines(keepends=True)
        want = self.expected_rows(rows)
        a = self.member()
        sender = ("--queues", "1", "--registry", os.path.join(self.dir, "sender"))
        self.publish("".join(rows[:21]), *sender)
        wait_for("the first readings", lambda: a.status()["readings"] >= 21)
        # Another member takes the queue, as after a stall of this one.
        path = os.path.join(self.root, self.name + ".packets.0", ".tessel-generation")
        with open(path) as f:
            taken = int(f.read())
        with open(path, "w") as f:
            f.write("%d\n" % (taken + 1))
        places = os.path.join(self.root, self.name + ".packets.0", ".tessel-places")
        before = read_files(places)
        self.publish("".join(rows[21:49]), *sender)
        self.publish("".join(rows[49:]), *sender)
        self.assertEqual(a.proc.wait(timeout=60), 3)
        self.assertIn("another member took", "".join(a.messages()))
        self.assertEqual(a.lines(), want[:21])
        self.assertEqual(read_files(places), before)
        # The next holder carries on from the files, exactly.
        b = self.member()
        wait_for("the other readings", lambda: b.status()["readings"] >= len(want) - 21)
        self.assertEqual(b.kill(signal.SIGTERM), 0, b.messages())
        self.assertEqual(b.lines(), want[21:])

    def test_a_stopped_member_applies_nothing_after_it_continues(self):
        rows = recording(12).splitlines(keepends=True)
        want = self.expected_rows(rows)
        sender = ("--queues", "1", "--registry", os.path.join(self.dir, "sender"))
        a = self.member("--heartbeat", "1")
        wait_for("a status line", lambda: a.statuses())
        b = self.member("--heartbeat", "1")
        self.publish("".join(rows[:21]), *sender)
        wait_for("a's readings", lambda: a.status()["readings"] >= 21)
        a.proc.send_signal(signal.SIGSTOP)
        try:
            # The broker sends these ahead to a, then gives them to b.
            self.publish("".join(rows[21:49]), *sender)
            wait_for("b to take the queue", lambda: b.status()["held"] == [0])
            self.publish("".join(rows[49:]), *sender)
            wait_for("b's readings", lambda: b.status()["readings"] >= len(want) - 21)
        finally:
            a.proc.send_signal(signal.SIGCONT)
        self.assertEqual(a.proc.wait(timeout=60), 3)
        # It notices its silence, or the lost connection, before it applies.
        self.assertRegex("".join(a.messages()), "longer than the heartbeat|lost the connection")
        self.assertEqual(a.lines(), want[:21])
        self.assertEqual(b.kill(signal.SIGTERM), 0, b.messages())
        self.assertEqual(b.lines(), want[21:])

    def test_shared_root_that_is_not_shared_is_refused(self):
        first = self.member()
        wait_for("a status line", lambda: first.statuses())
        again = self.member()
        wait_for("a status line", lambda: again.statuses())
        other = os.path.join(self.dir, "not-mounted")
        r = run("ingest", "--broker", broker.url(), "--name", self.name, "--queues", "1",
                "--registry", other, "--shared")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("is not the registry root", r.stderr)
        self.assertIn("no %s/.tessel-shared" % other, r.stderr)

    def test_planted_state_files_are_refused_with_their_reason(self):
        # A FIFO would hang a member that opened it; a link would make it
        # read, or lock, a file elsewhere.
        os.makedirs(self.root, mode=0o700)
        marker = os.path.join(self.root, ".tessel-shared")
        os.mkfifo(marker)
        r = run("ingest", "--broker", broker.url(), "--name", self.name, "--queues", "1",
                "--registry", self.root, "--shared", timeout=60)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("cannot read %s: a FIFO" % marker, r.stderr)
        os.remove(marker)
        queue = os.path.join(self.root, self.name + ".packets.0")
        os.makedirs(queue, mode=0o700)
        generation = os.path.join(queue, ".tessel-generation")
        os.symlink("/dev/zero", generation)
        a = self.member()
        self.publish(recording(1), "--queues", "1")
        self.assertEqual(a.proc.wait(timeout=60), 1)
        self.assertIn("cannot open %s: a symbolic link, not followed" % generation,
                      "".join(a.messages()))

    def expected_rows(self, rows):
        """What a receiver gets for the three publishing processes of a
        test, one sender registry carried between them."""
        root = os.path.join(self.dir, "expected-sender")
        sent = ""
        for part in (rows[:21], rows[21:49], rows[49:]):
            r = run("send", "--registry", root, stdin="".join(part))
            self.assertEqual(r.returncode, 0, r.stderr)
            sent += r.stdout
        got = run("receive", stdin=sent)
        self.assertEqual(got.returncode, 0, got.stderr)
        return got.stdout.splitlines()


class SecurityTest(BrokerTest):
    def password_file(self, text):
        path = os.path.join(self.dir, "password")
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(text + "\n")
        return path

    def tls(self, user=LIMITED_USER, ca="ca.pem"):
        return ["--broker", "amqps://localhost:%d/" % broker.tls_port, "--user", user,
                "--password-file", self.password_file(LIMITED_PASSWORD),
                "--cacert", tls_files[ca], "--cert", tls_files["client.pem"],
                "--key", tls_files["client.key"]]

    def test_tls_and_a_limited_user(self):
        readings = recording(20)
        want = self.expected(readings)
        r = run("publish", "--readings", "--name", self.name, *self.tls(), stdin=readings)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(self.dir, "out.jsonl")
        with open(os.path.join(self.dir, "err"), "w") as err:
            p = subprocess.Popen([TESSEL, "ingest", "--name", self.name, "--json", "-o", out,
                                  *self.tls()], stderr=err)
        try:
            def done():
                if not os.path.exists(out):
                    return False
                with open(out) as f:
                    return len(f.readlines()) >= len(want)
            wait_for("every reading", done)
        finally:
            p.terminate()
            self.assertEqual(p.wait(timeout=60), 0)
        with open(out) as f:
            self.assertEqual(sorted(f.read().splitlines()), sorted(want))

    def test_refusals(self):
        cases = [
            # the limited user outside its names
            (["publish", "--name", "other", *self.tls()], "ACCESS_REFUSED"),
            # a broker certificate from another CA
            (["publish", "--name", self.name, *self.tls(ca="other-ca.pem")], "cannot connect"),
            # a wrong password
            (["publish", "--name", self.name, "--broker", broker.url(LIMITED_USER, "wrong")],
             "refused user 'tessel-dev'"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run(*args, stdin="")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(message, r.stderr)


# Tries each operation "OP:NAME" (consume, get, purge or delete a queue;
# publish to an exchange, confirmed) as the given user, each on a fresh
# connection; prints a JSON object of the outcomes: "ok" or the broker's
# reply code.
TRY_AS = """
import json, pika, sys
port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
outcomes = {}
for op in sys.argv[4:]:
    what, name = op.split(":", 1)
    c = pika.BlockingConnection(pika.ConnectionParameters(
        "127.0.0.1", port, credentials=pika.PlainCredentials(user, password)))
    ch = c.channel()
    try:
        if what == "consume":
            ch.basic_consume(name, lambda *a: None)
        elif what == "get":
            ch.basic_get(name)
        elif what == "purge":
            ch.queue_purge(name)
        elif what == "delete":
            ch.queue_delete(name)
        elif what == "publish":
            ch.confirm_delivery()
            ch.basic_publish(name, "1", b"forged")
        outcomes[op] = "ok"
    except pika.exceptions.ChannelClosedByBroker as e:
        outcomes[op] = e.reply_code
    if c.is_open:
        c.close()
print(json.dumps(outcomes))
"""


class LeastPrivilegeTest(BrokerTest):
    """The topology declared once by an administrator; a sender and a
    member with the broker permissions docs/security.md gives."""

    def add_user(self, user, configure, write, read):
        broker.ctl("add_user", user, "pw-" + user)
        broker.ctl("set_permissions", "-p", "/", user, configure, write, read)
        return broker.url(user, "pw-" + user)

    def try_as(self, user, *ops):
        return json.loads(self.pika(TRY_AS, user, "pw-" + user, *ops))

    def test_write_only_sender_and_read_only_member(self):
        n = re.escape(self.name)
        r = run("topology", "declare", "--broker", broker.url(), "--name", self.name,
                "--queues", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        sender = self.add_user("sender-lp", "^$", "^%s\\.packets$" % n, "^$")
        member = self.add_user("member-lp", "^%s\\.(member\\.[0-9]+|shared-root\\.lock)$" % n,
                               "^%s\\.(failed|shared-root)$" % n,
                               "^%s\\.(packets\\.[0-9]+|shared-root)$" % n)
        common = ("--name", self.name, "--queues", "4")
        readings = recording(6)
        sent = run("send", stdin=readings).stdout.splitlines()
        want = self.expected(readings)
        ing = Ingester(self, self.name, "--broker", member, *common, "--no-declare",
                       "--registry", os.path.join(self.dir, "root"), "--shared")
        # The packets of the first row, and after them, as a sender out of
        # step would send them, the second row's differences again: those
        # are dead-lettered by the member.
        for packets in (sent, sent[7:14]):
            r = run("publish", "--broker", sender, *common, "--no-declare",
                    stdin="".join(p + "\n" for p in packets))
            self.assertEqual(r.returncode, 0, r.stderr)
        wait_for("every packet", lambda: ing.status()["readings"] + ing.status()["failed"]
                 >= len(sent) + 7)
        self.assertEqual(ing.kill(signal.SIGTERM), 1, ing.messages())
        self.assertEqual(sorted(ing.lines()), sorted(want))
        self.assertEqual(len(self.dead_letters()), 7)

        # Declaring takes configure permission, which neither has.
        for command, url in (("publish", sender), ("ingest", member)):
            with self.subTest(command=command):
                r = run(command, "--broker", url, *common, stdin="")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("ACCESS_REFUSED", r.stderr)
        # The sender writes and does nothing else; the member reads its
        # queues, and can neither forge packets, delete queues nor read the
        # dead letters.
        queue, failed = self.name + ".packets.0", self.name + ".failed"
        refused = 403
        self.assertEqual(self.try_as("sender-lp", "consume:" + queue, "get:" + queue,
                                     "purge:" + queue, "delete:" + queue, "get:" + failed,
                                     "publish:" + failed, "publish:" + self.name + ".packets"),
                         {"consume:" + queue: refused, "get:" + queue: refused,
                          "purge:" + queue: refused, "delete:" + queue: refused,
                          "get:" + failed: refused, "publish:" + failed: refused,
                          "publish:" + self.name + ".packets": "ok"})
        self.assertEqual(self.try_as("member-lp", "publish:" + self.name + ".packets",
                                     "publish:", "delete:" + queue, "get:" + failed),
                         {"publish:" + self.name + ".packets": refused, "publish:": refused,
                          "delete:" + queue: refused, "get:" + failed: refused})
        # A sender's user cannot take the group's packets by running ingest.
        r = run("ingest", "--broker", sender, *common, "--no-declare")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("ACCESS_REFUSED", r.stderr)

    def test_no_declare_refuses_a_missing_topology(self):
        for command in ("publish", "ingest"):
            with self.subTest(command=command):
                r = run(command, "--broker", broker.url(), "--name", self.name, "--no-declare",
                        stdin="")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn("tessel topology declare", r.stderr)
        r = run("topology", "check", "--broker", broker.url(), "--name", self.name)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("is missing", r.stderr)
        # Nothing was declared on the way.
        self.assertNotIn(self.name, broker.ctl("list_queues", "-q", "name"))

    def test_topology_check_counts_and_queue_type(self):
        common = ("--broker", broker.url(), "--name", self.name, "--queues", "2")
        r = run("topology", "declare", *common, "--queue-type", "quorum")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.publish(recording(1), "--queues", "2", "--no-declare")
        r = run("topology", "check", *common)
        self.assertEqual(r.returncode, 0, r.stderr)
        counts = [x.split() for x in r.stdout.splitlines()]
        self.assertEqual([x[0] for x in counts],
                         [self.name + ".packets.0", self.name + ".packets.1",
                          self.name + ".failed"])
        self.assertEqual(sum(int(x[1]) for x in counts), 7)
        types = dict(x.split() for x in broker.ctl("list_queues", "-q", "name", "type")
                     .splitlines() if x.startswith(self.name + "."))
        self.assertEqual(types, {self.name + ".packets.0": "quorum",
                                 self.name + ".packets.1": "quorum",
                                 self.name + ".failed": "quorum",
                                 self.name + ".shared-root": "quorum"})
        # A declaring command of another queue type is refused, naming it.
        r = run("publish", *common, stdin="")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("another queue type than classic", r.stderr)


class PythonExampleTest(BrokerTest):
    def test_pika_example_ingests_exactly(self):
        readings = recording(30)
        want = self.expected(readings)
        self.publish(readings)
        env = dict(os.environ, PYTHONPATH=os.environ.get("LX_PYTHONPATH", ""),
                   PYTHONDONTWRITEBYTECODE="1")
        if os.environ.get("LX_EXAMPLE_PRELOAD"):
            env.update(LD_PRELOAD=os.environ["LX_EXAMPLE_PRELOAD"], ASAN_OPTIONS="detect_leaks=0")
        r = subprocess.run([python_with_pika(), os.path.join(SOURCE_DIR, "examples",
                                                             "ingest_pika.py"),
                            "--url", "amqp://guest:guest@127.0.0.1:%d/%%2F" % broker.port,
                            "--name", self.name, "--max", str(len(want))],
                           capture_output=True, text=True, timeout=120, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()), sorted(want))


class NoBrokerTest(unittest.TestCase):
    """Runs without the module's broker."""

    def test_clear_error_not_a_hang(self):
        port = free_port()
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen()  # accepts, never answers
        self.addCleanup(silent.close)
        for url, message in [("amqp://127.0.0.1:%d/" % port, "cannot connect to the broker at "
                              "127.0.0.1:%d" % port),
                             ("amqp://127.0.0.1:%d/" % silent.getsockname()[1], "no AMQP broker answers")]:
            for command in ("publish", "ingest"):
                with self.subTest(command=command, url=url):
                    t = time.monotonic()
                    r = run(command, "--broker", url, "--connect-timeout", "2", timeout=30)
                    self.assertEqual(r.returncode, 3, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertLess(time.monotonic() - t, 20)

    def test_usage(self):
        for args, message in [(["--member", "3/2"], "--member"),
                              (["--shared"], "--shared needs --registry"),
                              (["--broker", "http://x"], "--broker needs"),
                              (["--cacert", "x"], "need an amqps://"),
                              (["--broker", "amqps://localhost/"], "needs --cacert")]:
            with self.subTest(args=args):
                r = run("ingest", *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
