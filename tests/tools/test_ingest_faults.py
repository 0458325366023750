"""The fault test of tessel ingest: three members under SIGKILLs at random
moments with restarts and one SIGSTOP past the broker's heartbeat, while
more than 200 changing sources are published, in each way of keeping state
(a shared registry root, a root per member, none, an SQLite file, a
PostgreSQL server). Every member's output, or the database's rows, is
compared with one `tessel receive` of the same packets, keyed by (source,
timestamp): no reading may be wrong; with a shared root or a database none
may be missing, and a database holds none twice; otherwise every missing
reading must be a dead letter with its reason. Prints the counts per mode.
Uses test_ingest's private broker, and starts a PostgreSQL server of its
own."""

import collections
import json
import os
import random
import sqlite3
import signal
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ingest as ti  # noqa: E402
from postgres import Postgres  # noqa: E402

MEMBERS = 3
QUEUES = 6
COPIES = 29  # of the recording's 7 sources: 203 sources
ROWS = 48
CHUNKS = 24
REFRESH = "10"
HEARTBEAT = 2
KILLS = 5
STOP_WAIT = 45


def setUpModule():
    ti.setUpModule()


def tearDownModule():
    ti.tearDownModule()


def many_sources(rows):
    """The recording's first `rows` rows, each source copied COPIES times
    under other ids; the values change as the recording's do."""
    out = []
    for line in ti.recording(rows).splitlines():
        aid, rest = line.split(";", 1)
        for c in range(COPIES):
            out.append("%d;%s\n" % (int(aid) + 100 * c, rest))
    return out


def key_of_reading(line):
    meta = json.loads(line)["__packet_meta__"]
    return meta["source_aid"], meta["timestamp_raw"]


class Slot:
    """One member number, restarted whenever its process ends, as a
    supervisor would; its processes append to one output file."""

    def __init__(self, test, name, k, args, output):
        self.test, self.name, self.k, self.args, self.output = test, name, k, args, output
        self.out = os.path.join(test.dir, "%s-member-%d.jsonl" % (name, k))
        self.proc = None
        self.exits = []
        self.messages = []
        self.start()

    def start(self):
        self.proc = ti.Ingester(self.test, self.name, "--queues", str(QUEUES), "--member",
                                "%d/%d" % (self.k, MEMBERS), "--hand-back", "1",
                                "--heartbeat", str(HEARTBEAT), *self.args, out=self.out,
                                output=self.output)

    def restart_if_ended(self):
        code = self.proc.proc.poll()
        if code is not None:
            self.exits.append(code)
            self.messages += self.proc.messages()
            self.start()

    def stop(self):
        code = self.proc.kill(signal.SIGTERM)
        self.exits.append(code)
        self.messages += self.proc.messages()


