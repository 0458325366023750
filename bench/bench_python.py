#!/usr/bin/env python3
"""Overhead of the tessel package over bare ctypes calls, in one run.

For a heartbeat (the commonest packet), times Sender.send against a bare
ctypes call of lx_fusion_run_json_v1 with a prebuilt request and a reused
buffer, and Receiver.receive against a bare lx_fusion_decompress_json_v1
call likewise, plus the bare call followed by json.loads (what any caller
needs to get a dict), and Receiver.receive_json (the reply without the
parse) against the bare call. Prints nanoseconds per call (the best of
several rounds) and the ratios.

    PYTHONPATH=build/lib python3 bench/bench_python.py [--calls N] [--rounds R]
"""
import argparse
import base64
import ctypes
import json
import time

import tessel

READING = "7;S1.K.AYBA6d2A|temp>K.C:3fzU|light>K.L:5Hdi0|sound>K.V:aE|"


def best_ns(fns, calls, rounds):
    """The best time per call of each function; the rounds take turns, so a
    busy machine slows all of them alike."""
    best = {name: float("inf") for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            start = time.perf_counter_ns()
            for _ in range(calls):
                fn()
            best[name] = min(best[name], (time.perf_counter_ns() - start) / calls)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()

    lib = ctypes.CDLL(tessel.library_path)
    for name in ("lx_fusion_run_json_v1", "lx_fusion_decompress_json_v1"):
        fn = getattr(lib, name)
        fn.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
        fn.restype = ctypes.c_int32
    out = ctypes.create_string_buffer(4096)

    sender, receiver = tessel.Sender(901), tessel.Receiver(902)
    full = sender.send(READING)
    heartbeat = sender.send(READING)
    assert tessel.parse_header(heartbeat).cmd == tessel.HEARTBEAT
    receiver.receive(full)
    expected = receiver.receive(heartbeat)

    run_req = json.dumps({"ctx_id": 903, "raw_input": READING}).encode()
    lib.lx_fusion_run_json_v1(run_req, len(run_req), out, len(out))
    rx_req = json.dumps({"ctx_id": 902,
                         "packet_b64": base64.b64encode(heartbeat).decode()}).encode()

    def bare_send():
        lib.lx_fusion_run_json_v1(run_req, len(run_req), out, 4096)

    def bare_receive():
        lib.lx_fusion_decompress_json_v1(rx_req, len(rx_req), out, 4096)

    def bare_receive_loads():
        n = lib.lx_fusion_decompress_json_v1(rx_req, len(rx_req), out, 4096)
        json.loads(out[:n].decode())

    assert sender.send(READING) == heartbeat
    assert receiver.receive(heartbeat) == expected
    assert json.loads(receiver.receive_json(heartbeat)) == expected

    t = best_ns({
        "bare lx_fusion_run_json_v1": bare_send,
        "Sender.send": lambda: sender.send(READING),
        "bare lx_fusion_decompress_json_v1": bare_receive,
        "bare decompress + json.loads": bare_receive_loads,
        "Receiver.receive": lambda: receiver.receive(heartbeat),
        "Receiver.receive_json": lambda: receiver.receive_json(heartbeat),
    }, args.calls, args.rounds)
    for name, ns in t.items():
        print(f"{name:36s} {ns:8.0f} ns/call")
    print(f"send overhead:    {t['Sender.send'] / t['bare lx_fusion_run_json_v1']:.2f}x "
          "the bare call (goal at most 2x)")
    print(f"receive overhead: {t['Receiver.receive'] / t['bare lx_fusion_decompress_json_v1']:.2f}x"
          " the bare call (goal at most 2x), "
          f"{t['Receiver.receive'] / t['bare decompress + json.loads']:.2f}x the bare call "
          "with json.loads")
    print("receive_json overhead: "
          f"{t['Receiver.receive_json'] / t['bare lx_fusion_decompress_json_v1']:.2f}x "
          "the bare call (goal at most 1.3x)")


if __name__ == "__main__":
    main()
