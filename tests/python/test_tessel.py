"""The tessel package against the library it wraps."""
import contextlib
import hashlib
import importlib.util
import json
import os
import pathlib
import struct
import tempfile
import threading
import unittest
import warnings

import tessel
from tessel import _lib, errors, fusion

SOURCE = pathlib.Path(__file__).resolve().parents[2]
CSV = SOURCE / "examples" / "data" / "room-occupancy.csv"

# The codes of the recording's facts.
spec = importlib.util.spec_from_file_location("facts_from_csv",
                                              SOURCE / "examples" / "data" / "facts_from_csv.py")
facts_from_csv = importlib.util.module_from_spec(spec)
spec.loader.exec_module(facts_from_csv)

EXAMPLE_CODES = {"precision": 4, "ts_seconds_to_ms": True, "units": {"celsius": "C"},
                 "states": {"online": "1", "ok": "K"}}
EXAMPLE_FACT = {"id": "D1", "state": "ONLINE", "timestamp": 1700000000.0,
                "sensors": [{"id": "t1", "state": "ok", "value": 21.5, "unit": "Celsius"}]}
READING = "7;D1.1.AYvP5WgA|t1>K.C:TVK|"
READING_2 = "7;D1.1.AYvP5WgB|t1>K.C:TVL|"

_ctx = iter(range(7_000_000, 8_000_000))


def fresh_ctx():
    """A context id no other test uses."""
    return next(_ctx)


def recording_facts(rows=None):
    facts = []
    import csv
    with open(CSV, newline="", encoding="utf-8") as f:
        for i, row in enumerate(csv.DictReader(f)):
            if rows is not None and i >= rows:
                break
            facts.extend(facts_from_csv.facts_of_row(row))
    return facts


def expect_decoded(test, fact, got):
    """What a receiver reads back of a recording fact."""
    meta = got["__packet_meta__"]
    test.assertTrue(meta["crc16_ok"])
    test.assertEqual(meta["source_aid"], fact["aid"])
    test.assertEqual((got["id"], got["s"], got["t_raw"]), (fact["id"], "K", fact["timestamp"]))
    units = facts_from_csv.CODES["units"]
    for n, sensor in enumerate(fact["sensors"], 1):
        unit = "/".join(units[p] for p in sensor["unit"].lower().split("/"))
        test.assertEqual((got[f"s{n}_id"], got[f"s{n}_s"], got[f"s{n}_u"]),
                         (sensor["id"], "K", unit))
        # Values travel with 4 decimal places.
        test.assertAlmostEqual(got[f"s{n}_v"], sensor["value"], delta=0.00005 + 1e-9)
    test.assertNotIn(f"s{len(fact['sensors']) + 1}_id", got)


class LoadingTest(unittest.TestCase):
    def test_library_beside_the_package_and_its_version(self):
        package_dir = pathlib.Path(tessel.__file__).resolve().parent
        self.assertEqual(pathlib.Path(tessel.library_path).name, "lumbravexion_tessel.so")
        self.assertTrue(os.path.samefile(tessel.library_path,
                                         package_dir.parent / "lumbravexion_tessel.so"))
        # The module is the library itself: the file behind the SONAME, whose
        # major version the package asks the system loader for.
        import lumbravexion_tessel
        self.assertTrue(os.path.samefile(lumbravexion_tessel.__file__, tessel.library_path))
        major = tessel.__version__.split(".")[0]
        self.assertEqual(_lib._SONAME, f"liblumbravexion_tessel.so.{major}")
        self.assertRegex(tessel.library_version(), r"^lumbravexion_tessel/\d+\.\d+\.\d+$")
        self.assertEqual(tessel.__version__, tessel.library_version().split("/")[1])

    def test_public_names_exist_and_are_typed(self):
        for name in tessel.__all__:
            self.assertTrue(hasattr(tessel, name), name)
        self.assertTrue((pathlib.Path(tessel.__file__).parent / "py.typed").is_file())

    def test_extension_module_keeps_its_members(self):
        import lumbravexion_tessel
        self.assertEqual([n for n in dir(lumbravexion_tessel) if not n.startswith("__")],
                         ["abi_info_py"])


