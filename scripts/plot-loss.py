#!/usr/bin/env python3
"""Draws docs/loss.svg: the share of delivered readings that come back
silently wrong against the packet loss rate, for repetition R = 1, 2, 4 and
8, with independent losses and with bursts of mean length 3, over the
bundled room-occupancy recording (14,000 facts of 7 nodes). Each point is
`tessel stats --loss` over several seeds, pooled. Prints the figures as a
table too.

Usage: scripts/plot-loss.py [TESSEL] [CSV] [SVG]
Standard library only; TESSEL is the built tool.
"""
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESSEL = sys.argv[1] if len(sys.argv) > 1 else "build/bin/tessel"
CSV = sys.argv[2] if len(sys.argv) > 2 else "examples/data/room-occupancy.csv"
SVG = sys.argv[3] if len(sys.argv) > 3 else "docs/loss.svg"
REPEATS = [(1, "#d62728"), (2, "#ff7f0e"), (4, "#1f77b4"), (8, "#2ca02c")]
RATES = list(range(0, 21, 2))
BURSTS = [None, 3]
SEEDS = range(1, 6)


def stats(codes, facts, repeat, rate, burst, seed):
    args = [TESSEL, "stats", "-q", "--json", "--codes", codes, "--repeat", str(repeat),
            "--loss", str(rate), "--seed", str(seed)]
    if burst:
        args += ["--burst", str(burst)]
    r = subprocess.run(args + [facts], capture_output=True, text=True)
    if r.returncode not in (0, 1):
        sys.exit(r.stderr)
    return json.loads(r.stdout)


def measure(codes, facts):
    """(burst, R) -> bytes per reading, [(rate %, wrong %, refused %)]."""
    curves = {}
    for burst in BURSTS:
        for repeat, _ in REPEATS:
            points, per_reading = [], None
            for rate in RATES:
                wrong = refused = delivered = 0
                for seed in SEEDS:
                    report = stats(codes, facts, repeat, rate, burst, seed)
                    per_reading = report["bytes_per_reading"]
                    loss = report["loss"]
                    wrong += loss["silently_wrong"]
                    refused += loss["error_replies"]
                    delivered += loss["delivered"]
                points.append((rate, 100 * wrong / delivered, 100 * refused / delivered))
            curves[burst, repeat] = (per_reading, points)
    return curves


def panel(out, x0, y0, w, h, title, curves, burst, ymax):
    sx = lambda r: x0 + r / RATES[-1] * w
    sy = lambda v: y0 + h - min(v, ymax) / ymax * h
    out.append(f'<text x="{x0 + w / 2}" y="{y0 - 10}" text-anchor="middle">{title}</text>')
    for tick in range(0, int(ymax) + 1, 5):
        out.append(f'<line x1="{x0}" x2="{x0 + w}" y1="{sy(tick):.1f}" y2="{sy(tick):.1f}" '
                   f'stroke="#ddd"/><text x="{x0 - 6}" y="{sy(tick) + 4:.1f}" '
                   f'text-anchor="end">{tick} %</text>')
    for rate in RATES[::2]:
        out.append(f'<text x="{sx(rate):.1f}" y="{y0 + h + 16}" text-anchor="middle">'
                   f'{rate} %</text>')
    out.append(f'<text x="{x0 + w / 2}" y="{y0 + h + 34}" text-anchor="middle">'
               f'packets lost</text>')
    for repeat, color in REPEATS:
        _, points = curves[burst, repeat]
        line = " ".join(f"{sx(r):.1f},{sy(v):.1f}" for r, v, _ in points)
        out.append(f'<polyline points="{line}" fill="none" stroke="{color}" stroke-width="2"/>')
        for r, v, _ in points:
            out.append(f'<circle cx="{sx(r):.1f}" cy="{sy(v):.1f}" r="2.5" fill="{color}"/>')


def write_svg(curves):
    w, h = 900, 420
    ymax = max(5, max(v for _, pts in curves.values() for _, v, _ in pts))
    ymax = 5 * int(ymax / 5 + 1)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="{w}" height="{h}" fill="white"/>',
           '<text x="60" y="22" font-size="14">Delivered readings silently wrong, room-occupancy '
           f'recording (14,000 facts of 7 nodes), mean of {len(SEEDS)} seeds</text>']
    panel(out, 70, 70, 350, 250, "independent losses", curves, None, ymax)
    panel(out, 520, 70, 350, 250, "bursts of mean length 3", curves, 3, ymax)
    base = curves[None, 1][0]
    for k, (repeat, color) in enumerate(REPEATS):
        per = curves[None, repeat][0]
        x = 70 + k * 205
        out.append(f'<rect x="{x}" y="{h - 24}" width="12" height="12" fill="{color}"/>'
                   f'<text x="{x + 18}" y="{h - 14}">R = {repeat}: {per:.2f} B/reading '
                   f'({per / base:.2f}x)</text>')
    out.append("</svg>")
    with open(SVG, "w") as f:
        f.write("\n".join(out) + "\n")


def main():
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "..", "examples", "data",
                                                     "facts_from_csv.py"), CSV, tmp],
                       check=True, capture_output=True)
        curves = measure(os.path.join(tmp, "codes.json"), os.path.join(tmp, "facts.jsonl"))
    write_svg(curves)
    print("| Loss | Bursts | R | Bytes/reading | Silently wrong | Error replies |")
    print("|---|---|---|---|---|---|")
    for (burst, repeat), (per, points) in curves.items():
        for rate, wrong, refused in points:
            print(f"| {rate} % | {burst or '-'} | {repeat} | {per:.2f} | {wrong:.3f} % | "
                  f"{refused:.3f} % |")
    print(f"wrote {SVG}")


if __name__ == "__main__":
    main()
