"""tessel publish and tessel ingest on a three-node RabbitMQ cluster with
quorum queues (broker.Cluster: own node names, ports, data and cookie on
127.0.0.1). One broker node is killed in the middle of a stream: the
publisher connected to it goes on at another node, the member connected
to it is restarted (as a supervisor would) and connects to another, and
with a shared registry root no reading may be wrong or missing, compared
reading by reading with one `tessel receive` of the same packets. One
cluster for the module: starting three nodes is slow."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_ingest as ti  # noqa: E402
from broker import Cluster  # noqa: E402

MEMBERS = 3
QUEUES = 6
COPIES = 15  # of the recording's 7 sources: 105 sources
ROWS = 40
CHUNKS = 12
KILL_AFTER = 4  # chunks

cluster = None


def setUpModule():
    global cluster
    ti.workdir = tempfile.mkdtemp(prefix="tessel-cluster-")
    cluster = Cluster(os.path.join(ti.workdir, "cluster"))
    try:
        cluster.start()
    except BaseException:
        cluster.stop()
        raise


def tearDownModule():
    if cluster is not None:
        cluster.stop()
    shutil.rmtree(ti.workdir, ignore_errors=True)


def read(path):
    with open(path) as f:
        return f.read()


def key_of_reading(line):
    meta = json.loads(line)["__packet_meta__"]
    return meta["source_aid"], meta["timestamp_raw"]


class Member:
    """One member number, restarted whenever its process ends; its
    processes append to one output file. Member K tries the nodes from
    the K-th on."""

    def __init__(self, d, name, k, *args):
        self.out = os.path.join(d, "member-%d.jsonl" % k)
        order = [(k - 1 + i) % len(cluster.nodes) for i in range(len(cluster.nodes))]
        self.argv = [ti.TESSEL, "ingest", "--broker", cluster.urls(order), "--name", name,
                     "--queues", str(QUEUES), "--member", "%d/%d" % (k, MEMBERS),
                     "--hand-back", "1", "--json", "-o", self.out, *args]
        self.err = os.path.join(d, "member-%d.err" % k)
        self.exits = []
        self.start()

    def start(self):
        with open(self.err, "a") as err:
            self.proc = subprocess.Popen(self.argv, stdout=subprocess.DEVNULL, stderr=err)

    def restart_if_ended(self):
        code = self.proc.poll()
        if code is not None:
            self.exits.append(code)
            self.start()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.exits.append(self.proc.wait(timeout=60))

    def started(self):
        with open(self.err) as f:
            return any(x.startswith("{") for x in f)


class ClusterTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=ti.workdir)

    def test_a_node_killed_mid_stream_loses_nothing_with_a_shared_root(self):
        name = "tessel.cluster"
        readings = []
        for line in ti.recording(ROWS).splitlines():
            aid, rest = line.split(";", 1)
            readings += ["%d;%s\n" % (int(aid) + 100 * c, rest) for c in range(COPIES)]
        sent = ti.run("send", stdin="".join(readings))
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = ti.run("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        expected = {key_of_reading(x): x for x in got.stdout.splitlines()}
        self.assertEqual(len(expected), len(readings))

        r = ti.run("topology", "declare", "--broker", cluster.urls(), "--name", name,
                   "--queues", str(QUEUES), "--queue-type", "quorum")
        self.assertEqual(r.returncode, 0, r.stderr)
        root = os.path.join(self.dir, "shared")
        members = [Member(self.dir, name, k, "--no-declare", "--registry", root, "--shared")
                   for k in range(1, MEMBERS + 1)]
        self.addCleanup(lambda: [m.proc.kill() for m in members if m.proc.poll() is None])
        for m in members:
            ti.wait_for("a status line", m.started)

        # One publishing process, connected to the first node, fed chunk
        # by chunk; the first node dies under it.
        err = os.path.join(self.dir, "publish.err")
        with open(err, "w") as f:
            publisher = subprocess.Popen(
                [ti.TESSEL, "publish", "--readings", "--broker", cluster.urls(), "--name", name,
                 "--queues", str(QUEUES), "--no-declare", "--window", "200"],
                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=f, text=True)
        size = (len(readings) + CHUNKS - 1) // CHUNKS
        for i, at in enumerate(range(0, len(readings), size)):
            if i == KILL_AFTER:
                cluster.nodes[0].kill()
            try:
                publisher.stdin.write("".join(readings[at:at + size]))
                publisher.stdin.flush()
            except BrokenPipeError:
                self.fail("publish ended early: " + read(err))
            time.sleep(0.5)
            for m in members:
                m.restart_if_ended()
        publisher.stdin.close()
        self.assertEqual(publisher.wait(timeout=300), 0, read(err))
        self.assertIn("lost the broker at 127.0.0.1:%d" % cluster.nodes[0].port, read(err))

        survivor = cluster.nodes[1]

        def drained():
            for m in members:
                m.restart_if_ended()
            out = survivor.ctl("list_queues", "-q", "name", "messages")
            return all(x.split()[1] == "0" for x in out.splitlines()
                       if x.startswith(name + ".packets."))
        ti.wait_for("the queues to drain", drained, timeout=180)
        for m in members:
            m.stop()
        self.assertIn(3, members[0].exits, "the member on the killed node did not notice")

        output = []
        for m in members:
            text = read(m.out)
            self.assertTrue(text == "" or text.endswith("\n"), "a torn line in " + m.out)
            output += text.splitlines()
        wrong = [x for x in output if expected.get(key_of_reading(x)) != x]
        written = {key_of_reading(x) for x in output} - {key_of_reading(x) for x in wrong}
        missing = set(expected) - written
        letters = self.dead_letters(survivor.port, name + ".failed")
        print("cluster test: %d readings expected, %d wrong, %d missing, %d written twice or"
              " more, %d dead letters (%s)"
              % (len(expected), len(wrong), len(missing), len(output) - len(written) - len(wrong),
                 len(letters), ", ".join(sorted({x["error"].split(":")[0] for x in letters}))
                 or "none"), file=sys.stderr)
        self.assertEqual(wrong, [])
        self.assertEqual(missing, set())
        # A packet the publisher sent again after the node died may come
        # after its first copy was applied: refused as stale, never wrong.
        self.assertEqual({x["error"].split(":")[0] for x in letters} - {"sequence_stale"}, set())

    @staticmethod
    def dead_letters(port, queue):
        r = subprocess.run([ti.python_with_pika(), "-c", ti.DRAIN, str(port), queue],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return [json.loads(x) for x in r.stdout.splitlines()]


if __name__ == "__main__":
    unittest.main()
