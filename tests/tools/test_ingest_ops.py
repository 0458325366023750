"""Operating tessel ingest: status lines when something changed, error
lines throttled by kind, the metrics endpoint, `tessel dead-letters`, and
TLS to a broker named by its IP address. Uses test_ingest's private
broker."""

import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ingest as ti  # noqa: E402


def setUpModule():
    ti.setUpModule()


def tearDownModule():
    ti.tearDownModule()


def sent_packets(rows):
    readings = ti.recording(rows)
    r = ti.run("send", stdin=readings)
    assert r.returncode == 0, r.stderr
    return readings, r.stdout.splitlines()


def scrape(port, path="/metrics"):
    """The endpoint's samples as {(name, labels): value}."""
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=30) as r:
        assert r.headers["Content-Type"].startswith("text/plain; version=0.0.4"), r.headers
        text = r.read().decode()
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        name, value = line.rsplit(" ", 1)
        labels = ""
        if "{" in name:
            name, labels = name[:-1].split("{", 1)
        samples[(name, labels)] = int(value)
    return samples


class StatusAndErrorsTest(ti.BrokerTest):

    def test_status_lines_only_when_something_changed(self):
        readings = ti.recording(30)
        want = self.expected(readings)
        ing = ti.Ingester(self, self.name)
        self.publish(readings)
        ti.wait_for("every reading and a quiet line",
                    lambda: ing.status()["readings"] >= len(want)
                    and ing.status()["readings_per_s"] == 0
                    and len(ing.status()["backlog"]) == len(ing.status()["held"]))
        quiet = len(ing.statuses())
        # Idle: the backlog is asked again (every 5 s) and says the same.
        time.sleep(6)
        self.assertEqual(len(ing.statuses()), quiet)
        self.assertEqual(ing.kill(signal.SIGTERM), 0, ing.messages())
        statuses = ing.statuses()
        self.assertEqual(len(statuses), quiet + 1)
        final = statuses[-1]
        self.assertTrue(final["final"])
        # Every member an earlier version wrote, and the new ones.
        self.assertEqual(set(final), {"readings_per_s", "readings", "failed", "gaps",
                                      "redelivered", "held", "queues", "failed_per_s",
                                      "backlog", "final"})
        self.assertEqual((final["readings"], final["failed"], final["failed_per_s"]),
                         (len(want), 0, 0))
        self.assertEqual(sorted(int(q) for q in final["backlog"]), sorted(final["held"]))
        self.assertEqual(set(final["backlog"].values()), {0})
        for a, b in zip(statuses, statuses[1:-1]):
            self.assertNotEqual(a, b)

    def test_error_lines_are_throttled_by_kind(self):
        _, sent = sent_packets(12)
        # The differences and heartbeats of 7 sources without their full
        # packets: many gaps from every source; and two messages that are
        # no packet at all.
        failing = sent[7:]
        ing = ti.Ingester(self, self.name)
        r = ti.run("publish", "--broker", ti.broker.url(), "--name", self.name,
                   stdin="\n".join(failing) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.pika(ti.PUBLISH_RAW, self.name + ".packets", "3", "0102", "4", "0304")
        total = len(failing) + 2
        ti.wait_for("every failure", lambda: ing.status()["failed"] == total)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        messages = ing.messages()
        gaps = [x for x in messages if ": sequence_gap:" in x]
        not_packets = [x for x in messages if ": not_a_packet:" in x]
        self.assertEqual((len(gaps), len(not_packets)), (5, 2), messages)
        # Each kind's first lines name different sources, not one source's.
        self.assertGreater(len({x.split(": source ")[1].split(":")[0] for x in gaps}), 1)
        more = [x for x in messages if " more " in x]
        self.assertTrue(more and all(x.startswith("tessel ingest: ") and
                                     x.rstrip().endswith(" more sequence_gap") for x in more),
                        more)
        self.assertEqual(sum(int(x.split()[2]) for x in more), len(failing) - 5)

    def test_verbose_shows_every_error(self):
        _, sent = sent_packets(3)
        ing = ti.Ingester(self, self.name, "-v")
        r = ti.run("publish", "--broker", ti.broker.url(), "--name", self.name,
                   stdin="\n".join(sent[7:]) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        ti.wait_for("every failure", lambda: ing.status()["failed"] == len(sent) - 7)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)
        messages = ing.messages()
        self.assertEqual(len([x for x in messages if ": sequence_gap:" in x]), len(sent) - 7)
        self.assertFalse([x for x in messages if " more " in x])


class MetricsTest(ti.BrokerTest):

    def test_metrics_agree_with_the_status(self):
        readings, sent = sent_packets(10)
        port = ti.free_port()
        ing = ti.Ingester(self, self.name, "--metrics", "127.0.0.1:%d" % port)
        ti.wait_for("a status line", lambda: ing.statuses())
        # A scraper that connects and never finishes its request holds
        # nothing up.
        stuck = socket.create_connection(("127.0.0.1", port))
        self.addCleanup(stuck.close)
        stuck.sendall(b"GET /metr")
        r = ti.run("publish", "--broker", ti.broker.url(), "--name", self.name,
                   stdin="\n".join(sent[7:14]) + "\n")  # 7 gaps
        self.assertEqual(r.returncode, 0, r.stderr)
        self.pika(ti.PUBLISH_RAW, self.name + ".packets", "3", "0102")
        self.publish(readings)
        want = len(self.expected(readings))
        ti.wait_for("every reading", lambda: ing.status()["readings"] >= want)

        def agree():
            s = ing.status()
            m = scrape(port)
            return (m[("tessel_ingest_readings_total", "")] == s["readings"]
                    and sum(v for (n, _), v in m.items() if n == "tessel_ingest_failures_total")
                    == s["failed"]
                    and len([1 for (n, _) in m if n == "tessel_ingest_backlog_messages"])
                    == len(s["held"]))
        ti.wait_for("the metrics to catch up", agree)
        m, s = scrape(port), ing.status()
        self.assertEqual(m[("tessel_ingest_failures_total", 'reason="sequence_gap"')], 7)
        self.assertEqual(m[("tessel_ingest_failures_total", 'reason="not_a_packet"')], 1)
        self.assertEqual(m[("tessel_ingest_gaps_total", "")], s["gaps"])
        self.assertEqual(m[("tessel_ingest_redelivered_total", "")], s["redelivered"])
        self.assertEqual(m[("tessel_ingest_queues_held", "")], len(s["held"]))
        self.assertEqual({labels for (n, labels) in m if n == "tessel_ingest_backlog_messages"},
                         {'queue="%s.packets.%d"' % (self.name, i) for i in s["held"]})
        with self.assertRaises(urllib.error.HTTPError) as e:
            scrape(port, "/other")
        self.assertEqual(e.exception.code, 404)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)

    def test_unusable_addresses_are_refused(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        for value, message in [("localhost:9100", "numeric"), ("127.0.0.1:0", "from 1 to 65535"),
                               ("127.0.0.1:70000", "from 1 to 65535"), ("::1:9100", "numeric"),
                               ("[::1:9100", "[IPV6-ADDRESS]:PORT"), ("127.0.0.1:", "--metrics"),
                               ("127.0.0.1:%d" % taken.getsockname()[1], "cannot listen")]:
            with self.subTest(value=value):
                r = ti.run("ingest", "--broker", ti.broker.url(), "--name", self.name,
                           "--metrics", value)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


# Drains the queues named after the port: each message as JSON with its
# routing key, base64 body and place headers.
DRAIN_PLACED = """
import base64, json, pika, sys
c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", int(sys.argv[1])))
ch = c.channel()
for q in sys.argv[2:]:
    while True:
        method, props, body = ch.basic_get(q, auto_ack=True)
        if method is None:
            break
        h = props.headers or {}
        print(json.dumps({"key": method.routing_key, "packet": base64.b64encode(body).decode(),
                          "epoch": h.get("x-tessel-epoch"), "seq": h.get("x-tessel-seq")}))
c.close()
"""


class DeadLettersTest(ti.BrokerTest):

    def dead_letters(self, *args):
        return ti.run("dead-letters", "--broker", ti.broker.url(), "--name", self.name, *args)

    def listed(self, *args):
        r = self.dead_letters("--json", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [json.loads(x) for x in r.stdout.splitlines()]

    def test_list_count_and_replay_of_failed_packets(self):
        _, sent = sent_packets(4)
        epoch = "00000000000000d1"
        # Differences and heartbeats without their full packets: refused as
        # gaps and dead-lettered by the member, with their places.
        placed = {(i % 7 + 1, i // 7 + 1): p for i, p in enumerate(sent) if i >= 7}
        ing = ti.Ingester(self, self.name)
        self.publish("")
        self.pika(ti.PUBLISH_PLACED, self.name + ".packets",
                  *["%d %s %d %s" % (aid, epoch, seq, p) for (aid, seq), p in placed.items()])
        # And one message that is no packet, moved whole by the broker.
        self.pika(ti.PUBLISH_RAW, self.name + ".packets", "5", "0102")
        letters = len(placed) + 1
        ti.wait_for("every failure", lambda: ing.status()["failed"] == letters)
        self.assertEqual(ing.kill(signal.SIGTERM), 1)

        # Listing twice gives the same: nothing is taken away.
        got = self.listed()
        self.assertEqual(self.listed(), got)
        gaps = [x for x in got if x["by"] == "ingest"]
        self.assertEqual({x["kind"] for x in gaps}, {"sequence_gap"})
        self.assertEqual(sorted((int(x["source"]), x["seq"]) for x in gaps), sorted(placed))
        self.assertTrue(all(x["epoch"] == epoch and x["time"] and
                            x["queue"].startswith(self.name + ".packets.") for x in gaps))
        [rejected] = [x for x in got if x["by"] == "broker"]
        self.assertEqual((rejected["kind"], rejected["source"], rejected["bytes"]),
                         ("rejected", "5", 2))
        self.assertNotIn("epoch", rejected)
        text = self.dead_letters()
        self.assertEqual(len(text.stdout.splitlines()), letters)
        self.assertIn("source 5: rejected (2 bytes, moved by the broker)", text.stdout)

        r = self.dead_letters("--count", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout), {"total": letters, "kinds": {
            "sequence_gap": letters - 1, "rejected": 1}})
        r = self.dead_letters("--count", "--kind", "rejected")
        self.assertEqual(r.stdout, "1 rejected\n1 in all\n")
        self.assertEqual(len(self.listed("--max", "3")), 3)

        # Replayed: the same packets with the same places and keys, back on
        # the packet queues; the one without a place stays.
        r = self.dead_letters("--replay")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("%d replayed, 1 kept" % (letters - 1), r.stderr)
        self.assertIn("no place", r.stderr)
        queues = [self.name + ".packets.%d" % i for i in range(8)]
        back = [json.loads(x) for x in self.pika(DRAIN_PLACED, *queues).splitlines()]
        self.assertEqual(sorted(((int(x["key"]), int(x["seq"])), x["packet"], x["epoch"])
                                for x in back),
                         sorted((k, p, epoch) for k, p in placed.items()))
        self.assertEqual(self.listed(), [rejected])

    def test_replayed_rejected_packets_are_applied_in_order(self):
        readings = ti.recording(6)
        want = self.expected(readings)
        # A member that takes no message: each is moved whole to the dead
        # letters by the broker, headers and all.
        a = ti.Ingester(self, self.name, "--max-message", "1")
        self.publish(readings)
        ti.wait_for("every rejection", lambda: a.status()["failed"] == len(want))
        self.assertEqual(a.kill(signal.SIGTERM), 1)
        r = self.dead_letters("--count")
        self.assertEqual(r.stdout, "%d rejected\n%d in all\n" % (len(want), len(want)))
        r = self.dead_letters("--replay", "--json")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), len(want))
        b = ti.Ingester(self, self.name)
        ti.wait_for("every reading", lambda: b.status()["readings"] == len(want))
        self.assertEqual(b.kill(signal.SIGTERM), 0, b.messages())
        for aid in range(1, 8):
            self.assertEqual([x for x in b.lines() if ti.source_of(x) == aid],
                             [x for x in want if ti.source_of(x) == aid])
        self.assertEqual(self.listed(), [])

    def test_a_topology_without_dead_letters_and_usage(self):
        r = self.dead_letters()
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn("does not exist", r.stderr)
        for args, message in [(["--count", "--replay"], "exclude each other"),
                              (["--max", "x"], "--max"), (["--kind", ""], "--kind"),
                              (["file"], "reads no files")]:
            with self.subTest(args=args):
                r = self.dead_letters(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)


class TlsAddressTest(ti.BrokerTest):
    """A broker named by its IP address: the certificate's IP entries decide."""

    def certificate(self, san):
        d = tempfile.mkdtemp(dir=self.dir)
        key, csr, pem, cnf = (os.path.join(d, n) for n in ("k", "csr", "pem", "cnf"))
        with open(cnf, "w") as f:
            f.write("subjectAltName=%s\n" % san)
        ti.openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                   "-keyout", key, "-out", csr)
        ti.openssl("x509", "-req", "-in", csr, "-CA", ti.tls_files["ca.pem"],
                   "-CAkey", ti.tls_files["ca.key"], "-CAcreateserial", "-days", "2",
                   "-out", pem, "-extfile", cnf)
        return pem, key

    def tls_server(self, san):
        """A TLS listener on 127.0.0.1 that speaks no AMQP: a client that
        accepts its certificate fails later, at the AMQP login."""
        pem, key = self.certificate(san)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(pem, key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen()
        listener.settimeout(60)
        self.addCleanup(listener.close)

        def serve():
            try:
                conn, _ = listener.accept()
                with ctx.wrap_socket(conn, server_side=True) as s:
                    s.recv(8)
            except (OSError, ssl.SSLError):
                pass
        threading.Thread(target=serve, daemon=True).start()
        return listener.getsockname()[1]

    def tls_args(self, port):
        return ["--broker", "amqps://127.0.0.1:%d/" % port, "--cacert", ti.tls_files["ca.pem"],
                "--connect-timeout", "10"]

    def test_the_certificate_ip_entry_is_checked(self):
        # The test broker's certificate names DNS:localhost and IP:127.0.0.1.
        readings = ti.recording(2)
        r = ti.run("publish", "--readings", "--name", self.name,
                   *self.tls_args(ti.broker.tls_port), stdin=readings)
        self.assertEqual(r.returncode, 0, r.stderr)
        for san, message in [("IP:127.0.0.2,DNS:localhost", "cannot connect"),
                             ("DNS:127.0.0.1", "cannot connect"),
                             ("IP:127.0.0.1", "no AMQP broker answers")]:
            with self.subTest(san=san):
                r = ti.run("publish", "--name", self.name, *self.tls_args(self.tls_server(san)),
                           stdin="")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertIn(message, r.stderr)


if __name__ == "__main__":
    unittest.main()
