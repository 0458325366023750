"""A Python host of both fusion interfaces, with the standard library only.

The module file is also the C library: ctypes loads it and calls the C
exports. A few readings go from one fusion state to another, first with the
handle API (the host builds the binary records with struct and carries the
frames), then with the JSON API (the library keeps the state in numbered
contexts and makes whole packets). Exits with 1 when a reading does not
arrive as it was sent.

Run with PYTHONPATH naming the folder of lumbravexion_tessel.so.
"""
import base64
import ctypes
import json
import struct
import sys

import lumbravexion_tessel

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
FULL, HEARTBEAT, DIFFERENCE = 63, 127, 170

print("abi_info_py():", lumbravexion_tessel.abi_info_py())
lib = ctypes.CDLL(lumbravexion_tessel.__file__)

u8p, size, i32, u64 = ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int32, ctypes.c_uint64
# Byte-reply functions: (in, in_len, out, out_cap) -> bytes written.
for name in ("lx_auto_decompose_input", "lx_fusion_run_json_v1", "lx_fusion_decompress_json_v1"):
    getattr(lib, name).argtypes = [u8p, size, ctypes.c_void_p, size]
    getattr(lib, name).restype = i32
for name in ("lx_fusion_state_apply_v1", "lx_fusion_state_receive_apply_v1"):
    getattr(lib, name).argtypes = [u64, u8p, size, ctypes.c_void_p, size]
    getattr(lib, name).restype = i32
lib.lx_fusion_state_create_v1.argtypes = []
lib.lx_fusion_state_create_v1.restype = u64
lib.lx_fusion_state_free_v1.argtypes = [u64]
lib.lx_fusion_state_free_v1.restype = i32
lib.lx_fusion_state_seed_v1.argtypes = [u64, u8p, size]
lib.lx_fusion_state_seed_v1.restype = i32

failures = 0


def check(ok, what, reading):
    global failures
    if not ok:
        print(f"MISMATCH: {what} for {reading}", file=sys.stderr)
        failures += 1


def reply(fn, *args):
    """Calls a byte-reply function; None when it gave no reply. Stateful
    calls do their work even when the reply does not fit, so the buffer is
    large enough from the start instead of grown and called again."""
    out = ctypes.create_string_buffer(4096)
    n = fn(*args, out, len(out))
    return out.raw[:n] if n > 0 else None


def blob(data):
    return struct.pack(">I", len(data)) + data


def decompose(reading):
    """(token, signature, values) of a reading."""
    rec = reply(lib.lx_auto_decompose_input, reading.encode(), len(reading.encode()))
    ts_len, sig_len, count = struct.unpack_from(">III", rec)
    token, signature = rec[12:12 + ts_len], rec[12 + ts_len:12 + ts_len + sig_len]
    pos, values = 12 + ts_len + sig_len, []
    for _ in range(count):
        (n,) = struct.unpack_from(">I", rec, pos)
        values.append(rec[pos + 4:pos + 4 + n])
        pos += 4 + n
    return token, signature, values


def signature_and_values(signature, values):
    return blob(signature) + struct.pack(">I", len(values)) + b"".join(map(blob, values))


def handle_api():
    sender, receiver = lib.lx_fusion_state_create_v1(), lib.lx_fusion_state_create_v1()
    print(f"== handle API: state {sender} sends to state {receiver}")
    for reading, _ in READINGS:
        want = reading.split(";", 1)[1].encode()  # the rebuilt text has no aid
        token, signature, values = decompose(reading)
        tail = signature_and_values(signature, values)
        apply = struct.pack(">IB", AID, 0) + tail
        frame = reply(lib.lx_fusion_state_apply_v1, sender, apply, len(apply))
        check(frame is not None, "lx_fusion_state_apply_v1", reading)
        if frame is None:
            continue
        cmd, tid, _flags, payload_len = struct.unpack_from(">BIBI", frame)
        payload = frame[10:10 + payload_len]
        if cmd == FULL:
            # The receiver learns the reading as template `tid`.
            seed = struct.pack(">III", AID, 1, tid) + tail
            check(lib.lx_fusion_state_seed_v1(receiver, seed, len(seed)) == 1,
                  "lx_fusion_state_seed_v1", reading)
            print(f"{want[:34].decode()}... full frame, receiver learns template {tid}")
            continue
        receive = struct.pack(">IBI", AID, cmd, tid) + blob(token) + blob(payload)
        text = reply(lib.lx_fusion_state_receive_apply_v1, receiver, receive, len(receive))
        check(text == want, "rebuilt reading", reading)
        kind = "heartbeat" if cmd == HEARTBEAT else "difference"
        print(f"{want[:34].decode()}... {kind}, {len(frame)}-byte frame, rebuilt "
              f"{'exactly' if text == want else 'WRONG'}")
    lib.lx_fusion_state_free_v1(sender)
    lib.lx_fusion_state_free_v1(receiver)


def json_api():
    print("\n== JSON API: context 21 sends to context 22")
    for reading, temperature in READINGS:
        request = json.dumps({"ctx_id": 21, "raw_input": reading}).encode()
        packet = reply(lib.lx_fusion_run_json_v1, request, len(request))
        # Errors come back as JSON text instead of a packet.
        check(packet is not None and packet[:1] != b"{", "lx_fusion_run_json_v1", reading)
        if packet is None or packet[:1] == b"{":
            continue
        request = json.dumps({"ctx_id": 22,
                              "packet_b64": base64.b64encode(packet).decode()}).encode()
        answer = reply(lib.lx_fusion_decompress_json_v1, request, len(request))
        fact = json.loads(answer) if answer else {}
        check(fact.get("__packet_meta__", {}).get("crc16_ok") is True and
              fact.get("id") == "room1" and fact.get("s1_id") == "T" and
              fact.get("s1_v") == temperature and "error" not in fact,
              "decompressed fact", reading)
        print(f"{len(packet)}-byte packet -> {answer.decode() if answer else None}")


handle_api()
json_api()
if failures:
    sys.exit(f"{failures} mismatches")
print("\nevery reading arrived as sent")
