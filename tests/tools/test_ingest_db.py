"""tessel ingest --db (an SQLite file, and a PostgreSQL server this module
starts) and publish --batch, against test_ingest's private broker: the rows
are the readings one receiver gets, a redelivered packet adds none, a
source's templates pass from one holder to the next through the database,
a member whose queue was taken in the database stops, and a malformed
batch is dead-lettered."""

import base64
import collections
import json
import os
import signal
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ingest as ti  # noqa: E402
from postgres import Postgres  # noqa: E402

postgres = None


def setUpModule():
    global postgres
    ti.setUpModule()
    postgres = Postgres()
    try:
        postgres.start()
    except BaseException:
        postgres.stop()
        ti.tearDownModule()
        raise


def tearDownModule():
    postgres.stop()
    ti.tearDownModule()


def key(reading):
    meta = json.loads(reading)["__packet_meta__"]
    return meta["source_aid"], meta["timestamp_raw"]


# Publishes batches to the exchange, each argument "KEY HEADERS-JSON BODY-HEX".
PUBLISH_BATCH = """
import json, pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
for arg in sys.argv[3:]:
    key, headers, body = arg.split(" ")
    ch.basic_publish(sys.argv[2], key, bytes.fromhex(body),
                     pika.BasicProperties(headers=json.loads(headers)))
c.close()
"""


def framed(packets):
    return b"".join(len(p).to_bytes(4, "big") + p for p in packets)


