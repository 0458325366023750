#!/usr/bin/env python3
"""Readings per second through a broker: tessel publish, then tessel ingest
with one and with two members, with and without a registry root, against a
private RabbitMQ node started here. Also the parts alone: receiving the same
packets from a file (the library and the output, no broker), and publishing
(the broker with confirms). Then the database paths, each with a packet per
message and with batches (--batch) side by side: publishing, one member
into SQLite, three members into one PostgreSQL server started here (commits
wait for the disk), and the time from publishing a packet to its committed
row at a steady 10,000 readings/s. Not a test: it prints a table.

  bench/ingest_broker.py [--tessel build/bin/tessel] [--rows 2000] [--repeat 3]
                         [--batch 500] [--only database]
"""

import argparse
import collections
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "tools"))
from broker import Broker  # noqa: E402
from postgres import Postgres  # noqa: E402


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


def pids_where(field, value):
    """The processes whose /proc stat `field` (after the name: 1 parent, 2
    process group) is `value`."""
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[field]) == value:
                        pids.append(int(entry))
            except OSError:
                pass
    return pids


def group_members(pgid):
    return pids_where(2, pgid)


def server_pids(pg):
    """The PostgreSQL server's processes: the postmaster and its children."""
    with open(os.path.join(pg.data, "postmaster.pid")) as f:
        root = int(f.readline())
    return [root] + pids_where(1, root)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--tessel", default=os.path.join(SOURCE_DIR, "build", "bin", "tessel"))
    ap.add_argument("--rows", type=int, default=2000, help="rows of the recording (7 packets each)")
    ap.add_argument("--repeat", type=int, default=3, help="runs of each case; the best counts")
    ap.add_argument("--batch", type=int, default=500, help="packets per message when batched")
    ap.add_argument("--only", choices=["database", "latency"],
                    help="only the database cases, or only the latencies")
    ap.add_argument("--loops", type=int, default=4,
                    help="the packets this many times over in the database cases")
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

        if not args.only:
            best("receive from a file (library + output, no broker)", receive_file(False))
            best("receive from a file, registry root", receive_file(True))

        # The database cases take the packets --loops times over (each
        # source's first packet is full, so the repeats are sound): enough
        # that starting the members is a small part of the time.
        looped_file = os.path.join(work, "looped.b64")
        with open(looped_file, "w") as f:
            f.write(packets * args.loops)

        def publish(name, batch=None, path=packets_file, count=n):
            extra = ["--batch", str(batch)] if batch else []
            broker_pids = group_members(broker.proc.pid)
            broker_cpu = cpu_seconds(broker_pids)
            t = time.perf_counter()
            subprocess.run([tessel, "publish", "--broker", broker.url(), "--name", name, *extra,
                            path], check=True, capture_output=True)
            rate = count / (time.perf_counter() - t)
            costs.append("%-58s broker %5.1f (us CPU per reading)"
                         % ("  ... run", 1e6 * (cpu_seconds(broker_pids) - broker_cpu) / count))
            return rate

        counter = [0]

        def fresh_name():
            counter[0] += 1
            return "bench%d" % counter[0]

        n_looped = n * args.loops
        if args.only != "latency":
            best("publish with confirms (broker)", lambda i: publish(fresh_name()))
            best("publish with confirms, %d packets" % n_looped,
                 lambda i: publish(fresh_name(), None, looped_file, n_looped))
            best("publish with confirms, %d packets, --batch %d" % (n_looped, args.batch),
                 lambda i: publish(fresh_name(), args.batch, looped_file, n_looped))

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

        if not args.only:
            best("ingest, 1 member, output to a file", ingest(1, False))
            best("ingest, 1 member, registry root", ingest(1, True))
            best("ingest, 2 members, output to files", ingest(2, False))
            best("ingest, 2 members, registry roots", ingest(2, True))

        def into_db(members, db, batch, pg=None):
            """`db`(name) gives the URL and a function that counts its rows;
            with `pg`, the server's CPU is counted too (its backends' CPU
            while they live: the members keep theirs to the end)."""
            n = len(packets.splitlines()) * args.loops

            def run(i):
                name = fresh_name()
                publish(name, batch, looped_file, n)  # queued before the members start
                costs.clear()
                url, count = db(name)
                procs = []
                broker_pids = group_members(broker.proc.pid)
                broker_cpu = cpu_seconds(broker_pids)
                db_cpu = cpu_seconds(server_pids(pg)) if pg else 0.0
                t = time.perf_counter()
                for k in range(1, members + 1):
                    err = open(os.path.join(work, "%s-%d.err" % (name, k)), "w")
                    procs.append(subprocess.Popen(
                        [tessel, "ingest", "--broker", broker.url(), "--name", name, "-q",
                         "--member", "%d/%d" % (k, members), "--hand-back", "0",
                         # A batch of messages per commit either way.
                         *(["--prefetch", "8"] if batch else []), "--db", url], stderr=err))
                while count() < n:
                    for p in procs:
                        if p.poll() is not None:
                            raise RuntimeError("ingest ended: see " + err.name)
                    time.sleep(0.02)
                done_at = time.perf_counter()
                broker_cpu = cpu_seconds(broker_pids) - broker_cpu
                if pg:
                    db_cpu = cpu_seconds(server_pids(pg)) - db_cpu
                user = system = 0.0
                for p in procs:
                    p.send_signal(signal.SIGTERM)
                    _, _, usage = os.wait4(p.pid, 0)
                    p.returncode = 0
                    user += usage.ru_utime
                    system += usage.ru_stime
                costs.append("%-58s tessel %5.1f user + %5.1f system, broker %5.1f%s"
                             " (us CPU per reading)"
                             % ("  ... run %d" % (i + 1), 1e6 * user / n, 1e6 * system / n,
                                1e6 * broker_cpu / n,
                                ", postgres %5.1f" % (1e6 * db_cpu / n) if pg else ""))
                return n / (done_at - t)
            return run

        def sqlite_db(name):
            path = os.path.join(work, name + ".db")

            def count():
                if not os.path.exists(path):
                    return 0
                with sqlite3.connect(path, timeout=30) as c:
                    try:
                        return c.execute("SELECT count(*) FROM tessel_readings").fetchone()[0]
                    except sqlite3.OperationalError:
                        return 0
            return "sqlite:" + path, count

        pg = Postgres(durable=True)
        pg.start()
        try:
            def pg_db(name):
                url = pg.create_database(name)

                def count():
                    try:
                        return int(pg.query("SELECT count(*) FROM tessel_readings", name)[0][0])
                    except RuntimeError:
                        return 0
                return url, count

            for batch in (None, args.batch) if args.only != "latency" else ():
                how = "a packet per message" if not batch else "--batch %d" % batch
                best("ingest, 1 member into SQLite with state, " + how,
                     into_db(1, sqlite_db, batch))
                best("ingest, 3 members into one PostgreSQL, " + how,
                     into_db(3, pg_db, batch, pg))
            # At the goal's rate, and at one this machine sustains.
            for batch, rate in ((None, 10000), (args.batch, 10000), (None, 2000),
                                (args.batch, 2000)):
                latency(tessel, broker, pg, fresh_name(), packets, batch, work, rate)
        finally:
            pg.stop()
        print("\n%d packets from %d rows of the recording (%d times over into the databases),"
              " best of %d runs" % (n, args.rows, args.loops, args.repeat))
    finally:
        broker.stop()
        shutil.rmtree(work, ignore_errors=True)