class WireTest(unittest.TestCase):
    def test_checksums(self):
        cases = [  # (function, args, expected)
            (tessel.crc8, (b"123456789",), 0xF4),
            (tessel.crc16, (b"123456789",), 0x29B1),
            (tessel.crc8, (b"",), 0x00),
            (tessel.crc16, (b"",), 0xFFFF),
            (tessel.crc16, (b"", 0x1021, 0x1234), 0x1234),
            (tessel.crc8, (bytearray(b"123456789"), 0x07, 0x00), 0xF4),
            (tessel.crc16, (memoryview(b"123456789"), 0x1021, 0x0000), 0x31C3),  # XMODEM
        ]
        for fn, args, want in cases:
            with self.subTest(fn=fn.__name__, args=args):
                self.assertEqual(fn(*args), want)

    def test_base62(self):
        for number, text in [(0, "0"), (61, "Z"), (62, "10"), (215000, "TVK"), (-15000, "-3TW"),
                             (2**63 - 1, "aZl8N0y58M7"), (-2**63, "-aZl8N0y58M8")]:
            with self.subTest(number=number):
                self.assertEqual(tessel.b62_encode(number), text)
                self.assertEqual(tessel.b62_decode(text), number)
        self.assertEqual(tessel.b62_decode("00Z"), 61)
        for bad in ["", "-", "1+2", "1 ", "a\0b", "é"]:
            with self.subTest(text=bad), self.assertRaises(tessel.ArgumentError):
                tessel.b62_decode(bad)
        for bad in [2**63, -2**63 - 1]:
            with self.subTest(number=bad), self.assertRaises(tessel.ArgumentError):
                tessel.b62_encode(bad)

    def test_xor_payload(self):
        data, key = bytes(range(40)), b"secret"
        masked = tessel.xor_payload(data, key, 3)
        self.assertNotEqual(masked, data)
        self.assertEqual(len(masked), len(data))
        self.assertEqual(tessel.xor_payload(masked, key, 3), data)
        # Only the offset's low 5 bits count.
        self.assertEqual(tessel.xor_payload(data, key, 3 + 32), masked)
        self.assertEqual(masked[0], data[0] ^ 3 ^ key[3])
        self.assertEqual(tessel.xor_payload(data, b""), data)
        self.assertEqual(tessel.xor_payload(b"", key), b"")

    def test_session_key_is_sha256_of_the_product(self):
        for a, b in [(3, 4), (0, 99), (2**64 - 1, 2)]:
            with self.subTest(a=a, b=b):
                want = hashlib.sha256(str(a * b % 2**64).encode()).digest()
                self.assertEqual(tessel.derive_session_key(a, b), want)

    def test_command_codes(self):
        for cmd, data, plain, secure in [(63, True, 63, 64), (64, True, 63, 64),
                                         (127, True, 127, 128), (171, True, 170, 171),
                                         (65, False, 65, 65), (0, False, 0, 0)]:
            with self.subTest(cmd=cmd):
                self.assertEqual(tessel.is_data_command(cmd), data)
                self.assertEqual(tessel.plain_command(cmd), plain)
                self.assertEqual(tessel.secure_command(cmd), secure)

    def test_parse_header(self):
        packet = tessel.Sender(fresh_ctx()).send(READING)
        h = tessel.parse_header(packet)
        self.assertEqual(h, tessel.PacketHeader(cmd=63, base_cmd=63, secure=False, route_count=1,
                                                tid_offset=6, source_aid=7, tid=24,
                                                timestamp_raw=1700000000000, crc16_ok=True))
        damaged = packet[:-1] + bytes([packet[-1] ^ 1])
        self.assertFalse(tessel.parse_header(damaged).crc16_ok)
        secure = bytes([64]) + packet[1:-2]
        secure += struct.pack(">H", tessel.crc16(secure))
        h = tessel.parse_header(secure)
        self.assertEqual((h.cmd, h.base_cmd, h.secure, h.crc16_ok), (64, 63, True, True))
        with self.assertRaises(tessel.PacketTooShort):
            tessel.parse_header(packet[:4])
        with self.assertRaises(tessel.IncompleteBinaryHeader):
            tessel.parse_header(packet[:15])

    def test_bad_arguments(self):
        cases = [
            (tessel.crc8, ("text",), tessel.ArgumentTypeError),
            (tessel.crc8, (b"", 256), tessel.ArgumentError),
            (tessel.crc16, (b"", 0x1021, -1), tessel.ArgumentError),
            (tessel.b62_encode, (1.0,), tessel.ArgumentTypeError),
            (tessel.b62_encode, (True,), tessel.ArgumentTypeError),
            (tessel.b62_decode, (b"1",), tessel.ArgumentTypeError),
            (tessel.xor_payload, (b"a", b"k", -1), tessel.ArgumentError),
            (tessel.derive_session_key, (2**64, 1), tessel.ArgumentError),
            (tessel.is_data_command, (256,), tessel.ArgumentError),
            (tessel.parse_header, (None,), tessel.ArgumentTypeError),
        ]
        for fn, args, exc in cases:
            with self.subTest(fn=fn.__name__, args=args), self.assertRaises(exc):
                fn(*args)


class ErrorsTest(unittest.TestCase):
    def test_hierarchy(self):
        self.assertTrue(issubclass(tessel.ArgumentError, ValueError))
        self.assertTrue(issubclass(tessel.ArgumentTypeError, TypeError))
        self.assertTrue(issubclass(tessel.ArgumentTypeError, tessel.ArgumentError))
        for name in errors.__all__:
            self.assertTrue(issubclass(getattr(tessel, name), tessel.Error), name)

    def test_every_library_text_has_its_class(self):
        texts = {
            "invalid_json": tessel.InvalidJson,
            "auto_decompose_failed": tessel.AutoDecomposeFailed,
            "invalid_packet_b64": tessel.InvalidPacketB64,
            "Packet too short": tessel.PacketTooShort,
            "Incomplete Binary Header": tessel.IncompleteBinaryHeader,
            "unknown_command": tessel.UnknownCommand,
            "fusion_receive_apply_failed": tessel.FusionReceiveApplyFailed,
            "json_encode_failed": tessel.JsonEncodeFailed,
            "CRC16 mismatch": tessel.Crc16Mismatch,
            "reading_too_large": tessel.ReadingTooLarge,
            "out_of_memory": tessel.OutOfMemory,
        }
        for text, cls in texts.items():
            with self.subTest(text=text):
                e = errors.from_reply({"error": text})
                self.assertIs(type(e), cls)
                self.assertEqual((e.text, str(e)), (text, text))
                self.assertIsInstance(e, tessel.LibraryError)
        self.assertEqual(errors.from_reply({"error": "CRC16 mismatch",
                                            "__packet_meta__": {"tid": 3}}).meta, {"tid": 3})
        other = errors.from_reply({"error": "something new"})
        self.assertIs(type(other), tessel.LibraryError)
        self.assertEqual(str(other), "something new")


@contextlib.contextmanager
def run_requests():
    """Records the requests the package hands to lx_fusion_run_json_v1."""
    requests = []
    real = fusion._run_json

    def recorder(*args):
        requests.append(args[0])
        return real(*args)

    fusion._run_json = recorder
    try:
        yield requests
    finally:
        fusion._run_json = real


def in_new_thread(fn):
    """fn() in a thread of its own (whose reply buffer starts small): its
    result, or its exception raised here."""
    outcome = []

    def run():
        try:
            outcome.append((fn(), None))
        except BaseException as e:  # handed to the caller
            outcome.append((None, e))

    t = threading.Thread(target=run)
    t.start()
    t.join()
    result, error = outcome[0]
    if error is not None:
        raise error
    return result


def secure_variant(packet, cmd):
    body = bytes([cmd]) + packet[1:-2]
    return body + struct.pack(">H", tessel.crc16(body))