class DatabaseTest(ti.BrokerTest):
    def database(self, kind):
        """A fresh database of `kind`: its URL and a function giving its
        readings (JSON text) in the order of (source, epoch, seq)."""
        if kind == "sqlite":
            path = os.path.join(self.dir, "readings.db")

            def rows():
                with sqlite3.connect(path) as db:
                    return [r[0] for r in db.execute(
                        "SELECT reading FROM tessel_readings ORDER BY source, epoch, seq")]
            return "sqlite:" + path, rows
        name = self.name.replace(".", "_")
        url = postgres.create_database(name)

        def rows():
            return [r[0] for r in postgres.query(
                "SELECT reading FROM tessel_readings ORDER BY source, epoch, seq", name)]
        return url, rows

    def member(self, url, *args):
        return ti.Ingester(self, self.name, "--db", url, *args, output=False)

    def assert_rows(self, rows, want):
        """The rows are the readings `want`, each once, compared as JSON
        (PostgreSQL's jsonb orders members its own way)."""
        self.assertEqual(len(rows), len(want))
        by_key = {key(x): json.loads(x) for x in want}
        self.assertEqual(collections.Counter(key(x) for x in rows),
                         collections.Counter(by_key.keys()))
        for x in rows:
            self.assertEqual(json.loads(x), by_key[key(x)])

    def wait_rows(self, rows, n):
        def enough():
            try:
                return len(rows()) >= n
            except (sqlite3.Error, RuntimeError):
                return False
        ti.wait_for("%d rows" % n, enough)

    def test_templates_pass_to_the_next_holder_through_the_database(self):
        # The first member applies the first rows; a second process, sharing
        # no file with it, applies the rest, differences against templates
        # it finds in the database.
        lines = ti.recording(40).splitlines(keepends=True)
        # What one receiver gets from two sending processes that carry on
        # from one registry, as the two publishes below do.
        root = os.path.join(self.dir, "sender")
        sent = ""
        for part in (lines[:140], lines[140:]):
            r = ti.run("send", "--registry", root + "-expected", stdin="".join(part))
            self.assertEqual(r.returncode, 0, r.stderr)
            sent += r.stdout
        got = ti.run("receive", stdin=sent)
        self.assertEqual(got.returncode, 0, got.stderr)
        want = got.stdout.splitlines()
        for kind in ("sqlite", "postgresql"):
            with self.subTest(kind=kind):
                self.name = "tessel.pass_%s" % kind
                url, rows = self.database(kind)
                first = self.member(url)
                self.publish("".join(lines[:140]), "--readings", "--registry", root + kind)
                self.wait_rows(rows, 140)
                self.assertEqual(first.kill(signal.SIGTERM), 0, first.messages())
                second = self.member(url)
                r = ti.run("publish", "--readings", "--registry", root + kind, "--broker",
                           ti.broker.url(), "--name", self.name, stdin="".join(lines[140:]))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.wait_rows(rows, len(want))
                self.assertEqual(second.kill(signal.SIGTERM), 0, second.messages())
                self.assert_rows(rows(), want)
                self.assertEqual(second.status()["failed"], 0)

    def test_a_redelivered_packet_adds_no_row(self):
        readings = ti.recording(5)
        sent = ti.run("send", stdin=readings).stdout.splitlines()
        want = self.expected(readings)
        url, rows = self.database("sqlite")
        ing = self.member(url)
        self.publish("")
        epoch = "00000000000000c3"
        seq = collections.Counter()
        args = []
        for packet, reading in zip(sent, want):
            aid = ti.source_of(reading)
            seq[aid] += 1
            # Twice, and the first packet again after the third.
            args += ["%d %s %d %s" % (aid, epoch, seq[aid], packet)] * 2
            if seq[aid] == 3:
                args.append("%d %s %d %s" % (aid, epoch, 1, sent[want.index(
                    next(x for x in want if ti.source_of(x) == aid))]))
        self.pika(ti.PUBLISH_PLACED, self.name + ".packets", *args)
        self.wait_rows(rows, len(want))
        ti.wait_for("the queues to drain", lambda: all(
            x.split()[1] == "0" for x in ti.broker.ctl("list_queues", "-q", "name", "messages")
            .splitlines() if x.startswith(self.name + ".packets.")))
        self.assertEqual(ing.kill(signal.SIGTERM), 0, ing.messages())
        self.assert_rows(rows(), want)

    def test_a_member_whose_queue_was_taken_in_the_database_stops(self):
        readings = ti.recording(20)
        lines = readings.splitlines(keepends=True)
        url, rows = self.database("sqlite")
        ing = self.member(url, "--queues", "1")
        self.publish("".join(lines[:70]), "--queues", "1", "--readings")
        self.wait_rows(rows, 70)
        # Another member takes the queue.
        with sqlite3.connect(url[len("sqlite:"):]) as db:
            db.execute("UPDATE tessel_queues SET take = take + 1")
        self.publish("".join(lines[70:]), "--queues", "1", "--readings")
        self.assertEqual(ing.proc.wait(timeout=60), 3)
        self.assertIn("another member took", "".join(ing.messages()))
        self.assertEqual(len(rows()), 70)

    def test_batches_give_what_single_packets_give(self):
        readings = ti.recording(300)
        want = self.expected(readings)
        for how, args in (("json", []), ("sqlite", None)):
            with self.subTest(output=how):
                self.name = "tessel.batches_%s" % how
                if args is None:
                    url, rows = self.database("sqlite")
                    ing = self.member(url)
                else:
                    ing = ti.Ingester(self, self.name)
                self.publish(readings, "--readings", "--batch", "64", "--linger", "5")
                if args is None:
                    self.wait_rows(rows, len(want))
                else:
                    ti.wait_for("every reading", lambda: ing.status()["readings"] >= len(want))
                self.assertEqual(ing.kill(signal.SIGTERM), 0, ing.messages())
                if args is None:
                    self.assert_rows(rows(), want)
                    continue
                got = ing.lines()
                self.assertEqual(sorted(got), sorted(want))
                for aid in range(1, 8):
                    self.assertEqual([x for x in got if ti.source_of(x) == aid],
                                     [x for x in want if ti.source_of(x) == aid])

    def test_database_options_are_checked(self):
        db = "sqlite:" + os.path.join(self.dir, "r.db")
        cases = [  # (options, exit status, in the message)
            (["--db", db, "-o", os.path.join(self.dir, "out")], 2, "not with --registry, -o"),
            (["--db", db, "--registry", self.dir], 2, "not with --registry, -o"),
            (["--db", db, "--out-exchange", "x"], 2, "not with --registry, -o"),
            (["--db", "mysql://user:secret@host/db"], 1, 'unknown database "mysql:..."'),
            (["--db", "sqlite:"], 1, "sqlite: needs a file name"),
        ]
        for args, status, why in cases:
            with self.subTest(args=args):
                r = ti.run("ingest", "--broker", ti.broker.url(), "--name", self.name, *args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(why, r.stderr)
                self.assertNotIn("secret", r.stderr)

    def test_batch_options_are_checked(self):
        for args, why in ((["--batch", "0"], "--batch must be from 1 to 65535"),
                          (["--batch", "65536"], "--batch must be from 1 to 65535"),
                          (["--linger", "5"], "--linger needs --batch")):
            with self.subTest(args=args):
                r = ti.run("publish", "--broker", ti.broker.url(), "--name", self.name, *args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(why, r.stderr)

    def test_malformed_batches_are_dead_lettered(self):
        readings = ti.recording(3)
        want = self.expected(readings)
        packets = [base64.b64decode(x) for x in ti.run("send", stdin=readings).stdout.split()]
        p1, p2 = packets[0], packets[7]  # source 1's first two
        place = {"x-tessel-epoch": "00000000000000d4", "x-tessel-seq": "1"}

        def h(count, **more):
            return json.dumps(dict(place, **{"x-tessel-batch": count}, **more))
        body = framed([p1, p2])
        cases = [  # (why in the message, routing key, headers, body)
            ("its header says 3", "1", h("3"), body),
            ("bytes after the batch's 2 packets", "1", h("2"), body + b"\0"),
            ("cut length", "1", h("3"), body + b"\0"),
            ("remain", "1", h("2"), body[:-1]),
            ("is not a count", "1", h("0"), body),
            ("without its place", "1", json.dumps({"x-tessel-batch": "2"}), body),
            ("its header names source 1", "2", h("2"), body),
            ("shorter than a packet header", "1", h("2"), framed([p1, b"\1\2"])),
        ]
        ing = ti.Ingester(self, self.name, "-v")  # every failure, not the first 5 of a kind
        self.publish("")
        self.pika(PUBLISH_BATCH, self.name + ".packets",
                  *["%s %s %s" % (k, hs.replace(" ", ""), b.hex()) for _, k, hs, b in cases])
        self.publish(readings)
        ti.wait_for("every reading", lambda: ing.status()["readings"] >= len(want))
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        self.assertEqual(ing.status()["failed"], len(cases))
        self.assertEqual(sorted(ing.lines()), sorted(want))
        letters = [json.loads(x) for x in self.pika(ti.DRAIN_RAW, self.name + ".failed")
                   .splitlines()]
        self.assertEqual(sorted((x["len"], x["reason"]) for x in letters),
                         sorted((len(b), "rejected") for _, _, _, b in cases))
        messages = "".join(ing.messages())
        for why, _, _, _ in cases:
            self.assertIn(why, messages)


if __name__ == "__main__":
    unittest.main()
