"""A Python host of both fusion interfaces, through the tessel package.

A few readings go from one fusion state to another, first with the handle
API (the host carries frames and timestamps and teaches the receiver each
new template), then with the JSON API (the library keeps the state in
numbered contexts and makes whole packets). Exits with 1 when a reading
does not arrive as it was sent.

Run with PYTHONPATH naming the folder of lumbravexion_tessel.so and the
tessel package (build/lib in a build tree).
"""
import sys

import tessel

AID = 17
# Readings from source 17 in the form "device.state.TIME|sensor>state.unit:
# value|": TIME is a 48-bit millisecond timestamp in base64url, values are
# base-62 ten-thousandths (Vuw is 22.1). The second item is the temperature.
READINGS = [
    ("17;room1.ok.AZ3xQAAA|T>ok.C:Vuw|H>ok.pct:1IEU|", 22.1),
    ("17;room1.ok.AZ3xQBAA|T>ok.C:Vuw|H>ok.pct:1IEU|", 22.1),
    ("17;room1.ok.AZ3xQCAA|T>ok.C:WgU|H>ok.pct:1IEU|", 22.4),
    ("17;room1.ok.AZ3xQDAA|T>ok.C:WgU|H>ok.pct:1NRu|CO2>ok.ppm:pG5G|", 22.4),
    ("17;room1.ok.AZ3xQEAA|T>ok.C:Wx2|H>ok.pct:1NRu|CO2>ok.ppm:pNTy|", 22.5),
]

print("library:", tessel.library_version(), "from", tessel.library_path)
failures = 0


def check(ok, what, reading):
    global failures
    if not ok:
        print(f"MISMATCH: {what} for {reading}", file=sys.stderr)
        failures += 1


def handle_api():
    with tessel.FusionState() as sender, tessel.FusionState() as receiver:
        print(f"== handle API: state {sender.handle} sends to state {receiver.handle}")
        for reading, _ in READINGS:
            want = reading.split(";", 1)[1]  # the rebuilt text has no source prefix
            parts = tessel.decompose(reading)
            frame = sender.apply(AID, parts)
            if frame.cmd == tessel.FULL:
                # A full frame carries the whole reading: the receiver learns
                # it as template `tid`. Seeding replaces all templates of the
                # source, which is enough here: the readings of a template
                # that is replaced do not come again.
                receiver.seed(AID, [tessel.Template(frame.tid, parts.signature, parts.values)])
                print(f"{want[:34]}... full frame, receiver learns template {frame.tid}")
                continue
            text = receiver.receive(AID, frame.cmd, frame.tid, parts.token, frame.payload)
            check(text == want, "rebuilt reading", reading)
            print(f"{want[:34]}... {frame.kind}, {10 + len(frame.payload)}-byte frame, "
                  f"rebuilt {'exactly' if text == want else 'WRONG'}")


def json_api():
    print("\n== JSON API: context 21 sends to context 22")
    sender, receiver = tessel.Sender(21), tessel.Receiver(22)
    for reading, temperature in READINGS:
        packet = sender.send(reading)
        fact = receiver.receive(packet)
        check(fact["__packet_meta__"]["crc16_ok"] and fact["id"] == "room1" and
              fact["s1_id"] == "T" and fact["s1_v"] == temperature,
              "decompressed fact", reading)
        print(f"{len(packet)}-byte packet -> {fact}")
    # A failure comes back as an exception of its own.
    try:
        receiver.receive(packet[:-1] + bytes([packet[-1] ^ 1]))
        check(False, "damaged packet accepted", reading)
    except tessel.Crc16Mismatch as e:
        print(f"damaged packet -> {type(e).__name__}: {e}")


handle_api()
json_api()
if failures:
    sys.exit(f"{failures} mismatches")
print("\nevery reading arrived as sent")