class SenderReceiverTest(unittest.TestCase):
    def test_full_heartbeat_difference_round_trip(self):
        sender, receiver = tessel.Sender(fresh_ctx()), tessel.Receiver(fresh_ctx())
        kinds = []
        for reading in [READING, READING, READING_2]:
            packet = sender.send(reading)
            kinds.append(packet[0])
            got = receiver.receive(packet)
            self.assertEqual((got["id"], got["s"], got["s1_id"], got["s1_s"], got["s1_u"]),
                             ("D1", "1", "t1", "K", "C"))
        self.assertEqual(kinds, [tessel.FULL, tessel.HEARTBEAT, tessel.DIFFERENCE])
        self.assertEqual(got["s1_v"], 21.5001)
        self.assertEqual(got["__packet_meta__"],
                         {"base_cmd": 170, "cmd": 170, "crc16_ok": True, "secure": False,
                          "source_aid": 7, "tid": 24, "timestamp_raw": 1700000000001})

    def test_send_options(self):
        sender = tessel.Sender(fresh_ctx())
        self.assertEqual(tessel.parse_header(sender.send(READING)).cmd, tessel.FULL)
        self.assertEqual(tessel.parse_header(sender.send(READING, full=True)).cmd, tessel.FULL)
        self.assertEqual(tessel.parse_header(sender.send(READING, aid=9)).source_aid, 9)
        # The JSON form of a reading that needs escapes.
        packet = sender.send('7;D"\\\u00e9.1.AYvP5WgA|t1>K\x01.C:TVK|')
        got = tessel.Receiver(fresh_ctx()).receive(packet)
        self.assertEqual(got["id"], 'D"\\\u00e9')
        self.assertEqual(got["s1_s"], 'K\x01')

    def test_large_readings(self):
        reading = "5;big.K.AYvP5WgA|" + "".join(f"s{i}>K.C:{i}|" for i in range(3000))
        sender, receiver = tessel.Sender(fresh_ctx()), tessel.Receiver(fresh_ctx())
        full = sender.send(reading)
        self.assertEqual(len(full), 16 + len(reading))
        self.assertEqual(receiver.receive(full)["s3000_id"], "s2999")
        self.assertEqual(receiver.receive(sender.send(reading))["s3000_id"], "s2999")

    def test_sender_errors(self):
        sender = tessel.Sender(fresh_ctx())
        cases = [
            ("7;D1.1.AYvP5WgA", tessel.AutoDecomposeFailed),  # no '|'
            ("7;D1|t1>K.C:TVK|", tessel.AutoDecomposeFailed),  # no '.' in the head
            ("7;D1.1.AYvP5Wg|t1>K.C:TVK|", tessel.NoReply),  # 7-character token
        ]
        for reading, exc in cases:
            with self.subTest(reading=reading), self.assertRaises(exc):
                sender.send(reading)

    def test_receiver_bounds_the_reading_of_a_packet(self):
        sender = tessel.Sender(fresh_ctx())
        full, heartbeat = sender.send(READING), sender.send(READING)
        length = len(READING.partition(";")[2].encode())
        for bound, refused in [(None, False), (length, False), (length - 1, True), (0, True)]:
            with self.subTest(bound=bound):
                receiver = tessel.Receiver(fresh_ctx(), max_reading_len=bound)
                for packet in (full, heartbeat):
                    if refused:
                        with self.assertRaises(tessel.ReadingTooLarge):
                            receiver.receive(packet)
                    else:
                        self.assertEqual(receiver.receive(packet)["id"], "D1")
        # The refused full packet was applied: the same context, bounded no
        # more, rebuilds its heartbeat.
        ctx = fresh_ctx()
        with self.assertRaises(tessel.ReadingTooLarge):
            tessel.Receiver(ctx, max_reading_len=1).receive(full)
        self.assertEqual(tessel.Receiver(ctx).receive(heartbeat)["id"], "D1")
        self.assertIn("max_reading_len=5", repr(tessel.Receiver(max_reading_len=5)))
        for bound, exc in [(-1, tessel.ArgumentError), (2**64, tessel.ArgumentError),
                           ("5", tessel.ArgumentTypeError)]:
            with self.subTest(bound=bound), self.assertRaises(exc):
                tessel.Receiver(max_reading_len=bound)

    def test_receiver_errors(self):
        ctx = fresh_ctx()
        receiver = tessel.Receiver(ctx)
        sender = tessel.Sender(fresh_ctx())
        full = sender.send(READING)
        heartbeat = sender.send(READING)
        unknown = bytes([65]) + full[1:-2]
        unknown += struct.pack(">H", tessel.crc16(unknown))
        cases = [
            (b"", tessel.PacketTooShort),
            (full[:4], tessel.PacketTooShort),
            (full[:15], tessel.IncompleteBinaryHeader),
            (full[:-1] + bytes([full[-1] ^ 0x40]), tessel.Crc16Mismatch),
            (unknown, tessel.UnknownCommand),
            (heartbeat, tessel.FusionReceiveApplyFailed),  # before the full packet
        ]
        for packet, exc in cases:
            for call in (receiver.receive, receiver.receive_json):
                with self.subTest(packet=packet.hex(), exc=exc.__name__, call=call.__name__):
                    with self.assertRaises(exc) as caught:
                        call(packet)
                    self.assertEqual(str(caught.exception), exc.text)
        for call in (receiver.receive, receiver.receive_json):
            with self.assertRaises(tessel.Crc16Mismatch) as caught:
                call(heartbeat[:-2] + b"\0\0")
            self.assertEqual(caught.exception.meta["crc16_ok"], False)
            self.assertEqual(caught.exception.meta["tid"], 24)
        # After the full packet, the heartbeat and its secure variant arrive.
        receiver.receive(full)
        self.assertEqual(receiver.receive(heartbeat)["s1_v"], 21.5)
        got = receiver.receive(secure_variant(heartbeat, 128))
        self.assertEqual((got["__packet_meta__"]["secure"], got["s1_v"]), (True, 21.5))

    def test_receive_json_is_the_reply_receive_parses(self):
        sender, receiver = tessel.Sender(fresh_ctx()), tessel.Receiver(fresh_ctx())
        other = tessel.Receiver(fresh_ctx())
        # Text with quotes and the word error inside a reading's strings.
        tricky = '7;D1.1.AYvP5WgA|t1>K.C:TVK|"error":"CRC16 mismatch"}>K.C:TVK|'
        for reading in [READING, READING, READING_2, tricky, tricky]:
            packet = sender.send(reading)
            raw = receiver.receive_json(bytearray(packet))
            self.assertIsInstance(raw, bytes)
            self.assertEqual(json.loads(raw), other.receive(memoryview(packet)))
        with self.assertRaises(tessel.ArgumentTypeError):
            receiver.receive_json("packet")

    def test_repr(self):
        with tempfile.TemporaryDirectory() as root:
            cases = [
                (tessel.Sender(5), "Sender(ctx_id=5)"),
                (tessel.Sender(5, root, repeat=2, refresh=9),
                 f"Sender(ctx_id=5, registry_root={root!r}, repeat=2, refresh=9)"),
                (tessel.Receiver(6), "Receiver(ctx_id=6, reply_capacity=1048576)"),
                (tessel.Receiver(6, root, reply_capacity=4096),
                 f"Receiver(ctx_id=6, registry_root={root!r}, reply_capacity=4096)"),
                (tessel.Sender(5, root, registry_sync=True),
                 f"Sender(ctx_id=5, registry_root={root!r}, registry_sync=True)"),
                (tessel.Receiver(6, root, registry_sync=False),
                 f"Receiver(ctx_id=6, registry_root={root!r}, registry_sync=False, "
                 "reply_capacity=1048576)"),
                (tessel.Compressor({"precision": 2}),
                 "Compressor({'precision': 2, 'ts_seconds_to_ms': False, 'units': {}, "
                 "'states': {}})"),
            ]
            for obj, text in cases:
                with self.subTest(text=text):
                    self.assertEqual(repr(obj), text)
            # Sender and Receiver reprs rebuild an equal object.
            for obj, _ in cases[:6]:
                self.assertEqual(repr(eval(repr(obj), vars(tessel))), repr(obj))
        compressor, state = tessel.Compressor(), tessel.FusionState()
        self.assertRegex(repr(state), r"^<tessel\.FusionState handle \d+>$")
        compressor.close()
        state.close()
        self.assertEqual(repr(compressor), "<tessel.Compressor closed>")
        self.assertEqual(repr(state), "<tessel.FusionState closed>")

    def test_registry_root_checked_when_made(self):
        with tempfile.TemporaryDirectory() as tmp:
            a_file = os.path.join(tmp, "file")
            open(a_file, "w").close()
            cases = [
                (123, tessel.ArgumentTypeError),
                (b"/tmp", tessel.ArgumentTypeError),
                (["/tmp"], tessel.ArgumentTypeError),
                ("", tessel.ArgumentError),
                ("a\0b", tessel.ArgumentError),
                ("/proc/nonexist", tessel.ArgumentError),
                (a_file, tessel.ArgumentError),
                (os.path.join(a_file, "below"), tessel.ArgumentError),
            ]
            for cls in (tessel.Sender, tessel.Receiver):
                for root, exc in cases:
                    with self.subTest(cls=cls.__name__, root=root), self.assertRaises(exc):
                        cls(fresh_ctx(), root)
            # A missing folder is made, and kept as an absolute path.
            cwd = os.getcwd()
            try:
                os.chdir(tmp)
                expected = os.path.join(os.getcwd(), "made")
                sender = tessel.Sender(fresh_ctx(), pathlib.Path("new") / ".." / "made")
            finally:
                os.chdir(cwd)
            self.assertEqual(sender.registry_root, expected)
            self.assertTrue(os.path.isdir(sender.registry_root))
            if os.geteuid() != 0:
                os.chmod(tmp, 0o500)
                try:
                    with self.assertRaises(tessel.ArgumentError):
                        tessel.Sender(fresh_ctx(), tmp)
                finally:
                    os.chmod(tmp, 0o700)

    def test_bad_arguments_are_refused_before_any_call(self):
        with run_requests() as calls:
            ctor_cases = [
                (dict(ctx_id=-1), tessel.ArgumentError),
                (dict(ctx_id=2**64), tessel.ArgumentError),
                (dict(ctx_id="1"), tessel.ArgumentTypeError),
                (dict(registry_root=b"/tmp"), tessel.ArgumentTypeError),
                (dict(repeat=0), tessel.ArgumentError),
                (dict(repeat=17), tessel.ArgumentError),
                (dict(repeat=True), tessel.ArgumentTypeError),
                (dict(repeat=2.0), tessel.ArgumentTypeError),
                (dict(repeat="4"), tessel.ArgumentTypeError),
                (dict(refresh=-1), tessel.ArgumentError),
                (dict(refresh=2**64), tessel.ArgumentError),
                (dict(refresh=1.0), tessel.ArgumentTypeError),
                (dict(refresh=None), tessel.ArgumentTypeError),
                (dict(registry_sync=True), tessel.ArgumentError),
                (dict(registry_sync=1), tessel.ArgumentTypeError),
            ]
            for kwargs, exc in ctor_cases:
                with self.subTest(kwargs=kwargs), self.assertRaises(exc):
                    tessel.Sender(**kwargs)
            sender = tessel.Sender(fresh_ctx())
            send_cases = [
                ((b"7;D.1.AYvP5WgA|a>b:c|",), {}, tessel.ArgumentTypeError),
                (("7;D.1.AYvP5WgA|a>b:\ud800|",), {}, tessel.ArgumentError),
                ((READING,), {"aid": -1}, tessel.ArgumentError),
                ((READING,), {"aid": 2**32}, tessel.ArgumentError),
            ]
            for args, kwargs, exc in send_cases:
                with self.subTest(args=args, kwargs=kwargs), self.assertRaises(exc):
                    sender.send(*args, **kwargs)
            self.assertEqual(calls, [])
            # Nothing was sent: the context still sends a full packet.
            self.assertEqual(sender.send(READING)[0], tessel.FULL)
        for kwargs, exc in [(dict(ctx_id=-1), tessel.ArgumentError),
                            (dict(reply_capacity=10), tessel.ArgumentError),
                            (dict(registry_sync=False), tessel.ArgumentError),
                            (dict(registry_sync="yes"), tessel.ArgumentTypeError)]:
            with self.subTest(receiver=kwargs), self.assertRaises(exc):
                tessel.Receiver(**kwargs)
        with self.assertRaises(tessel.ArgumentTypeError):
            tessel.Receiver().receive("packet")

    def test_loss_options_in_the_request_only_when_set(self):
        with run_requests() as requests:
            ctx = fresh_ctx()
            cases = [
                (dict(), b""),
                (dict(repeat=1, refresh=0), b""),
                (dict(repeat=4), b',"repeat":4'),
                (dict(refresh=64), b',"refresh":64'),
                (dict(repeat=16, refresh=1), b',"repeat":16,"refresh":1'),
            ]
            for kwargs, members in cases:
                with self.subTest(kwargs=kwargs):
                    requests.clear()
                    tessel.Sender(ctx, **kwargs).send(READING)
                    want = (b'{"ctx_id":%d' % ctx + members +
                            b',"raw_input":' + json.dumps(READING).encode() + b"}")
                    self.assertEqual(requests, [want])
                    json.loads(requests[0])

    def test_loss_options_shape_the_packets(self):
        # repeat R: a template's first R packets are whole and a change
        # travels R times; refresh K: every K-th packet is whole.
        changed = READING.replace("TVK|", "TVL|")
        cases = [
            (dict(repeat=3), [READING] * 4 + [changed] * 4,
             [tessel.FULL] * 3 + [tessel.HEARTBEAT] + [tessel.DIFFERENCE] * 3 + [tessel.HEARTBEAT]),
            (dict(refresh=3), [READING] * 6,
             [tessel.FULL, tessel.HEARTBEAT, tessel.FULL, tessel.HEARTBEAT, tessel.HEARTBEAT,
              tessel.FULL]),
        ]
        for kwargs, readings, kinds in cases:
            with self.subTest(**kwargs):
                sender = tessel.Sender(fresh_ctx(), **kwargs)
                self.assertEqual([sender.send(r)[0] for r in readings], kinds)

    def test_registry_root_keeps_templates_across_contexts(self):
        with tempfile.TemporaryDirectory() as tx, tempfile.TemporaryDirectory() as rx:
            first = tessel.Sender(fresh_ctx(), tx)
            receiver = tessel.Receiver(fresh_ctx(), pathlib.Path(rx))
            receiver.receive(first.send(READING))
            # A new receiving context (as after a restart) reads the
            # templates back.
            heartbeat = first.send(READING)
            self.assertEqual(heartbeat[0], tessel.HEARTBEAT)
            restarted = tessel.Receiver(fresh_ctx(), rx)
            self.assertEqual(restarted.receive(heartbeat)["s1_v"], 21.5)
            # A new sending context reads them too, but sends each template
            # whole first: its receivers may not hold what the file says.
            again = tessel.Sender(fresh_ctx(), pathlib.Path(tx))
            self.assertEqual(again.send(READING)[0], tessel.FULL)
            self.assertTrue(os.listdir(tx) and os.listdir(rx))

    def test_registry_sync_reports_failed_saves(self):
        # A folder where source 7's file goes makes every save of it fail.
        with tempfile.TemporaryDirectory() as tx, tempfile.TemporaryDirectory() as rx:
            blocked = [os.path.join(root, "00", "00", "7.json") for root in (tx, rx)]
            for path in blocked:
                os.makedirs(path)
            full = tessel.Sender(fresh_ctx(), tx).send(READING)
            self.assertEqual(tessel.Receiver(fresh_ctx(), rx).receive(full)["s1_v"], 21.5)
            for sync in (False, True):
                with self.subTest(sync=sync):
                    sender = tessel.Sender(fresh_ctx(), tx, registry_sync=sync)
                    receiver = tessel.Receiver(fresh_ctx(), rx, registry_sync=sync)
                    with self.assertRaises(tessel.RegistrySaveFailed) as raised:
                        sender.send(READING)
                    self.assertEqual(raised.exception.reason, "rename: Is a directory")
                    with self.assertRaises(tessel.RegistrySaveFailed):
                        sender.send_batch([EXAMPLE_FACT], tessel.Compressor(), aid=7)
                    with self.assertRaises(tessel.RegistrySaveFailed):
                        receiver.receive(full)
                    # Once the file can be written, the next calls write it:
                    # the sender sends whole again what it could not save,
                    # and the receiver, which applied the packet, carries on.
                    for path in blocked:
                        os.rmdir(path)
                    packet = sender.send(READING_2)
                    self.assertEqual(packet[0], tessel.FULL)
                    self.assertEqual(receiver.receive(packet)["s1_v"], 21.5001)
                    for path in blocked:
                        self.assertTrue(os.path.isfile(path))
                        os.remove(path)
                        os.makedirs(path)

    def test_full_packet_replies_always_fit(self):
        # Sensors with empty texts give the most JSON per reading byte; the
        # reply of a full packet is sized from the packet alone, in a thread
        # whose buffer starts small.
        reading = "5;d.K.AYvP5WgA|" + ">:|" * 20000
        packet = tessel.Sender(fresh_ctx()).send(reading)
        receiver = tessel.Receiver(fresh_ctx(), reply_capacity=256)
        self.assertEqual(in_new_thread(lambda: receiver.receive(packet))["s20000_v"], 0.0)

    def test_reply_larger_than_the_buffer(self):
        # A heartbeat's reply depends on the reading its template rebuilds;
        # beyond the receiver's buffer the packet is applied, the reply is
        # lost and the buffer grows for the next packet. The heartbeat goes
        # to a thread of its own, whose buffer starts small.
        reading = "5;big.K.AYvP5WgA|" + "".join(f"s{i}>K.C:{i}|" for i in range(400))
        sender = tessel.Sender(fresh_ctx())
        receiver = tessel.Receiver(fresh_ctx(), reply_capacity=256)
        receiver.receive(sender.send(reading))
        heartbeat = sender.send(reading)
        with self.assertRaises(tessel.ReplyTooLarge) as caught:
            in_new_thread(lambda: receiver.receive(heartbeat))
        self.assertGreater(caught.exception.needed, 4096)
        self.assertEqual(in_new_thread(lambda: receiver.receive(heartbeat))["s400_id"], "s399")


