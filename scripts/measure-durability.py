#!/usr/bin/env python3
"""What registry durability costs, measured with the tessel tool.

Saves per second: 2,000 readings of one source, each with a new value, so
that every reading saves the source's file; sent without a registry, with
one, and with one and --sync, in a directory below DIR (default: the
current directory; use a directory on the disk you mean to measure, not a
tmpfs). Restarts: the bundled recording sent by one process, and by a new
process every 1,000 readings; wire bytes per reading, and whether a
receiver rebuilds every reading exactly.

Usage: scripts/measure-durability.py [--tessel PATH] [--dir DIR] [--rounds N]
"""
import argparse
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)


def run(tessel, args, stdin):
    r = subprocess.run([tessel] + args, input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit("tessel %s failed: %s" % (" ".join(args), r.stderr))
    return r.stdout


def saves_per_second(tessel, work, rounds):
    lines = []
    for i in range(2000):
        token = base64.urlsafe_b64encode((1700000000000 + 1000 * i).to_bytes(6, "big")).decode()
        lines.append("7;D.S.%s|k>a:%d|" % (token, i))
    readings = "\n".join(lines) + "\n"
    best = {}
    for _ in range(rounds):
        for mode, extra in (("none", []), ("plain", ["--registry", "reg"]),
                            ("sync", ["--registry", "reg", "--sync"])):
            shutil.rmtree(os.path.join(work, "reg"), ignore_errors=True)
            start = time.monotonic()
            run(tessel, [a if a != "reg" else os.path.join(work, "reg") for a in ["send"] + extra],
                readings)
            best[mode] = min(best.get(mode, 1e9), time.monotonic() - start)
    for mode in ("plain", "sync"):
        per_save = (best[mode] - best["none"]) / len(lines)
        print("%-5s registry: %7.0f saves/s (%.0f us a save; best of %d, %d saves)"
              % (mode, 1 / per_save, per_save * 1e6, rounds, len(lines)))


def packet_bytes(stdout):
    return sum(len(base64.b64decode(x)) for x in stdout.splitlines() if x)


def restarts(tessel, work):
    subprocess.run([sys.executable, os.path.join(SOURCE, "examples/data/facts_from_csv.py"),
                    os.path.join(SOURCE, "examples/data/room-occupancy.csv"), work],
                   check=True, capture_output=True)
    readings = run(tessel, ["compress", "--codes", os.path.join(work, "codes.json"), "--aid",
                            os.path.join(work, "facts.jsonl")], "").splitlines(keepends=True)
    expected = [json.loads(x) for x in run(tessel, ["receive"], run(tessel, ["send", "--full"],
                                                                     "".join(readings))).splitlines()]
    for every in (0, 1000):
        reg = os.path.join(work, "tx%d" % every)
        chunks = [readings] if every == 0 else [readings[i:i + every]
                                                 for i in range(0, len(readings), every)]
        packets = "".join(run(tessel, ["send", "--registry", reg], "".join(c)) for c in chunks)
        got = [json.loads(x) for x in run(tessel, ["receive"], packets).splitlines()]
        exact = all({k: v for k, v in g.items() if k != "__packet_meta__"} ==
                    {k: v for k, v in e.items() if k != "__packet_meta__"}
                    for g, e in zip(got, expected)) and len(got) == len(expected)
        print("%-32s %6.2f bytes a reading (%d readings, %d processes), exact: %s"
              % ("one process" if every == 0 else "a new process every %d" % every,
                 packet_bytes(packets) / len(readings), len(readings), len(chunks), exact))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tessel", default=os.path.join(SOURCE, "build/bin/tessel"))
    ap.add_argument("--dir", default=".")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="lx-durability-", dir=a.dir)
    try:
        saves_per_second(a.tessel, work, a.rounds)
        restarts(a.tessel, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
