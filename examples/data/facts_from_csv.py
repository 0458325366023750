#!/usr/bin/env python3
"""Turns the room-occupancy recording into standardized facts for tessel.

Every CSV row becomes seven facts, one per sensor node S1 to S7, written as
JSON lines in the form "tessel compress" and "tessel stats" read, plus a
codes file for them.

    facts_from_csv.py CSV OUTDIR          OUTDIR/facts.jsonl, OUTDIR/codes.json
    facts_from_csv.py CSV                 facts on standard output
    facts_from_csv.py CSV --facts F --codes C [--rows N]

Standard library only.
"""

import argparse
import calendar
import csv
import json
import os
import sys
import time

# (node, sensor id, CSV column, unit) in the order the facts list them.
SENSORS = [
    (1, "temp", "S1_Temp", "C"), (1, "light", "S1_Light", "lx"), (1, "sound", "S1_Sound", "V"),
    (2, "temp", "S2_Temp", "C"), (2, "light", "S2_Light", "lx"), (2, "sound", "S2_Sound", "V"),
    (3, "temp", "S3_Temp", "C"), (3, "light", "S3_Light", "lx"), (3, "sound", "S3_Sound", "V"),
    (4, "temp", "S4_Temp", "C"), (4, "light", "S4_Light", "lx"), (4, "sound", "S4_Sound", "V"),
    (5, "co2", "S5_CO2", "ppm"), (5, "co2_slope", "S5_CO2_Slope", "ppm/sample"),
    (6, "pir", "S6_PIR", "bool"),
    (7, "pir", "S7_PIR", "bool"),
]
NODES = sorted({node for node, _, _, _ in SENSORS})

# Four decimal places: the receiving side reads every value with four.
CODES = {
    "precision": 4,
    "ts_seconds_to_ms": False,
    "units": {"c": "C", "lx": "L", "v": "V", "ppm": "P", "sample": "s", "bool": "B"},
    "states": {"ok": "K"},
}


def timestamp_ms(date, clock):
    """Date "2017/12/22" and time "10:49:41", read as UTC, in ms since 1970."""
    moment = time.strptime(date + " " + clock, "%Y/%m/%d %H:%M:%S")
    return calendar.timegm(moment) * 1000


def facts_of_row(row):
    ts = timestamp_ms(row["Date"], row["Time"])
    for node in NODES:
        yield {
            "aid": node,
            "id": "S%d" % node,
            "state": "ok",
            "timestamp": ts,
            "sensors": [
                {"id": sensor, "state": "ok", "value": float(row[column]), "unit": unit}
                for n, sensor, column, unit in SENSORS
                if n == node
            ],
        }


def write_facts(csv_path, out, rows):
    count = 0
    # newline="" lets the csv module handle the file's CRLF line ends.
    with open(csv_path, newline="", encoding="utf-8") as f:
        for i, row in enumerate(csv.DictReader(f)):
            if rows is not None and i >= rows:
                break
            for fact in facts_of_row(row):
                out.write(json.dumps(fact, separators=(",", ":")) + "\n")
                count += 1
    return count


def main(argv=None):
    parser = argparse.ArgumentParser(
        description="Room-occupancy CSV to tessel facts (JSON lines) and a codes file.")
    parser.add_argument("csv", help="the CSV file (examples/data/room-occupancy.csv)")
    parser.add_argument("outdir", nargs="?",
                        help="write OUTDIR/facts.jsonl and OUTDIR/codes.json (created if needed)")
    parser.add_argument("--facts", help="facts file ('-' for standard output)")
    parser.add_argument("--codes", help="codes file")
    parser.add_argument("--rows", type=int, help="use only the first ROWS rows")
    args = parser.parse_args(argv)

    facts_path, codes_path = args.facts, args.codes
    if args.outdir is not None:
        os.makedirs(args.outdir, exist_ok=True)
        facts_path = facts_path or os.path.join(args.outdir, "facts.jsonl")
        codes_path = codes_path or os.path.join(args.outdir, "codes.json")

    if codes_path is not None:
        with open(codes_path, "w", encoding="utf-8") as f:
            json.dump(CODES, f, indent=2)
            f.write("\n")
    if facts_path is None or facts_path == "-":
        write_facts(args.csv, sys.stdout, args.rows)
    else:
        with open(facts_path, "w", encoding="utf-8") as f:
            count = write_facts(args.csv, f, args.rows)
        print("%s: %d facts" % (facts_path, count), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