class CompressorTest(unittest.TestCase):
    def test_compress(self):
        with tessel.Compressor(EXAMPLE_CODES) as c:
            self.assertEqual(c.compress(EXAMPLE_FACT), "D1.1.AYvP5WgA|t1>K.C:TVK|")
            fact = dict(EXAMPLE_FACT, geohash="u4pruyd", url="https://example.org/d1",
                        msg="hello", aid=7)
            self.assertEqual(c.compress(fact), "D1.1.AYvP5WgA|t1>K.C:TVK|&u4pruyd|"
                                               "#ZXhhbXBsZS5vcmcvZDE|@aGVsbG8")
            self.assertEqual(c.compress(dict(EXAMPLE_FACT, sensors=[], geohash=None)),
                             "D1.1.AYvP5WgA|")
            self.assertEqual(c.codes, EXAMPLE_CODES)
            self.assertIsNot(c.codes["units"], c.codes["units"])
        self.assertEqual(tessel.Compressor().codes,
                         {"precision": 4, "ts_seconds_to_ms": False, "units": {}, "states": {}})

    def test_codes_file(self):
        with tempfile.TemporaryDirectory() as d:
            path = pathlib.Path(d) / "codes.json"
            path.write_text(json.dumps(EXAMPLE_CODES))
            with tessel.Compressor.from_file(path) as c:
                self.assertEqual(c.compress(EXAMPLE_FACT), "D1.1.AYvP5WgA|t1>K.C:TVK|")
            path.write_text("{not json")
            with self.assertRaises(tessel.ArgumentError):
                tessel.Compressor.from_file(path)
            with self.assertRaises(OSError):
                tessel.Compressor.from_file(pathlib.Path(d) / "missing.json")

    def test_bad_codes(self):
        cases = [
            ([], tessel.ArgumentTypeError),
            ({"precision": 19}, tessel.ArgumentError),
            ({"precision": "4"}, tessel.ArgumentTypeError),
            ({"ts_seconds_to_ms": 1}, tessel.ArgumentTypeError),
            ({"units": ["C"]}, tessel.ArgumentTypeError),
            ({"units": {"c": 1}}, tessel.ArgumentTypeError),
            ({"states": {"ok": "\ud800"}}, tessel.ArgumentError),
            ({"unit": {}}, tessel.ArgumentError),
        ]
        for codes, exc in cases:
            with self.subTest(codes=codes), self.assertRaises(exc):
                tessel.Compressor(codes)

    def test_bad_facts(self):
        sensor = EXAMPLE_FACT["sensors"][0]
        cases = [
            ("not a mapping", tessel.ArgumentTypeError),
            ({k: v for k, v in EXAMPLE_FACT.items() if k != "id"}, tessel.ArgumentError),
            (dict(EXAMPLE_FACT, extra=1), tessel.ArgumentError),
            (dict(EXAMPLE_FACT, timestamp="now"), tessel.ArgumentTypeError),
            (dict(EXAMPLE_FACT, timestamp=True), tessel.ArgumentTypeError),
            (dict(EXAMPLE_FACT, timestamp=10**400), tessel.ArgumentError),
            (dict(EXAMPLE_FACT, sensors={}), tessel.ArgumentTypeError),
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, value=None)]), tessel.ArgumentTypeError),
            (dict(EXAMPLE_FACT, sensors=[{"id": "t1", "state": "ok", "value": 1}]),
             tessel.ArgumentError),
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, kind="x")]), tessel.ArgumentError),
            (dict(EXAMPLE_FACT, url=5), tessel.ArgumentTypeError),
            (dict(EXAMPLE_FACT, aid=-1), tessel.ArgumentError),
        ]
        with tessel.Compressor(EXAMPLE_CODES) as c:
            sender = tessel.Sender(fresh_ctx())
            for fact, exc in cases:
                with self.subTest(fact=fact):
                    if not isinstance(fact, dict) or "aid" not in fact:
                        with self.assertRaises(exc):
                            c.compress(fact)
                    with self.assertRaises(exc):
                        sender.send_fact(fact, c)
                    with self.assertRaises(exc):
                        sender.send_batch([EXAMPLE_FACT, fact], c)
            # None of these sent anything.
            self.assertEqual(sender.send_fact(EXAMPLE_FACT, c)[0], tessel.FULL)

    def test_close_frees_the_handle(self):
        c = tessel.Compressor(EXAMPLE_CODES)
        handle = c.handle
        rec, _ = c.record(EXAMPLE_FACT)
        self.assertGreater(_lib.compress_fact(handle, rec, len(rec), None, 0), -1000)
        c.close()
        c.close()
        self.assertEqual(c.handle, 0)
        self.assertEqual(_lib.compress_fact(handle, rec, len(rec), None, 0), 0)
        sender = tessel.Sender(fresh_ctx())
        for call in (lambda: c.compress(EXAMPLE_FACT), lambda: sender.send_fact(EXAMPLE_FACT, c),
                     lambda: sender.send_batch([EXAMPLE_FACT], c)):
            with self.assertRaises(tessel.ArgumentError):
                call()

    def test_long_codes_and_units_fit_the_batch_reply(self):
        # Codes much longer than the names they replace make compact text
        # far longer than the fact record; the batch's reply buffer must
        # still hold every packet.
        codes = {"units": {"a": "U" * 300, "km": "K" * 200, "": "E" * 100},
                 "states": {"ok": "S" * 500}}
        fact = {"id": "d", "state": "ok", "timestamp": 1.0, "aid": 3,
                "sensors": [{"id": "x", "state": "ok", "value": -9e14,
                             "unit": "a/a/a/a/1000m/2.5/7/ 1e3m2 /nanometer"}] * 5,
                "url": "https://" + "\u00e9" * 20, "msg": "\x00" * 50, "geohash": "g"}
        with tessel.Compressor(codes) as c:
            text = c.compress(fact)
            self.assertGreater(len(text), 10 * len(c.record(fact)[0]))
            one = tessel.Sender(fresh_ctx()).send_fact(fact, c)
            batch = tessel.Sender(fresh_ctx()).send_batch([fact], c)
            self.assertEqual(batch, [one])
            self.assertEqual(one[13:], b"3;" + text.encode() + one[-3:])


