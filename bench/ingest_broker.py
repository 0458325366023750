#!/usr/bin/env python3
"""Readings per second through a broker: tessel publish, then tessel ingest
with one and with two members, with and without a registry root, against a
private RabbitMQ node started here. Also the parts alone: receiving the same
packets from a file (the library and the output, no broker), and publishing
(the broker with confirms). Not a test: it prints a table.

  bench/ingest_broker.py [--tessel build/bin/tessel] [--rows 2000] [--repeat 3]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))
from broker import Broker  # noqa: E402


def cpu_seconds(pids):
    """User and system CPU seconds the processes used so far."""
    total = 0.0
    for pid in pids:
        try:
            with open("/proc/%d/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except OSError:
            pass
    return total


def group_members(pgid):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[2]) == pgid:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tessel", default=os.path.join(SOURCE_DIR, "build", "bin", "tessel"))
    ap.add_argument("--rows", type=int, default=2000, help="rows of the recording (7 packets each)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each case; the best counts")
    args = ap.parse_args()
    tessel = args.tessel
    work = tempfile.mkdtemp(prefix="tessel-bench-")
    broker = Broker(os.path.join(work, "broker"))
    os.makedirs(broker.base)
    try:
        facts = os.path.join(work, "facts")
        subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "examples", "data",
                                                     "facts_from_csv.py"),
                        os.path.join(SOURCE_DIR, "examples", "data", "room-occupancy.csv"), facts,
                        "--rows", str(args.rows)], check=True, capture_output=True)
        readings = subprocess.run([tessel, "compress", "--aid", "--codes",
                                   os.path.join(facts, "codes.json"),
                                   os.path.join(facts, "facts.jsonl")],
                                  check=True, capture_output=True, text=True).stdout
        packets = subprocess.run([tessel, "send"], input=readings, check=True,
                                 capture_output=True, text=True).stdout
        n = len(packets.splitlines())
        packets_file = os.path.join(work, "packets.b64")
        with open(packets_file, "w") as f:
            f.write(packets)
        broker.start()
        rows = []

        costs = []

        def best(label, run):
            rates = [run(i) for i in range(args.repeat)]
            rows.append((label, max(rates)))
            print("%-58s %9.0f readings/s" % (label, max(rates)), flush=True)
            for line in costs:
                print(line, flush=True)
            costs.clear()

        def receive_file(registry):
            def run(i):
                extra = ["--registry", os.path.join(work, "recv-%d" % i)] if registry else []
                t = time.perf_counter()
                subprocess.run([tessel, "receive", *extra, "-o", os.path.join(work, "r.jsonl"),
                                packets_file], check=True, capture_output=True)
                return n / (time.perf_counter() - t)
            return run

        best("receive from a file (library + output, no broker)", receive_file(False))
        best("receive from a file, registry root", receive_file(True))

        def publish(name):
            t = time.perf_counter()
            subprocess.run([tessel, "publish", "--broker", broker.url(), "--name", name,
                            packets_file], check=True, capture_output=True)
            return n / (time.perf_counter() - t)

        counter = [0]

        def fresh_name():
            counter[0] += 1
            return "bench%d" % counter[0]

        best("publish with confirms (broker)", lambda i: publish(fresh_name()))

        def ingest(members, registry):
            def run(i):
                name = fresh_name()
                publish(name)  # queued before the members start
                procs, outs = [], []
                broker_pids = group_members(broker.proc.pid)
                broker_cpu = cpu_seconds(broker_pids)
                t = time.perf_counter()
                for k in range(1, members + 1):
                    err = os.path.join(work, "%s-%d.err" % (name, k))
                    extra = ["--registry", os.path.join(work, "%s-root-%d" % (name, k))] \
                        if registry else []
                    o = os.path.join(work, "%s-%d.jsonl" % (name, k))
                    with open(err, "w") as e:
                        procs.append(subprocess.Popen(
                            [tessel, "ingest", "--broker", broker.url(), "--name", name, "--json",
                             "--member", "%d/%d" % (k, members), "--hand-back", "0", "-o", o,
                             *extra], stderr=e))
                    outs.append(o)
                done_at = None
                while done_at is None:
                    time.sleep(0.02)
                    total = 0
                    for o in outs:
                        if os.path.exists(o):
                            with open(o, "rb") as f:
                                total += f.read().count(b"\n")
                    if total >= n:
                        done_at = time.perf_counter()
                broker_cpu = cpu_seconds(broker_pids) - broker_cpu
                user = system = 0.0
                for p in procs:
                    p.send_signal(signal.SIGTERM)
                    _, _, usage = os.wait4(p.pid, 0)
                    p.returncode = 0
                    user += usage.ru_utime
                    system += usage.ru_stime
                costs.append("%-58s tessel %5.1f user + %5.1f system, broker %5.1f (us CPU per reading)"
                             % ("  ... run %d" % (i + 1), 1e6 * user / n, 1e6 * system / n,
                                1e6 * broker_cpu / n))
                return n / (done_at - t)
            return run

        best("ingest, 1 member, output to a file", ingest(1, False))
        best("ingest, 1 member, registry root", ingest(1, True))
        best("ingest, 2 members, output to files", ingest(2, False))
        best("ingest, 2 members, registry roots", ingest(2, True))
        print("\n%d packets from %d rows of the recording, best of %d runs" % (n, args.rows,
                                                                              args.repeat))
    finally:
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