def latency(tessel, broker, pg, name, packets, batch, work, rate=10000, loops=3):
    """Publishes the packets `loops` times at `rate` a second through one
    member into PostgreSQL, and prints percentiles of the time from writing
    a packet to publish's input to its row being committed."""
    lines = (packets.splitlines() * loops)[:rate * 4]  # 4 seconds' worth
    # One publishing process numbers each source's packets in input order,
    # and a commit stores each source's last applied number with its rows.
    described = subprocess.run([tessel, "inspect", "--json", "--format", "base64"], input=packets, check=True,
                               capture_output=True, text=True).stdout.splitlines()
    sources = ([json.loads(x)["source_aid"] for x in described] * loops)[:len(lines)]
    seq_of, counter = [], {}
    for aid in sources:
        counter[aid] = counter.get(aid, 0) + 1
        seq_of.append(counter[aid])
    url = pg.create_database(name)
    err = open(os.path.join(work, name + ".err"), "w")
    member = subprocess.Popen([tessel, "ingest", "--broker", broker.url(), "--name", name, "-q",
                               "--hand-back", "0", "--db", url], stderr=err)
    psql = subprocess.Popen(["psql", "-X", "-q", "-At", "-F", " ", "-d", url],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def places():
        psql.stdin.write("SELECT source, seq FROM tessel_sources;\n\\echo END\n")
        psql.stdin.flush()
        got = {}
        for line in psql.stdout:
            if line.strip() == "END":
                return got
            if " " in line:
                aid, seq = line.split()
                got[int(aid)] = int(seq)
        raise RuntimeError("psql ended")

    deadline = time.monotonic() + 60
    while True:  # the member made the tables
        try:
            pg.query("SELECT 1 FROM tessel_sources LIMIT 1", name)
            break
        except RuntimeError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    extra = ["--batch", str(batch), "--linger", "20"] if batch else []
    pub = subprocess.Popen([tessel, "publish", "--broker", broker.url(), "--name", name, *extra],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    sent_at = [0.0] * len(lines)
    committed_at = [None] * len(lines)
    pending = collections.defaultdict(collections.deque)  # source -> indexes not yet seen

    def observe():
        now = time.perf_counter()
        for aid, seq in places().items():
            q = pending[aid]
            while q and seq_of[q[0]] <= seq:
                committed_at[q.popleft()] = now

    chunk = rate // 200  # every 5 ms
    start = time.perf_counter()
    next_poll = start
    for at in range(0, len(lines), chunk):
        due = start + at / rate
        while time.perf_counter() < due:
            time.sleep(0.0005)
        now = time.perf_counter()
        for i in range(at, min(at + chunk, len(lines))):
            sent_at[i] = now
            pending[sources[i]].append(i)
        pub.stdin.write("".join(x + "\n" for x in lines[at:at + chunk]).encode())
        pub.stdin.flush()
        if now >= next_poll:
            observe()
            next_poll = now + 0.01
    pub.stdin.close()
    deadline = time.monotonic() + 120
    while any(pending.values()) and time.monotonic() < deadline:
        observe()
        time.sleep(0.01)
    pub.wait()
    member.send_signal(signal.SIGTERM)
    member.wait()
    psql.stdin.close()
    psql.wait()
    waits = sorted(c - s for s, c in zip(sent_at, committed_at) if c is not None)
    missing = sum(1 for c in committed_at if c is None)

    def pct(p):
        return 1000 * waits[min(len(waits) - 1, int(p * len(waits)))] if waits else float("nan")
    how = "a packet per message" if not batch else "--batch %d --linger 20" % batch
    print("%-58s p50 %6.1f ms, p99 %6.1f ms, max %6.1f ms%s"
          % ("publish -> committed row at %d/s, %s" % (rate, how), pct(0.5), pct(0.99),
             1000 * waits[-1] if waits else float("nan"),
             ", %d never seen" % missing if missing else ""), flush=True)


if __name__ == "__main__":
    main()