class FactExactnessTest(unittest.TestCase):
    """A fact comes back as it went in, or is refused with its reason."""

    def round_trip(self, fact, codes=EXAMPLE_CODES):
        with tessel.Compressor(codes) as c:
            packet = tessel.Sender(fresh_ctx()).send_fact(fact, c, aid=5)
        return tessel.Receiver(fresh_ctx()).receive(packet)

    def test_texts_receivers_would_split_are_refused(self):
        sensor = EXAMPLE_FACT["sensors"][0]
        cases = [
            ("id", dict(EXAMPLE_FACT, id="D.1"), "'.' at position 2"),
            ("id", dict(EXAMPLE_FACT, id="D{TS}"), "'{TS}'"),
            ("state", dict(EXAMPLE_FACT, state="a|b"), "'|' at position 2"),
            ("sensor 1: 'id'", dict(EXAMPLE_FACT, sensors=[dict(sensor, id="#t")]),
             "first character '#'"),
            ("sensor 1: 'state'", dict(EXAMPLE_FACT, sensors=[dict(sensor, state="o;k")]),
             "';' at position 2"),
            ("sensor 1: 'unit'", dict(EXAMPLE_FACT, sensors=[dict(sensor, unit="C@")]),
             "'@' at position 2"),
            ("geohash", dict(EXAMPLE_FACT, geohash="u4p|x"), "'|' at position 4"),
            ("url", dict(EXAMPLE_FACT, url=""), "https://"),
            ("url", dict(EXAMPLE_FACT, url="example.org"), "https://"),
        ]
        with tessel.Compressor(EXAMPLE_CODES) as c:
            sender = tessel.Sender(fresh_ctx())
            for field, fact, detail in cases:
                for call in (lambda: c.compress(fact), lambda: sender.send_fact(fact, c),
                             lambda: sender.send_batch([EXAMPLE_FACT, fact], c)):
                    with self.subTest(fact=fact), self.assertRaises(tessel.FactRefused) as caught:
                        call()
                    self.assertEqual(caught.exception.field, field)
                    self.assertIn(detail, str(caught.exception))
            # Nothing was sent: the first packet of the context is still full.
            self.assertEqual(sender.send_fact(EXAMPLE_FACT, c)[0], tessel.FULL)

    def test_ids_with_semicolons_no_longer_share_a_template(self):
        with tessel.Compressor(EXAMPLE_CODES) as c:
            facts = [dict(EXAMPLE_FACT, id="X;D1"), dict(EXAMPLE_FACT, id="Y;D1")]
            with self.assertRaises(tessel.FactRefused):
                tessel.Sender(fresh_ctx()).send_batch(facts, c)

    def test_codes_receivers_could_not_read_back_are_refused(self):
        for codes in ({"units": {"celsius": "C|x"}}, {"states": {"ok": "K.1"}},
                      {"states": {"ok": "{TS}"}}, {"units": {"m": "@"}}):
            with self.subTest(codes=codes), self.assertRaises(tessel.ArgumentError):
                tessel.Compressor(codes)
        # ':' in a state code reads back: the state is cut at its first '.',
        # the value at the last ':'.
        got = self.round_trip(EXAMPLE_FACT, dict(EXAMPLE_CODES, states={"ok": "K:1"}))
        self.assertEqual((got["s1_s"], got["s1_v"]), ("K:1", 21.5))

    def test_separators_that_read_back_come_back(self):
        fact = dict(EXAMPLE_FACT, id="a>b:c#&", geohash="&#.:>", url="https://x/y?a=1|2",
                    msg="@|;\x01", sensors=[{"id": "t.1:x", "state": "a:b>", "value": -1.5,
                                             "unit": "m.s:x"}])
        got = self.round_trip(fact)
        self.assertEqual({k: v for k, v in got.items() if k != "__packet_meta__"},
                         {"id": "a>b:c#&", "s": "1", "t_raw": 1700000000000, "s1_id": "t.1:x",
                          "s1_s": "a:b>", "s1_u": "m.s:x", "s1_v": -1.5, "geohash": "&#.:>",
                          "url": "https://x/y?a=1|2", "msg": "@|;\x01"})

    def test_lossy_numbers_warn_or_raise(self):
        sensor = EXAMPLE_FACT["sensors"][0]
        cases = [
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, value=1e305)]), "comes back as 0.0"),
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, value=1e304)]), "value 1e+304"),
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, value=float("nan"))]), "value nan"),
            (dict(EXAMPLE_FACT, timestamp=float(2 ** 48)), "comes back as 0 milliseconds"),
            (dict(EXAMPLE_FACT, timestamp=float("nan")), "timestamp nan"),
            (dict(EXAMPLE_FACT, timestamp=-5.0), "timestamp -5.0"),
            # A sensor without a unit comes back as the code a unit "Z" gives.
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, unit="")]),
             "sensor 1 ('t1'): unit '' comes back as 'Z', the code for no unit"),
            (dict(EXAMPLE_FACT, sensors=[dict(sensor, unit="unknown")]),
             "unit 'unknown' comes back as 'Z'"),
        ]
        with tessel.Compressor(EXAMPLE_CODES) as c:
            for fact, detail in cases:
                with self.subTest(fact=fact):
                    with self.assertWarns(tessel.LossyConversionWarning) as caught:
                        c.compress(fact)
                    self.assertIn(detail, str(caught.warning))
                    with self.assertRaises(tessel.LossyConversion) as raised:
                        c.compress(fact, strict=True)
                    self.assertIn(detail, str(raised.exception))
                    with self.assertRaises(tessel.LossyConversion):
                        tessel.Sender(fresh_ctx()).send_batch([fact], c, strict=True)
            # One warning per lossy number.
            two = dict(EXAMPLE_FACT, timestamp=float("nan"),
                       sensors=[dict(sensor, value=1e305), sensor])
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                c.compress(two)
            self.assertEqual(len(seen), 2)
            # Numbers that travel give no warning, whatever their rounding.
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                for value in (21.5, -0.00015, 0.0, 9.2e14):
                    c.compress(dict(EXAMPLE_FACT, sensors=[dict(sensor, value=value)]),
                               strict=True)
                c.compress(dict(EXAMPLE_FACT, timestamp=1700000000123.75), strict=True)
                # So do units that are no unit's code, "Z" itself included.
                for unit in ("Z", "Unknown", "m/s"):
                    c.compress(dict(EXAMPLE_FACT, sensors=[dict(sensor, unit=unit)]), strict=True)
        # Another precision reads back scaled.
        with tessel.Compressor(dict(EXAMPLE_CODES, precision=2)) as c:
            with self.assertRaises(tessel.LossyConversion) as raised:
                c.compress(EXAMPLE_FACT, strict=True)
            self.assertIn("comes back as 0.215", str(raised.exception))


