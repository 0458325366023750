#!/usr/bin/env python3
"""Reads the readings table of an SQLite file the ingest writes, with
nothing but the standard library (see docs/ingest.md for the schema).

  read_readings.py FILE [SOURCE FIELD]

Prints how many readings each source has and the time span they cover;
given a source id and a field of its readings (a member of the reading's
JSON object, such as s1_v), also that field's values in time order.

Times are stored as integer milliseconds since 1970-01-01 UTC (time_ms);
SQLite's strftime turns them into ISO 8601 text, and json_extract takes a
field out of the reading. The file is opened read-only: reading it while
the ingest writes is safe (the file is in WAL mode).
"""

import sqlite3
import sys

ISO = "strftime('%Y-%m-%dT%H:%M:%fZ', {} / 1000.0, 'unixepoch')"


def main():
    if len(sys.argv) not in (2, 4):
        sys.exit(__doc__)
    db = sqlite3.connect("file:%s?mode=ro" % sys.argv[1], uri=True)

    print("readings per source:")
    for source, count, first, last in db.execute(
            "SELECT source, count(*), %s, %s FROM tessel_readings GROUP BY source ORDER BY source"
            % (ISO.format("min(time_ms)"), ISO.format("max(time_ms)"))):
        print("  %d: %d, from %s to %s" % (source, count, first, last))

    if len(sys.argv) == 4:
        source, field = int(sys.argv[2]), sys.argv[3]
        print("source %d, %s:" % (source, field))
        # The (source, time_ms) index serves this query.
        for when, value in db.execute(
                "SELECT %s, json_extract(reading, ?) FROM tessel_readings "
                "WHERE source = ? ORDER BY time_ms" % ISO.format("time_ms"),
                ("$." + field, source)):
            print("  %s %s" % (when, value))
    db.close()


if __name__ == "__main__":
    main()