class FaultTest(ti.BrokerTest):
    MODES = {
        "shared": lambda self, k: ["--registry", os.path.join(self.dir, "shared"), "--shared"],
        "own": lambda self, k: ["--registry", os.path.join(self.dir, "own-%d" % k)],
        "none": lambda self, k: [],
    }
    DATABASES = ("sqlite", "postgresql")
    # Options of the publishing processes, per mode.
    PUBLISH = {}

    def rows(self, mode):
        """The readings the database of `mode` holds."""
        if mode == "sqlite":
            with sqlite3.connect(os.path.join(self.dir, "readings.db")) as db:
                return [r[0] for r in db.execute("SELECT reading FROM tessel_readings")]
        return [r[0] for r in self.postgres.query("SELECT reading FROM tessel_readings",
                                                  "faults")]

    def test_faults(self):
        readings = many_sources(ROWS)
        self.assertGreaterEqual(len({x.split(";")[0] for x in readings}), 200)
        size = (len(readings) + CHUNKS - 1) // CHUNKS
        chunks = ["".join(readings[at:at + size]) for at in range(0, len(readings), size)]
        # What one receiver gets for the packets the publishing processes
        # make: one sending process per chunk, carrying on from a registry.
        root = os.path.join(self.dir, "expected-sender")
        packets = []
        for chunk in chunks:
            r = ti.run("send", "--registry", root, "--refresh", REFRESH, stdin=chunk)
            self.assertEqual(r.returncode, 0, r.stderr)
            packets += r.stdout.splitlines()
        got = ti.run("receive", stdin="".join(p + "\n" for p in packets))
        self.assertEqual(got.returncode, 0, got.stderr)
        expected = {key_of_reading(x): x for x in got.stdout.splitlines()}
        self.assertEqual(len(expected), len(packets))
        for mode in self.MODES:
            with self.subTest(mode=mode):
                c = self.run_mode(mode, chunks, expected)
                reasons = ", ".join("%s %d" % kv for kv in sorted(c["reasons"].items()))
                # A file may hold a reading twice (at least once); a
                # database may not.
                twice = "-" if c["duplicate"] is None else str(c["duplicate"])
                print("fault test, %s: %d readings expected, %d wrong, %d missing,"
                      " %s rows twice, %d dead"
                      " letters (%s; %d of them written by another holder too), %d SIGKILLs,"
                      " %d SIGSTOP (%s)"
                      % (mode, c["readings"], c["wrong"], c["missing"], twice,
                         c["dead"],
                         reasons or "none", c["dead_written"], c["kills"], c["stops"],
                         c["detected"]),
                      file=sys.stderr)

    def run_mode(self, mode, chunks, expected):
        name = "%s.faults-%s" % (self.name, mode)
        rng = random.Random(32 + len(mode))
        database = mode in self.DATABASES
        if mode == "postgresql":
            self.postgres = Postgres()
            self.addCleanup(self.postgres.stop)
            self.postgres.start()
            self.postgres_url = self.postgres.create_database("faults")
        slots = [Slot(self, name, k, self.MODES[mode](self, k), output=not database)
                 for k in range(1, MEMBERS + 1)]
        for s in slots:
            ti.wait_for("a status line", lambda: s.proc.statuses())
        sender = os.path.join(self.dir, "sender-" + mode)
        done = threading.Event()
        failures = []

        def publish():
            try:
                for chunk in chunks:
                    r = ti.run("publish", "--readings", "--broker", ti.broker.url(), "--name",
                               name, "--queues", str(QUEUES), "--registry", sender,
                               "--refresh", REFRESH, *self.PUBLISH.get(mode, []), stdin=chunk)
                    if r.returncode != 0:
                        failures.append(r.stderr)
                        return
                    time.sleep(0.3)
            finally:
                done.set()

        publisher = threading.Thread(target=publish)
        publisher.start()
        kills = stops = 0
        stall = None
        detected = []
        deadline = time.monotonic() + 150
        while not done.is_set() or kills < KILLS or stops < 1:
            self.assertLess(time.monotonic(), deadline, "the faults took too long")
            time.sleep(rng.uniform(0.3, 1.5))
            for s in slots:
                if stall and s is stall[0]:
                    continue
                s.restart_if_ended()
            if stall:
                s, since = stall
                if time.monotonic() - since > 3 * HEARTBEAT:
                    s.proc.proc.send_signal(signal.SIGCONT)
                    t = time.monotonic()
                    code = s.proc.proc.wait(timeout=60)
                    detected.append("SIGSTOP for %.1f s, exit %d %.1f s after SIGCONT"
                                    % (t - since, code, time.monotonic() - t))
                    stall = None
                continue
            victim = rng.choice(slots)
            if stops < 1 and kills >= 2:
                stall = (victim, self.stop(name, victim, slots, detected, timed=mode == "shared"))
                stops += 1
            elif kills < KILLS or rng.random() < 0.3:
                victim.proc.kill()
                kills += 1
        publisher.join()
        self.assertEqual(failures, [])
        for s in slots:
            s.restart_if_ended()
        self.wait_drained(name)
        for s in slots:
            s.stop()
        output = []
        for s in slots:
            if database:
                continue
            with open(s.out) as f:
                text = f.read()
            self.assertTrue(text == "" or text.endswith("\n"), "a torn line in " + s.out)
            output += text.splitlines()
        duplicate = None
        if database:
            # PostgreSQL keeps a reading as jsonb, whose text orders members
            # otherwise: readings are compared as JSON values.
            output = self.rows(mode)
            keys = collections.Counter(key_of_reading(x) for x in output)
            duplicate = sum(n - 1 for n in keys.values())

            def same(x):
                want = expected.get(key_of_reading(x))
                return want is not None and json.loads(want) == json.loads(x)
        else:
            def same(x):
                return expected.get(key_of_reading(x)) == x
        wrong = [x for x in output if not same(x)]
        written = {key_of_reading(x) for x in output if same(x)}
        missing = set(expected) - written
        letters = self.dead_letter_keys(name)
        reasons = {}
        for key, why in letters:
            reasons[why.split(":")[0]] = reasons.get(why.split(":")[0], 0) + 1
        self.assertEqual(wrong, [], mode)
        if mode == "shared" or database:
            self.assertEqual(missing, set(), mode)
        self.assertIn(duplicate, (None, 0), mode)
        self.assertLessEqual(missing, {key for key, _ in letters},
                             "%s: missing readings that are no dead letter" % mode)
        lettered = {key for key, _ in letters}
        self.assertTrue(all(why for _, why in letters))
        return {"readings": len(expected), "wrong": len(wrong), "missing": len(missing),
                "duplicate": duplicate,
                "dead": len(letters), "dead_written": len(lettered & written), "reasons": reasons, "kills": kills, "stops": stops,
                "detected": "; ".join(detected)}

    def consumers(self, name):
        out = ti.broker.ctl("list_queues", "-q", "name", "consumers")
        return {x.split()[0]: int(x.split()[1]) for x in out.splitlines()
                if x.startswith(name + ".packets.")}

    def stop(self, name, victim, slots, detected, timed):
        """SIGSTOPs `victim` once every member subscribes to every queue;
        when `timed`, notes how long the broker takes to drop its
        subscriptions (then its queues go to the next members), waiting
        at most STOP_WAIT seconds. Gives when it stopped."""
        for s in slots:
            if s is not victim:
                s.restart_if_ended()
        ti.wait_for("every member subscribed",
                    lambda: set(self.consumers(name).values()) == {MEMBERS}, timeout=30)
        victim.proc.proc.send_signal(signal.SIGSTOP)
        since = time.monotonic()
        if not timed:
            return since
        while set(self.consumers(name).values()) != {MEMBERS - 1}:
            if time.monotonic() - since > STOP_WAIT:
                detected.append("the broker had not dropped the stopped member after %d s"
                                % STOP_WAIT)
                return since
            time.sleep(0.2)
        detected.append("the broker dropped the stopped member after %.1f s (heartbeat %d s)"
                        % (time.monotonic() - since, HEARTBEAT))
        return since

    def wait_drained(self, name):
        def drained():
            out = ti.broker.ctl("list_queues", "-q", "name", "messages")
            return all(x.split()[1] == "0" for x in out.splitlines()
                       if x.startswith(name + ".packets."))
        ti.wait_for("the queues to drain", drained, timeout=120)

    def dead_letter_keys(self, name):
        """(source, timestamp) and reason of each dead letter."""
        letters = [json.loads(x) for x in self.pika(ti.DRAIN, name + ".failed").splitlines()]
        if not letters:
            return []
        r = ti.run("inspect", "--json", "--format", "base64",
                   stdin="".join(x["packet_b64"] + "\n" for x in letters))
        described = [json.loads(x) for x in r.stdout.splitlines()]
        self.assertEqual(len(described), len(letters), r.stderr)
        return [((d["source_aid"], d["timestamp"]), x["error"])
                for d, x in zip(described, letters)]


class DatabaseFaultTest(FaultTest):
    """The same faults with the members writing into one database: into
    SQLite with a message per packet, into PostgreSQL with batches."""
    MODES = {
        "sqlite": lambda self, k: ["--db", "sqlite:" + os.path.join(self.dir, "readings.db")],
        "postgresql": lambda self, k: ["--db", self.postgres_url],
    }
    PUBLISH = {"postgresql": ["--batch", "16", "--linger", "10"]}


if __name__ == "__main__":
    unittest.main()