class RecordingTest(unittest.TestCase):
    """The bundled recording's facts through Sender and Receiver."""

    @classmethod
    def setUpClass(cls):
        cls.facts = recording_facts()
        cls.compressor = tessel.Compressor(facts_from_csv.CODES)

    @classmethod
    def tearDownClass(cls):
        cls.compressor.close()

    def round_trip(self, packets, facts=None):
        facts = self.facts if facts is None else facts
        receiver = tessel.Receiver(fresh_ctx())
        self.assertEqual(len(packets), len(facts))
        for fact, packet in zip(facts, packets):
            expect_decoded(self, fact, receiver.receive(packet))

    def test_batch_and_single_sends_give_the_same_packets(self):
        sender = tessel.Sender(fresh_ctx())
        batch = []
        for start in range(0, len(self.facts), 1000):
            batch += sender.send_batch(self.facts[start:start + 1000], self.compressor)
        single = tessel.Sender(fresh_ctx())
        self.assertEqual([single.send_fact(f, self.compressor) for f in self.facts], batch)
        kinds = [p[0] for p in batch]
        self.assertEqual(kinds.count(tessel.FULL), 7)
        self.assertGreater(kinds.count(tessel.HEARTBEAT), 1000)
        self.assertGreater(kinds.count(tessel.DIFFERENCE), 1000)
        self.round_trip(batch)

    def test_compressed_readings_through_send(self):
        sender = tessel.Sender(fresh_ctx())
        packets = [sender.send(f"{f['aid']};{self.compressor.compress(f)}") for f in self.facts]
        self.round_trip(packets)

    def test_loss_options_still_decode_exactly(self):
        # Whatever the library does with them, every packet in order must
        # still give back its reading.
        for options in (dict(repeat=4), dict(refresh=16), dict(repeat=2, refresh=5)):
            with self.subTest(**options):
                facts = self.facts[:1400]
                sender = tessel.Sender(fresh_ctx(), **options)
                self.round_trip(sender.send_batch(facts, self.compressor), facts)
                sender = tessel.Sender(fresh_ctx(), **options)
                self.round_trip([sender.send_fact(f, self.compressor) for f in facts], facts)

    def test_full_batch(self):
        packets = tessel.Sender(fresh_ctx()).send_batch(self.facts[:70], self.compressor,
                                                         full=True)
        self.assertEqual({p[0] for p in packets}, {tessel.FULL})
        self.assertEqual(tessel.Sender(fresh_ctx()).send_batch([], self.compressor), [])
        packets = tessel.Sender(fresh_ctx()).send_batch(self.facts[:7], self.compressor, aid=99)
        self.assertEqual({tessel.parse_header(p).source_aid for p in packets}, {99})

    def test_threads_with_separate_senders(self):
        by_node = {}
        for fact in self.facts:
            by_node.setdefault(fact["aid"], []).append(fact)
        failures = []

        def node(facts):
            try:
                sender, receiver = tessel.Sender(fresh_ctx()), tessel.Receiver(fresh_ctx())
                for i, fact in enumerate(facts):
                    if i % 2:
                        packet = sender.send_fact(fact, self.compressor)
                    else:
                        packet = sender.send(f"{fact['aid']};{self.compressor.compress(fact)}")
                    expect_decoded(self, fact, receiver.receive(packet))
            except Exception as e:  # reported by the main thread
                failures.append(e)

        threads = [threading.Thread(target=node, args=(f,)) for f in by_node.values()]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, [])


