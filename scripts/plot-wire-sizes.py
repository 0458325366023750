#!/usr/bin/env python3
"""Draws docs/wire-sizes.svg: the bytes each reading of one sensor node
costs on the wire (full, difference, heartbeat) against the same reading as
JSON, over the bundled room-occupancy recording.

Usage: scripts/plot-wire-sizes.py [LIBRARY] [CSV] [SVG]
Standard library only; LIBRARY is the built lumbravexion_tessel.so.
"""
import calendar
import csv
import ctypes
import json
import struct
import sys

LIB = sys.argv[1] if len(sys.argv) > 1 else "build/lib/lumbravexion_tessel.so"
CSV = sys.argv[2] if len(sys.argv) > 2 else "examples/data/room-occupancy.csv"
SVG = sys.argv[3] if len(sys.argv) > 3 else "docs/wire-sizes.svg"
NODE = "S1"
SENSORS = [("temp", "S1_Temp", "C"), ("light", "S1_Light", "lx"), ("sound", "S1_Sound", "V")]
READINGS = 240
KIND = {63: ("full", "#d62728"), 170: ("difference", "#1f77b4"), 127: ("heartbeat", "#2ca02c")}

lib = ctypes.CDLL(LIB)
lib.lx_compressor_create_v1.restype = ctypes.c_uint64
lib.lx_compressor_create_v1.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
lib.lx_compress_fact_v1.argtypes = [ctypes.c_uint64, ctypes.c_char_p, ctypes.c_size_t,
                                    ctypes.c_char_p, ctypes.c_size_t]
for name in ("lx_fusion_run_json_v1",):
    getattr(lib, name).argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p,
                                   ctypes.c_size_t]


def text(s):
    b = s.encode()
    return struct.pack(">I", len(b)) + b


def blob():
    units = [("c", "C"), ("lx", "L"), ("v", "V")]
    b = struct.pack(">IB", 4, 0) + struct.pack(">I", len(units))
    for k, v in units:
        b += text(k) + text(v)
    return b + struct.pack(">I", 1) + text("ok") + text("K")


def call(fn, *args):
    out = ctypes.create_string_buffer(1 << 16)
    n = fn(*args, out, len(out))
    if n <= 0:
        sys.exit(f"{fn.__name__} failed ({n})")
    return out.raw[:n]


def main():
    handle = lib.lx_compressor_create_v1(blob(), len(blob()))
    points = []
    with open(CSV, newline="") as f:
        for row in csv.DictReader(f):
            y, mo, d = map(int, row["Date"].split("/"))
            h, mi, s = map(int, row["Time"].split(":"))
            ms = calendar.timegm((y, mo, d, h, mi, s, 0, 0, 0)) * 1000
            sensors = [(sid, "ok", float(row[col]), unit) for sid, col, unit in SENSORS]
            rec = text(NODE) + text("ok") + struct.pack(">d", ms) + struct.pack(">I", len(sensors))
            for sid, st, v, u in sensors:
                rec += text(sid) + text(st) + struct.pack(">d", v) + text(u)
            rec += struct.pack(">III", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
            compact = call(lib.lx_compress_fact_v1, handle, rec, len(rec)).decode()
            req = json.dumps({"ctx_id": 77, "raw_input": "1;" + compact}).encode()
            packet = call(lib.lx_fusion_run_json_v1, req, len(req))
            as_json = json.dumps({"id": NODE, "state": "ok", "timestamp": ms,
                                  "sensors": [{"id": a, "state": b, "value": c, "unit": u}
                                              for a, b, c, u in sensors]}, separators=(",", ":"))
            points.append((packet[0], len(packet), len(as_json)))
            if len(points) == READINGS:
                break
    write_svg(points)


def write_svg(points):
    w, h, left, bottom, top = 900, 360, 60, 50, 40
    ymax = max(j for _, _, j in points) * 1.1
    bw = (w - left - 20) / len(points)
    sy = lambda v: h - bottom - v / ymax * (h - bottom - top)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           f'<text x="{left}" y="22" font-size="14">Bytes per reading of node {NODE} '
           f'(temperature, light, sound), {len(points)} readings about 30 s apart</text>']
    for tick in range(0, int(ymax) + 1, 50):
        out.append(f'<line x1="{left}" x2="{w - 20}" y1="{sy(tick):.1f}" y2="{sy(tick):.1f}" '
                   f'stroke="#ddd"/><text x="{left - 6}" y="{sy(tick) + 4:.1f}" '
                   f'text-anchor="end">{tick}</text>')
    for i, (cmd, size, _) in enumerate(points):
        x = left + i * bw
        out.append(f'<rect x="{x:.1f}" y="{sy(size):.1f}" width="{max(bw - 0.6, 0.6):.1f}" '
                   f'height="{sy(0) - sy(size):.1f}" fill="{KIND[cmd][1]}"/>')
    line = " ".join(f"{left + (i + 0.5) * bw:.1f},{sy(j):.1f}" for i, (_, _, j) in enumerate(points))
    out.append(f'<polyline points="{line}" fill="none" stroke="#555" stroke-width="1.5"/>')
    wire = sum(s for _, s, _ in points)
    js = sum(j for _, _, j in points)
    legend = [(c, f"{n} packet") for c, n in ((KIND[63][1], "full"), (KIND[170][1], "difference"),
                                              (KIND[127][1], "heartbeat"))]
    for k, (color, label) in enumerate(legend):
        out.append(f'<rect x="{left + 10 + k * 130}" y="{h - 22}" width="12" height="12" '
                   f'fill="{color}"/><text x="{left + 28 + k * 130}" y="{h - 12}">{label}</text>')
    out.append(f'<line x1="{left + 400}" x2="{left + 425}" y1="{h - 16}" y2="{h - 16}" '
               f'stroke="#555" stroke-width="1.5"/><text x="{left + 430}" y="{h - 12}">'
               f'same reading as JSON</text>')
    out.append(f'<text x="{w - 20}" y="{h - 12}" text-anchor="end">wire {wire} B, '
               f'JSON {js} B ({js / wire:.1f}x)</text></svg>')
    with open(SVG, "w") as f:
        f.write("\n".join(out) + "\n")
    print(f"wrote {SVG}: {len(points)} readings, wire {wire} bytes, JSON {js} bytes")


if __name__ == "__main__":
    main()