class FusionStateTest(unittest.TestCase):
    def test_decompose(self):
        d = tessel.decompose("7;D.S.AAECAwQF|k>a:12|")
        self.assertEqual(d, tessel.Decomposed("AAECAwQF", b"D.S.{TS}|k>\x01:\x01|", (b"a", b"12")))
        for bad in ["D.S.AAECAwQF", "DS|k>a:1|", ""]:
            with self.subTest(reading=bad), self.assertRaises(tessel.AutoDecomposeFailed):
                tessel.decompose(bad)

    def test_apply_and_receive(self):
        with tessel.FusionState() as tx, tessel.FusionState() as rx:
            self.assertGreaterEqual(tx.handle, 1_000_000)
            frames = [tx.apply(7, r) for r in ["D.S.AAECAwQF|k>a:1|", "D.S.AAECAwQG|k>a:1|",
                                                "D.S.AAECAwQH|k>a:2|"]]
            self.assertEqual(frames[0], tessel.Frame(63, 24, 7, b""))
            self.assertEqual((frames[0].kind, frames[0].new_template, frames[0].full),
                             ("full", True, True))
            self.assertEqual((frames[1].kind, frames[1].values_changed), ("heartbeat", False))
            self.assertEqual(frames[2], tessel.Frame(170, 24, 2, b"\x02\x012"))
            self.assertTrue(frames[2].values_changed)
            d = tessel.decompose("D.S.AAECAwQF|k>a:1|")
            rx.seed(7, [tessel.Template(24, d.signature, d.values)])
            self.assertEqual(rx.receive(7, 127, 24, "AAECAwQG"), "D.S.AAECAwQG|k>a:1|")
            f = frames[2]
            self.assertEqual(rx.receive(7, f.cmd, f.tid, "AAECAwQH", f.payload),
                             "D.S.AAECAwQH|k>a:2|")
            self.assertEqual(tx.apply(7, d, full=True).cmd, 63)

    def test_receive_failures(self):
        with tessel.FusionState() as rx:
            rx.seed(7, [tessel.Template(24, b"D.{TS}|k>\x01:\x01|", [b"a", b"1"])])
            self.assertEqual(rx.receive(7, 127, 24, "AAECAwQF"), "D.AAECAwQF|k>a:1|")
            for args in [(8, 127, 24, "AAECAwQF"), (7, 127, 25, "AAECAwQF"),
                         (7, 128, 24, "AAECAwQF"), (7, 170, 24, "AAECAwQF", b"\x01")]:
                with self.subTest(args=args), self.assertRaises(tessel.NoReply):
                    rx.receive(*args)
            # Seeding replaces the source's templates.
            rx.seed(7, [tessel.Template(30, b"E.{TS}|", [])])
            with self.assertRaises(tessel.NoReply):
                rx.receive(7, 127, 24, "AAECAwQF")
            self.assertEqual(rx.receive(7, 127, 30, "AAECAwQF"), "E.AAECAwQF|")

    def test_growing_values_fit_the_reply(self):
        # Each difference makes the values longer; the state sizes every
        # reply before the call.
        with tessel.FusionState() as tx, tessel.FusionState() as rx:
            first = tessel.decompose("D.S.AAECAwQF|k>a:1|")
            tx.apply(1, first)
            rx.seed(1, [tessel.Template(24, first.signature, first.values)])
            for size in (10, 100, 255, 3):
                reading = f"D.S.AAECAwQF|k>{'a' * size}:{'9' * size}|"
                frame = tx.apply(1, reading)
                self.assertEqual(rx.receive(1, frame.cmd, frame.tid, "AAECAwQF", frame.payload),
                                 reading)
            # A changed value over 255 bytes travels whole.
            self.assertEqual(tx.apply(1, f"D.S.AAECAwQF|k>{'a' * 256}:1|").cmd, tessel.FULL)

    def test_closed_and_bad_arguments(self):
        state = tessel.FusionState()
        handle = state.handle
        state.close()
        self.assertEqual(_lib.state_free(handle), 0)
        for call in (lambda: state.apply(1, READING), lambda: state.seed(1, []),
                     lambda: state.receive(1, 127, 24, "AAECAwQF")):
            with self.assertRaises(tessel.ArgumentError):
                call()
        with tessel.FusionState() as s:
            for call, exc in [(lambda: s.apply(-1, READING), tessel.ArgumentError),
                              (lambda: s.apply(1, b"x"), tessel.ArgumentTypeError),
                              (lambda: s.receive(1, 256, 24, "AAECAwQF"), tessel.ArgumentError),
                              (lambda: s.receive(1, 127, 24, 5), tessel.ArgumentTypeError),
                              (lambda: s.seed(1, [(24, "sig", [])]), tessel.ArgumentTypeError)]:
                with self.assertRaises(exc):
                    call()


if __name__ == "__main__":
    unittest.main()
