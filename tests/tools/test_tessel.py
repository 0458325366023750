"""The tessel command-line tool, driven as a user would: through processes,
pipes, files and exit codes. TESSEL names the executable, LX_SOURCE_DIR the
source tree (for the bundled CSV and its converter script)."""

import base64
import json
import os
import re
import stat
import subprocess
import sys
import tempfile
import time
import unittest

TESSEL = os.environ.get("TESSEL", "tessel")
SOURCE_DIR = os.environ.get("LX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
CSV = os.path.join(SOURCE_DIR, "examples", "data", "room-occupancy.csv")
FACTS_FROM_CSV = os.path.join(SOURCE_DIR, "examples", "data", "facts_from_csv.py")

FULL, HEARTBEAT, DIFFERENCE = 63, 127, 170

# 1700000000000 ms as the 6-byte timestamp token.
TS = "AYvP5WgA"
R1 = "7;D1.1.%s|t1>K.C:TVK|" % TS  # t1 = 21.5
R1_CHANGED = "7;D1.1.%s|t1>K.C:TVL|" % TS  # t1 = 21.5001
R2 = "9;D2.1.%s|h>K.P:1|p>K.hPa:2|" % TS

CODES = {"precision": 4, "ts_seconds_to_ms": True, "units": {"celsius": "C"},
         "states": {"online": "1", "ok": "K"}}
FACT = {"id": "D1", "state": "ONLINE", "timestamp": 1700000000.0,
        "sensors": [{"id": "t1", "state": "ok", "value": 21.5, "unit": "Celsius"}]}


def tessel(*args, stdin=""):
    """Runs the tool; text in and out unless `stdin` is bytes."""
    encoding = None if isinstance(stdin, bytes) else "utf-8"
    return subprocess.run([TESSEL, *args], input=stdin, capture_output=True, encoding=encoding,
                          timeout=120)


def packets(stdout):
    return [base64.b64decode(line) if line else b"" for line in stdout.split("\n")[:-1]]


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def with_crc16(body):
    crc = crc16(body)
    return body + bytes([crc >> 8, crc & 0xFF])


def jsonl(*objs):
    return "".join(json.dumps(o) + "\n" for o in objs)


def fact(**changes):
    f = json.loads(json.dumps(FACT))
    f.update(changes)
    return f


def token(ms):
    return base64.urlsafe_b64encode(ms.to_bytes(6, "big")).decode()


class TempDirTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path


class HelpAndUsageTest(unittest.TestCase):
    COMMANDS = ["send", "receive", "compress", "inspect", "stats", "publish", "ingest",
                "dead-letters", "topology"]

    def test_help_of_every_command(self):
        for cmd in self.COMMANDS:
            with self.subTest(cmd=cmd):
                r = tessel(cmd, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(r.stdout.startswith("Usage: tessel " + cmd), r.stdout[:80])
                self.assertIn("Exit status", r.stdout)
                self.assertEqual(r.stderr, "")
        r = tessel("--help")
        self.assertEqual(r.returncode, 0)
        for cmd in self.COMMANDS:
            self.assertIn(cmd, r.stdout)

    def test_usage_errors_exit_2_before_any_input(self):
        cases = [
            (["send", "--bogus"], "unknown option '--bogus'"),
            (["receive", "--full"], "unknown option '--full'"),
            (["compress", "--codes", "x.json", "--nope"], "unknown option '--nope'"),
            (["inspect", "--ctx", "1"], "unknown option '--ctx'"),
            (["stats", "--registry", "d"], "unknown option '--registry'"),
            (["send", "--ctx"], "needs a value"),
            (["send", "--ctx", "-1"], "unsigned integer"),
            (["receive", "--ctx=1x"], "unsigned integer"),
            (["send", "--aid", "4294967296"], "at most 4294967295"),
            (["send", "--full=yes"], "takes no value"),
            (["compress"], "--codes FILE is required"),
            (["inspect", "--format", "octal"], "--format"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["send", "--repeat", "0"], "--repeat must be from 1 to 16, not 0"),
            (["send", "--repeat", "17"], "--repeat must be from 1 to 16, not 17"),
            (["send", "--repeat", "4x"], "unsigned integer"),
            (["send", "--refresh", "-1"], "unsigned integer"),
            (["stats", "--repeat", "99999999999999999999"], "unsigned integer"),
            (["stats", "--loss", "100%"], "--loss must be from 0 to below 100 percent"),
            (["stats", "--loss", "-1"], "--loss must be from 0 to below 100 percent"),
            (["stats", "--loss", "5 %"], "--loss needs a number, not '5 '"),
            (["stats", "--loss", "nan"], "--loss needs a number"),
            (["stats", "--loss", ""], "--loss needs a number"),
            (["stats", "--loss", "5", "--burst", "0.5"], "--burst must be at least 1"),
            (["stats", "--loss", "60", "--burst", "1"], "--burst 1 is too short for --loss 60"),
            (["stats", "--loss", "5", "--seed", "x"], "unsigned integer"),
            (["stats", "--burst", "3"], "--burst needs --loss"),
            (["stats", "--seed", "3"], "--seed needs --loss"),
            # Refused before the broker is reached.
            (["ingest", "--prefetch", "0"], "--prefetch must be from 1 to 65535, not 0"),
            (["ingest", "--prefetch", "65536"], "--prefetch must be from 1 to 65535, not 65536"),
            (["publish", "--window", "0"], "--window must be at least 1"),
            (["topology"], "topology needs one action: declare or check"),
            (["topology", "purge"], "topology needs one action: declare or check"),
            (["topology", "declare", "--no-declare"], "unknown option '--no-declare'"),
            (["topology", "check", "--queue-type", "quorum"], "--queue-type is for declare"),
            (["publish", "--queue-type", "mirrored"], "--queue-type must be classic or quorum"),
            (["ingest", "--no-declare", "--queue-type", "quorum"],
             "--queue-type and --no-declare exclude each other"),
            (["publish", "--broker", "amqp://a:b@h1:5672/,amqp://c:d@h2:5672/"],
             "only HOST and PORT differ"),
            (["ingest", "--broker", "amqp://h1/,"], "--broker needs amqp://"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tessel(*args, stdin=R1 + "\n")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(r.stdout, "")

    def test_no_command_is_a_usage_error(self):
        r = tessel()
        self.assertEqual(r.returncode, 2)
        self.assertIn("Usage: tessel", r.stderr)


class SendReceiveTest(TempDirTest):
    def test_kinds_follow_the_template_history(self):
        r = tessel("send", stdin="\n".join([R1, R1, R1_CHANGED, R2, R1_CHANGED]) + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        cmds = [p[0] for p in packets(r.stdout)]
        self.assertEqual(cmds, [FULL, HEARTBEAT, DIFFERENCE, FULL, HEARTBEAT])
        first = packets(r.stdout)[0]
        self.assertEqual(first[13:-3].decode(), R1)  # a full packet carries the reading whole
        self.assertEqual(int.from_bytes(first[2:6], "big"), 7)

    def test_send_receive_gives_back_the_readings(self):
        readings = [R1, R1, R1_CHANGED, R2, R2, "D3.X.%s|a>b.c:-3TW|&u4pr|" % TS]
        sent = tessel("send", stdin="\n".join(readings) + "\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        got = tessel("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = [json.loads(line) for line in got.stdout.splitlines()]
        self.assertEqual(len(replies), len(readings))
        expected = [
            ({"id": "D1", "s": "1", "t_raw": 1700000000000, "s1_id": "t1", "s1_s": "K",
              "s1_u": "C", "s1_v": 21.5}, 7, FULL),
            ({"id": "D1", "s": "1", "t_raw": 1700000000000, "s1_id": "t1", "s1_s": "K",
              "s1_u": "C", "s1_v": 21.5}, 7, HEARTBEAT),
            ({"id": "D1", "s": "1", "t_raw": 1700000000000, "s1_id": "t1", "s1_s": "K",
              "s1_u": "C", "s1_v": 21.5001}, 7, DIFFERENCE),
            ({"id": "D2", "s": "1", "t_raw": 1700000000000, "s1_id": "h", "s1_s": "K",
              "s1_u": "P", "s1_v": 0.0001, "s2_id": "p", "s2_s": "K", "s2_u": "hPa",
              "s2_v": 0.0002}, 9, FULL),
            ({"id": "D2", "s": "1", "t_raw": 1700000000000, "s1_id": "h", "s1_s": "K",
              "s1_u": "P", "s1_v": 0.0001, "s2_id": "p", "s2_s": "K", "s2_u": "hPa",
              "s2_v": 0.0002}, 9, HEARTBEAT),
            ({"id": "D3", "s": "X", "t_raw": 1700000000000, "s1_id": "a", "s1_s": "b",
              "s1_u": "c", "s1_v": -1.5, "geohash": "u4pr"}, 0, FULL),
        ]
        for reply, (content, aid, cmd) in zip(replies, expected):
            meta = reply.pop("__packet_meta__")
            self.assertEqual(reply, content)
            self.assertEqual((meta["source_aid"], meta["base_cmd"], meta["crc16_ok"]),
                             (aid, cmd, True))

    def test_long_readings_round_trip(self):
        # Replies beyond the tool's first reply buffer (64 KiB).
        long = ["3;D.1.%s|t>K:%d|&%s|" % (TS, v, "u" * 100000) for v in (1, 2, 2)]
        sent = tessel("send", stdin="\n".join(long) + "\n")
        got = tessel("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = [json.loads(x) for x in got.stdout.splitlines()]
        self.assertEqual([(r["__packet_meta__"]["cmd"], r["s1_v"], len(r["geohash"]))
                          for r in replies],
                         [(FULL, 0.0001, 100000), (DIFFERENCE, 0.0002, 100000),
                          (HEARTBEAT, 0.0002, 100000)])

    def test_full_flag_and_aid_override(self):
        r = tessel("send", "--full", "--aid", "42", stdin=R1 + "\n" + R1 + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        for p in packets(r.stdout):
            self.assertEqual(p[0], FULL)
            self.assertEqual(int.from_bytes(p[2:6], "big"), 42)

    def test_failed_and_empty_lines_keep_output_aligned(self):
        lines = [R1, "", "no delimiters at all", "7;D1.1.AYvP5Wg|t1>K.C:TVK|", R1_CHANGED]
        r = tessel("send", stdin="\n".join(lines) + "\n")
        self.assertEqual(r.returncode, 1)
        out = r.stdout.split("\n")[:-1]
        self.assertEqual(len(out), len(lines))
        self.assertEqual([bool(x) for x in out], [True, False, False, False, True])
        self.assertEqual(packets(r.stdout)[4][0], DIFFERENCE)
        errors = r.stderr.splitlines()
        self.assertEqual(len(errors), 2, r.stderr)
        self.assertRegex(errors[0], r"<stdin>:3: auto_decompose_failed")
        self.assertRegex(errors[1], r"<stdin>:4: timestamp token \"AYvP5Wg\"")
        # The receiver skips the gaps and still gets the difference right.
        got = tessel("receive", stdin=r.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = got.stdout.split("\n")[:-1]
        self.assertEqual(json.loads(replies[4])["s1_v"], 21.5001)

    def test_reading_that_is_not_utf8(self):
        r = tessel("send", stdin=b"7;D1.1.AYvP5WgA|t1>K.\xff:TVK|\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"<stdin>:1: the reading is not valid UTF-8", r.stderr)
        self.assertEqual(r.stdout, b"\n")

    def test_files_in_order_and_a_missing_one(self):
        a = self.write("a.txt", R1 + "\n")
        b = self.write("b.txt", R1 + "\r\n" + "broken\n")
        r = tessel("send", a, os.path.join(self.dir, "missing.txt"), b)
        self.assertEqual(r.returncode, 1)
        self.assertEqual([p[0] if p else None for p in packets(r.stdout)],
                         [FULL, HEARTBEAT, None])
        self.assertIn("missing.txt: cannot open", r.stderr)
        self.assertIn(b + ":2: auto_decompose_failed", r.stderr)

    def test_receive_errors_are_the_library_objects(self):
        sent = packets(tessel("send", stdin=R1 + "\n").stdout)[0]
        damaged = bytearray(sent)
        damaged[8] ^= 1
        cases = [
            ("not base64!", {"error": "invalid_packet_b64"}),
            ('quote " and back\\slash', {"error": "invalid_packet_b64"}),
            ("PwEAAA", {"error": "invalid_packet_b64"}),  # padding dropped
            (base64.b64encode(sent[:3]).decode(), {"error": "Packet too short"}),
            (base64.b64encode(sent[:14]).decode(), {"error": "Incomplete Binary Header"}),
            (base64.b64encode(with_crc16(bytes([65, 0]) + bytes(8))).decode(),
             {"error": "unknown_command"}),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                r = tessel("receive", stdin=line + "\n")
                self.assertEqual(r.returncode, 1)
                self.assertEqual(json.loads(r.stdout), want)
                self.assertIn("<stdin>:1: " + want["error"], r.stderr)
        r = tessel("receive", stdin=base64.b64encode(bytes(damaged)).decode() + "\n")
        self.assertEqual(r.returncode, 1)
        reply = json.loads(r.stdout)
        self.assertEqual(reply["error"], "CRC16 mismatch")
        self.assertFalse(reply["__packet_meta__"]["crc16_ok"])

    def test_receive_error_line_does_not_stop_the_rest(self):
        sent = tessel("send", stdin=R1 + "\n" + R1_CHANGED + "\n").stdout.split("\n")
        r = tessel("receive", stdin=sent[0] + "\n@@@@\n" + sent[1] + "\n")
        self.assertEqual(r.returncode, 1)
        out = [json.loads(x) for x in r.stdout.splitlines()]
        self.assertEqual([o.get("error") for o in out], [None, "invalid_packet_b64", None])
        self.assertEqual(out[2]["s1_v"], 21.5001)
        self.assertEqual(len(r.stderr.splitlines()), 1)
        self.assertIn("<stdin>:2:", r.stderr)

    def test_heartbeat_needs_the_template(self):
        sent = tessel("send", stdin=R1 + "\n" + R1 + "\n").stdout.split("\n")
        r = tessel("receive", stdin=sent[1] + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(json.loads(r.stdout), {"error": "fusion_receive_apply_failed"})

    def test_registry_carries_templates_to_other_processes(self):
        registry = os.path.join(self.dir, "registry")
        first = tessel("send", "--registry", registry, stdin=R1 + "\n" + R2 + "\n")
        self.assertEqual(first.returncode, 0, first.stderr)
        # A second sending process continues from the files. It did not write
        # them, so they may hold values its receivers never got: each
        # template's first packet is full, and the template ids stay.
        second = tessel("send", "--registry", registry, stdin=R1 + "\n" + R1_CHANGED + "\n")
        self.assertEqual([p[0] for p in packets(second.stdout)], [FULL, DIFFERENCE])
        # The files hold the sender's latest state, so a receiving process
        # that shares them and never saw a full packet decodes the latest
        # packet of each source.
        latest = second.stdout.split("\n")[1] + "\n"
        third = tessel("send", "--registry", registry, stdin=R2 + "\n")
        self.assertEqual(packets(third.stdout)[0][0], FULL)
        got = tessel("receive", "--registry", registry, "--shared-registry",
                     stdin=latest + third.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = [json.loads(x) for x in got.stdout.splitlines()]
        self.assertEqual([(r["id"], r["s1_v"]) for r in replies], [("D1", 21.5001), ("D2", 0.0001)])
        without = tessel("receive", stdin=latest)
        self.assertEqual(without.returncode, 1)

    def test_receiver_registry_survives_its_process(self):
        sent = tessel("send", stdin="\n".join([R1, R1, R1_CHANGED, R1]) + "\n").stdout.split("\n")
        registry = os.path.join(self.dir, "receiver")
        expected = [21.5, 21.5, 21.5001, 21.5]
        for line, value in zip(sent, expected):  # one receiving process per packet
            got = tessel("receive", "--registry", registry, stdin=line + "\n")
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(json.loads(got.stdout)["s1_v"], value)

    def test_relative_registry_is_the_same_directory_from_anywhere(self):
        sender = subprocess.run([TESSEL, "send", "--registry", "reg"], input=R1 + "\n" + R1_CHANGED
                                + "\n", capture_output=True, text=True, cwd=self.dir)
        self.assertEqual(sender.returncode, 0, sender.stderr)
        diff = sender.stdout.split("\n")[1]
        got = tessel("receive", "--registry", os.path.join(self.dir, "reg"), "--shared-registry",
                     stdin=diff + "\n")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(json.loads(got.stdout)["s1_v"], 21.5001)

    def test_registry_root_serves_one_direction(self):
        tx, rx = os.path.join(self.dir, "tx"), os.path.join(self.dir, "rx")
        sent = tessel("send", "--registry", tx, stdin=R1 + "\n" + R1_CHANGED + "\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        with open(os.path.join(tx, ".tessel-role")) as f:
            self.assertEqual(f.read(), "send\n")
        self.assertEqual(tessel("send", "--registry", tx, stdin=R1 + "\n").returncode, 0)
        self.assertEqual(tessel("receive", "--registry", rx, stdin=sent.stdout).returncode, 0)
        for cmd, root, other in (("receive", tx, "send"), ("send", rx, "receive")):
            with self.subTest(cmd=cmd):
                r = tessel(cmd, "--registry", root, stdin=sent.stdout)
                self.assertEqual(r.returncode, 2)
                self.assertEqual(r.stdout, "")
                self.assertIn("--registry " + root + " holds the templates of tessel " + other,
                              r.stderr)
                self.assertIn("--shared-registry", r.stderr)
        shared = tessel("receive", "--registry", tx, "--shared-registry", stdin=sent.stdout)
        self.assertEqual(shared.returncode, 0, shared.stderr)

    def test_failed_registry_save_is_reported(self):
        full = tessel("send", stdin=R1 + "\n").stdout
        for cmd, stdin in (("send", R1 + "\n" + R1_CHANGED + "\n"), ("receive", full)):
            for flags in ((), ("--sync",)):
                with self.subTest(cmd=cmd, flags=flags):
                    registry = os.path.join(self.dir, cmd + "".join(flags))
                    # A directory where the source's file belongs: no save
                    # can replace it.
                    os.makedirs(os.path.join(registry, "00", "00", "7.json"))
                    r = tessel(cmd, "--registry", registry, *flags, stdin=stdin)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(":1: registry_save_failed: rename: Is a directory", r.stderr)
                    os.rmdir(os.path.join(registry, "00", "00", "7.json"))
                    r = tessel(cmd, "--registry", registry, *flags, stdin=stdin)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertTrue(os.path.isfile(os.path.join(registry, "00", "00", "7.json")))


class CompressTest(TempDirTest):
    def setUp(self):
        super().setUp()
        self.codes = self.write("codes.json", json.dumps(CODES))

    def compress(self, *facts_or_lines, extra=()):
        text = "".join(x if isinstance(x, str) else json.dumps(x) + "\n" for x in facts_or_lines)
        return tessel("compress", "--codes", self.codes, *extra, stdin=text)

    def test_fact_to_compact_text(self):
        cases = [
            (FACT, "D1.1.AYvP5WgA|t1>K.C:TVK|"),
            (fact(timestamp=1700000000000), "D1.1.AYvP5WgA|t1>K.C:TVK|"),
            (fact(state="Busy", sensors=[]), "D1.Busy.AYvP5WgA|"),
            (fact(geohash=None, url=None, msg=None), "D1.1.AYvP5WgA|t1>K.C:TVK|"),
            (fact(geohash="u4pruyd", url="https://example.org/d1", msg="hello"),
             "D1.1.AYvP5WgA|t1>K.C:TVK|&u4pruyd|#ZXhhbXBsZS5vcmcvZDE|@aGVsbG8"),
            (fact(sensors=[{"id": "a", "state": "OK", "value": -1.5, "unit": ""},
                           {"id": "b", "state": "x", "value": 2, "unit": "CELSIUS"}]),
             "D1.1.AYvP5WgA|a>K.Z:-3TW|b>x.C:5cA|"),
        ]
        for f, want in cases:
            with self.subTest(fact=f):
                r = self.compress(f)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want + "\n")

    def test_codes_file_settings_reach_the_compressor(self):
        cases = [
            ({"precision": 2}, fact(state="x", sensors=[{"id": "t", "state": "x", "value": 21.5,
                                                        "unit": "u"}]),
             "D1.x.%s|t>x.u:yG|" % token(1700000000)),
            ({"ts_seconds_to_ms": True}, fact(state="x", sensors=[]),
             "D1.x.%s|" % token(1700000000000)),
            ({"units": {"U": "µ"}, "states": {"X": "x1", "x": "x2"}},
             fact(state="x", sensors=[{"id": "t", "state": "X", "value": 0, "unit": "u"}]),
             "D1.x2.%s|t>x2.µ:0|" % token(1700000000)),
        ]
        for codes, f, want in cases:
            with self.subTest(codes=codes):
                path = self.write("c.json", json.dumps(codes))
                r = tessel("compress", "--codes", path, stdin=json.dumps(f) + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, want + "\n")

    def test_aid_prefix(self):
        facts = [fact(id="A"), fact(id="B"), fact(id="A"), fact(id="C", aid=70), fact(id="D")]
        r = self.compress(*facts, extra=["--aid"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([line.split(";")[0] for line in r.stdout.splitlines()],
                         ["1", "2", "1", "70", "3"])

    def test_invalid_facts(self):
        good = json.dumps(FACT)
        cases = [
            ("{not json", "not JSON"),
            ("[1, 2]", "must be a JSON object"),
            (good[:-1] + ', "extra": 1}', 'unknown member "extra"'),
            (good[:-1] + ', "id": "again"}', 'member "id" appears twice'),
            (json.dumps({k: v for k, v in FACT.items() if k != "id"}), 'missing member "id"'),
            (json.dumps(fact(state=1)), 'member "state" must be a string'),
            (json.dumps(fact(timestamp="now")), 'member "timestamp" must be a number'),
            (json.dumps(fact(sensors={})), 'member "sensors" must be an array'),
            (json.dumps(fact(sensors=[{"id": "t", "state": "ok", "unit": "C"}])),
             'sensor 1: missing member "value"'),
            (json.dumps(fact(sensors=[FACT["sensors"][0], 5])), "sensor 2: must be a JSON object"),
            (json.dumps(fact(geohash=5)), 'member "geohash" must be a string or null'),
            (json.dumps(fact(aid=-1)), 'member "aid" must be an integer'),
            (json.dumps(fact(aid=4294967296)), 'member "aid" must be an integer'),
            (json.dumps(fact(id="D\n1")), "line break"),
        ]
        for line, reason in cases:
            with self.subTest(line=line):
                r = self.compress(good + "\n", line + "\n", good + "\n")
                self.assertEqual(r.returncode, 1)
                out = r.stdout.split("\n")[:-1]
                self.assertEqual(len(out), 3)
                self.assertEqual(out[1], "")
                self.assertEqual(out[0], out[2])
                self.assertIn("<stdin>:2: ", r.stderr)
                self.assertIn(reason, r.stderr)

    def test_codes_file_errors(self):
        cases = [
            (None, "cannot open"),
            ("{", "not JSON"),
            ("[]", "must be a JSON object"),
            ('{"precision": 19}', '"precision" must be an integer from 0 to 18'),
            ('{"precision": "4"}', '"precision" must be an integer'),
            ('{"precision": 4.0}', '"precision" must be an integer'),
            ('{"ts_seconds_to_ms": 1}', '"ts_seconds_to_ms" must be true or false'),
            ('{"units": ["C"]}', '"units" must be an object of strings'),
            ('{"states": {"ok": 1}}', '"states": the code of "ok" must be a string'),
            ('{"unit": {}}', 'unknown member "unit"'),
        ]
        for text, reason in cases:
            with self.subTest(codes=text):
                path = os.path.join(self.dir, "absent.json") if text is None else \
                    self.write("bad.json", text)
                for cmd in (["compress"], ["stats"]):
                    r = tessel(*cmd, "--codes", path, stdin=json.dumps(FACT) + "\n")
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, "")
                    self.assertIn("codes file " + path + ": " + reason, r.stderr)

    def test_compress_send_receive_gives_the_facts(self):
        facts = [fact(aid=3), fact(aid=3),
                 fact(aid=3, sensors=[{"id": "t1", "state": "ok", "value": 22.25,
                                       "unit": "celsius"}]),
                 fact(id="D9", aid=4, geohash="u4pr", url="https://example.org/x")]
        compact = self.compress(*facts, extra=["--aid"])
        sent = tessel("send", stdin=compact.stdout)
        got = tessel("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = [json.loads(x) for x in got.stdout.splitlines()]
        self.assertEqual([r["__packet_meta__"]["base_cmd"] for r in replies],
                         [FULL, HEARTBEAT, DIFFERENCE, FULL])
        self.assertEqual([r["__packet_meta__"]["source_aid"] for r in replies], [3, 3, 3, 4])
        self.assertEqual([r["s1_v"] for r in replies], [21.5, 21.5, 22.25, 21.5])
        self.assertEqual([r["t_raw"] for r in replies], [1700000000000] * 4)
        self.assertEqual((replies[3]["geohash"], replies[3]["url"]),
                         ("u4pr", "https://example.org/x"))


class InspectTest(TempDirTest):
    HEARTBEAT_HEX = "7f01000000071800010203040500" + "2cec"
    DIFF_HEX = "aa010000000718000102030405020204" + "32312e350137d9124f"

    def fields(self, stdout):
        return dict(re.findall(r"^  ([a-z0-9 -]+):\s+(.*)$", stdout, re.M))

    def test_fixed_packets(self):
        diff = bytes.fromhex(self.DIFF_HEX)
        secure = with_crc16(bytes([128]) + bytes.fromhex(self.HEARTBEAT_HEX)[1:-2])
        cases = [
            (self.HEARTBEAT_HEX, {"length": "16 bytes", "command": "127 (heartbeat)",
                                  "secure": "no", "route": "7", "source aid": "7", "tid": "24",
                                  "timestamp": "4328719365", "body": "0 bytes",
                                  "crc-8": "00 ok", "crc-16": "2cec ok"}),
            (self.DIFF_HEX.upper(), {"command": "170 (difference)", "body": "9 bytes",
                                     "hex": "02 02 04 32 31 2e 35 01 37",
                                     "mask": "0202 (2 bytes), values 1, 9",
                                     "value 1": '"21.5"', "value 9": '"7"',
                                     "crc-8": "d9 ok", "crc-16": "124f ok"}),
            (base64.b64encode(diff).decode(), {"command": "170 (difference)",
                                              "mask": "0202 (2 bytes), values 1, 9"}),
            (base64.b64encode(diff).decode().rstrip("="), {"crc-16": "124f ok"}),
            (secure.hex(), {"command": "128 (heartbeat)", "secure": "yes", "crc-16":
                            "%04x ok" % crc16(secure[:-2])}),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                r = tessel("inspect", stdin=line + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                got = self.fields(r.stdout)
                self.assertEqual({k: got.get(k) for k in want}, want)

    def test_full_packet_from_send(self):
        sent = tessel("send", stdin=R1 + "\n").stdout
        r = tessel("inspect", stdin=sent)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.fields(r.stdout)
        self.assertEqual(got["command"], "63 (full)")
        self.assertEqual(got["text"], '"%s"' % R1)
        self.assertEqual(got["timestamp"], "1700000000000 (2023-11-14T22:13:20.000Z)")
        self.assertEqual(got["crc-8"].split()[1], "ok")

    def test_broken_packets(self):
        heartbeat = bytes.fromhex(self.HEARTBEAT_HEX)
        bad_crc8 = bytearray(bytes.fromhex(self.DIFF_HEX))
        bad_crc8[-3] ^= 0xFF
        bad_crc8 = with_crc16(bytes(bad_crc8[:-2]))
        cases = [
            (heartbeat[:15].hex(), "packet cut short: 15 bytes"),
            (heartbeat[:4].hex(), "packet too short: 4 bytes"),
            (base64.b64encode(heartbeat[:10]).decode(), "packet cut short: 10 bytes"),
            ("zz-not-a-packet!", "neither hex nor base64"),
            (heartbeat[:-1].hex() + "ed", "CRC-16 mismatch"),
            (bad_crc8.hex(), "CRC-8 mismatch"),
        ]
        for line, reason in cases:
            with self.subTest(line=line):
                r = tessel("inspect", stdin=self.HEARTBEAT_HEX + "\n" + line + "\n")
                self.assertEqual(r.returncode, 1)
                self.assertIn("<stdin>:2: " + reason, r.stderr)
                self.assertNotIn("<stdin>:1", r.stderr)

    def test_format_option(self):
        forced_hex = tessel("inspect", "--format", "hex", stdin="PwEA\n")
        self.assertEqual(forced_hex.returncode, 1)
        self.assertIn("<stdin>:1: not hex", forced_hex.stderr)
        # Twelve hex digits are 6 bytes, or 9 bytes when read as base64.
        auto = tessel("inspect", stdin="00" * 6 + "\n")
        forced_b64 = tessel("inspect", "--format", "base64", stdin="00" * 6 + "\n")
        self.assertIn("6 bytes", auto.stdout)
        self.assertIn("9 bytes", forced_b64.stdout)


def run_stats(*args, stdin=""):
    """The process, the report's "name: value" lines and the per-kind counts."""
    r = tessel("stats", *args, stdin=stdin)
    report = dict(re.findall(r"^([a-z][a-z ]*):\s+(.*)$", r.stdout, re.M))
    kinds = {k: tuple(map(int, re.match(r"(\d+) packets, (\d+) bytes", v).groups()))
             for k, v in re.findall(r"^  (\w+):\s+(.*)$", r.stdout, re.M)}
    return r, report, kinds


class StatsTest(TempDirTest):
    def stats(self, *args, stdin=""):
        return run_stats(*args, stdin=stdin)

    def test_readings_report(self):
        text = "\n".join([R1, R1, R1_CHANGED, "", R2]) + "\n"
        sizes = [len(p) for p in packets(tessel("send", stdin=text).stdout) if p]
        r, report, kinds = self.stats(stdin=text)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")  # no progress bar when stderr is no terminal
        self.assertEqual(report["input"], "readings")
        self.assertEqual(report["lines in"], "5")
        self.assertEqual(report["bytes in"], str(len(text)))
        self.assertEqual(report["packets"], "4")
        self.assertEqual(kinds, {"full": (2, sizes[0] + sizes[3]), "heartbeat": (1, sizes[1]),
                                 "difference": (1, sizes[2])})
        self.assertEqual(report["bytes on wire"], str(sum(sizes)))
        self.assertEqual(report["ratio"], "%.2f" % (len(text) / sum(sizes)))
        self.assertEqual(report["failed lines"], "0")
        self.assertRegex(report["send time"], r"^\d+\.\d{3} s$")
        self.assertRegex(report["throughput"], r"^\d+ readings/s, \d+\.\d\d MB/s$")
        self.assertEqual(report["round trip"], "4/4 ok")

    def test_facts_report(self):
        codes = self.write("codes.json", json.dumps(CODES))
        facts = [fact(), fact(), fact(sensors=[{"id": "t1", "state": "ok", "value": 1.23456,
                                                "unit": "C"}])]
        r, report, kinds = self.stats("--codes", codes, stdin=jsonl(*facts))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(report["input"], "facts")
        self.assertEqual(report["packets"], "3")
        self.assertEqual([kinds[k][0] for k in ("full", "heartbeat", "difference")], [1, 1, 1])
        self.assertEqual(report["round trip"], "3/3 ok")
        self.assertIn("compact bytes", report)

    def test_failures_and_round_trip_differences_are_reported(self):
        r, report, _ = self.stats(stdin=R1 + "\nbroken\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(report["failed lines"], "1")
        self.assertIn("<stdin>:2: auto_decompose_failed", r.stderr)
        self.assertEqual(report["round trip"], "1/1 ok")
        # A '.' in a state would shift the unit: the fact is refused, not sent.
        codes = self.write("codes.json", json.dumps(CODES))
        odd = fact(sensors=[{"id": "t1", "state": "o.k", "value": 1, "unit": "C"}])
        r, report, _ = self.stats("--codes", codes, stdin=jsonl(FACT, odd))
        self.assertEqual(r.returncode, 1)
        self.assertEqual((report["failed lines"], report["round trip"]), ("1", "1/1 ok"))
        self.assertIn('<stdin>:2: refused: sensor 1: sensor state "o.k"', r.stderr)

    def test_facts_need_codes(self):
        r, _, _ = self.stats(stdin=jsonl(FACT))
        self.assertEqual(r.returncode, 2)
        self.assertIn("--codes", r.stderr)

    def test_invalid_fact_is_a_failed_line(self):
        codes = self.write("codes.json", json.dumps(CODES))
        r, report, _ = self.stats("--codes", codes, stdin=jsonl(FACT) + "{]\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("<stdin>:2: not JSON", r.stderr)
        self.assertEqual(report["failed lines"], "1")
        self.assertEqual(report["round trip"], "1/1 ok")


def crc8(data):
    crc = 0
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = ((crc << 1) ^ 0x07 if crc & 0x80 else crc << 1) & 0xFF
    return crc


def packet(cmd, body, aid=7, tid=24, ms=1700000000000):
    """A packet with one route entry and both checksums right."""
    head = bytes([cmd, 1]) + aid.to_bytes(4, "big") + bytes([tid]) + ms.to_bytes(6, "big")
    return with_crc16(head + body + bytes([crc8(body)]))


def b64(data):
    return base64.b64encode(data).decode()


FULL_R1 = None


def full_r1():
    global FULL_R1
    if FULL_R1 is None:
        FULL_R1 = tessel("send", stdin=R1 + "\n").stdout.strip()
    return FULL_R1


class WriteErrorTest(TempDirTest):
    """Every command checks its writes: a full disk or a closed standard
    output is an error with the reason, exit status 1."""

    def setUp(self):
        super().setUp()
        self.codes = self.write("codes.json", json.dumps(CODES))

    def commands(self):
        return [
            (["send"], R1 + "\n"),
            (["receive"], full_r1() + "\n"),
            (["compress", "--codes", self.codes], jsonl(FACT)),
            (["inspect"], full_r1() + "\n"),
            (["stats"], R1 + "\n"),
            (["stats", "--json"], R1 + "\n"),
            (["send", "--format", "raw"], R1 + "\n"),
            (["send", "--help"], ""),
            (["--help"], ""),
            (["-V"], ""),
        ]

    def test_full_disk(self):
        for args, stdin in self.commands():
            with self.subTest(args=args):
                with open("/dev/full", "w") as full:
                    r = subprocess.run([TESSEL, *args], input=stdin, stdout=full,
                                       stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("cannot write to standard output: No space left on device",
                              r.stderr)

    def test_closed_stdout_and_output_file(self):
        for args, stdin in self.commands():
            with self.subTest(args=args):
                r = subprocess.run(["sh", "-c", '"$0" "$@" >&-', TESSEL, *args], input=stdin,
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("Bad file descriptor", r.stderr)
        r = tessel("send", "-o", "/dev/full", stdin=R1 + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("cannot write to /dev/full: No space left on device", r.stderr)


class InputErrorTest(TempDirTest):
    """Unusable files are clear errors with the system's reason."""

    def test_unusable_inputs(self):
        missing = os.path.join(self.dir, "missing.txt")
        cases = [
            (["send", self.dir], 1, self.dir + ": cannot open: Is a directory"),
            (["send", missing], 1, "missing.txt: cannot open: No such file or directory"),
            (["inspect", self.dir], 1, "cannot open: Is a directory"),
            (["compress", "--codes", self.dir], 2,
             "codes file " + self.dir + ": cannot open: Is a directory"),
            (["stats", "--codes", self.dir], 2, "cannot open: Is a directory"),
            (["compress", "--codes", missing], 2, "cannot open: No such file or directory"),
            (["send", "-o", os.path.join(missing, "x")], 2, "cannot create"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                r = tessel(*args, stdin="")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr)

    @unittest.skipIf(os.geteuid() == 0, "root reads and writes everything")
    def test_permission_denied(self):
        path = self.write("secret.txt", R1 + "\n")
        os.chmod(path, 0)
        r = tessel("send", path)
        self.assertEqual(r.returncode, 1)
        self.assertIn("secret.txt: cannot open: Permission denied", r.stderr)
        locked = os.path.join(self.dir, "locked")
        os.mkdir(locked, 0o500)
        r = tessel("send", "--registry", locked, stdin=R1 + "\n")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Permission denied", r.stderr)

    def test_unusable_registry_root_is_refused_up_front(self):
        a_file = self.write("file", "x")
        cases = [
            (a_file, "Not a directory"),
            (os.path.join(a_file, "below"), "Not a directory"),
        ]
        for root, reason in cases:
            for cmd in ("send", "receive"):
                with self.subTest(root=root, cmd=cmd):
                    r = tessel(cmd, "--registry", root, stdin=R1 + "\n")
                    self.assertEqual(r.returncode, 2)
                    self.assertIn("--registry " + root + ": " + reason, r.stderr)
                    self.assertEqual(r.stdout, "")
        # A missing parent is created: the templates are kept.
        deep = os.path.join(self.dir, "a", "b", "c")
        r = tessel("send", "--registry", deep, stdin=R1 + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(any(files for _, _, files in os.walk(deep)))

    def test_corrupt_registry_file_is_reported(self):
        registry = os.path.join(self.dir, "reg")
        self.assertEqual(tessel("send", "--registry", registry, stdin=R1 + "\n").returncode, 0)
        [path] = [os.path.join(d, f) for d, _, files in os.walk(registry) for f in files
                  if f.endswith(".json")]
        for cmd, stdin in (("send", R1 + "\n"), ("receive", full_r1() + "\n")):
            with self.subTest(cmd=cmd):
                with open(path, "w") as f:
                    f.write("{ not a registry")
                r = tessel(cmd, "--registry", registry, "--shared-registry", stdin=stdin)
                self.assertIn("warning: registry file " + path + " is not a registry file",
                              r.stderr)

    def test_cut_raw_records(self):
        whole = packets(tessel("send", stdin=R1 + "\n").stdout)[0]
        cases = [
            (b"\x00\x00", "record cut short: 2 bytes of its 4-byte length"),
            (len(whole).to_bytes(4, "big") + whole[:5], "record cut short: 5 of %d bytes"
             % len(whole)),
            (b"\xff\xff\xff\xff" + b"x" * 10, "record cut short: 10 of 4294967295 bytes"),
        ]
        record = len(whole).to_bytes(4, "big") + whole
        for data, reason in cases:
            with self.subTest(data=data):
                r = tessel("receive", "--format", "raw", stdin=record + data)
                self.assertEqual(r.returncode, 1)
                self.assertIn(b"<stdin>:2: " + reason.encode(), r.stderr)
                # Each record has its output line: the reading, then an
                # empty line for the record cut short.
                reading, cut, end = r.stdout.split(b"\n")
                self.assertEqual(json.loads(reading)["id"], "D1")
                self.assertEqual((cut, end), (b"", b""))


class MessagesTest(TempDirTest):
    def test_minimum_length_is_told_the_same_way(self):
        short = b64(bytes.fromhex("7f01000000"))[:-0 or None]
        got = tessel("receive", stdin=b64(bytes(3)) + "\n")
        seen = tessel("inspect", stdin=bytes(3).hex() + "\n")
        for r in (got, seen):
            self.assertIn("a packet has at least 12 bytes", r.stderr)
        self.assertTrue(short)

    def test_inspect_reads_its_own_hex(self):
        spaced = tessel("inspect", stdin=InspectTest.DIFF_HEX + "\n").stdout
        printed = re.search(r"hex:\s+(.*)", spaced).group(1)
        body = bytes.fromhex(printed.replace(" ", ""))
        self.assertEqual(body, bytes.fromhex(InspectTest.DIFF_HEX)[13:-3])
        for line in (" ".join(re.findall("..", InspectTest.DIFF_HEX)),
                     ":".join(re.findall("..", InspectTest.DIFF_HEX)),
                     "0x" + InspectTest.DIFF_HEX):
            with self.subTest(line=line):
                r = tessel("inspect", stdin=line + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("mask:        0202 (2 bytes), values 1, 9", r.stdout)

    def test_stats_on_all_failing_input(self):
        r, report, _ = run_stats(stdin="broken\nbroken too\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual((report["throughput"], report["ratio"], report["packets"]),
                         ("n/a", "n/a", "0"))

    def test_repeated_errors_are_summarised(self):
        r = tessel("send", stdin="broken\n" * 40 + "7;D1.1.AYvP5Wg|t1>K.C:TVK|\n")
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.splitlines()
        self.assertEqual(len([x for x in lines if "<stdin>:" in x]), 6, r.stderr)
        self.assertIn("<stdin>:41: timestamp token", r.stderr)
        self.assertIn("35 more lines failed: auto_decompose_failed", r.stderr)
        verbose = tessel("send", "-v", stdin="broken\n" * 40)
        self.assertEqual(len(verbose.stderr.splitlines()), 40)


class MisreadTest(TempDirTest):
    """What receivers would misread is sent with a warning, or refused with
    --strict."""

    def test_send_warnings(self):
        cases = [
            ("7;D1.1.%s|t1>K.C:21.5|" % TS, 'value "21.5" is not a base-62 number'),
            ("7;D1.1.%s|t1>K.C:zzzzzzzzzzzz|" % TS, 'value "zzzzzzzzzzzz" is not a base-62'),
            ("abc;" + R1[2:], 'prefix "abc" is not a source id'),
            ("-1;" + R1[2:], 'prefix "-1" is not a source id'),
            ("99999999999;" + R1[2:], 'prefix "99999999999" is not a source id'),
            ("\ufeff7;" + R1[2:], 'prefix "\ufeff7" is not a source id from 0 to 4294967295 '
             "(it starts with a byte-order mark)"),
        ]
        for reading, message in cases:
            with self.subTest(reading=reading):
                r = tessel("send", stdin=R1 + "\n" + reading + "\n" + reading + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr.count(message), 1, r.stderr)
                self.assertIn("<stdin>:2: warning: " + message, r.stderr)
                self.assertRegex(r.stderr, r"warning: 2 lines: ")
                strict = tessel("send", "--strict", stdin=R1 + "\n" + reading + "\n")
                self.assertEqual(strict.returncode, 1)
                self.assertEqual([bool(x) for x in strict.stdout.split("\n")[:-1]],
                                 [True, False])
                self.assertIn("<stdin>:2: " + message, strict.stderr)
        quiet = tessel("send", "-q", stdin="abc;" + R1[2:] + "\n")
        self.assertEqual(quiet.stderr, "")
        # Receivers read leading zeros past 11 digits, and nothing after the
        # first '@' as a value.
        for fine in (R1, " 7;" + R1[2:], "+7;" + R1[2:], "D1.1.%s|t1>K.C:-3TW|" % TS,
                     "D1.1.%s|t1>K.C:000000000000TVK|" % TS,
                     "D1.1.%s|t1>K.C:1|@aGk|t2>K:2.5|" % TS):
            self.assertEqual(tessel("send", "--strict", stdin=fine + "\n").stderr, "")

    def test_compress_warnings(self):
        codes = self.write("codes.json", json.dumps(CODES))
        big = [{"id": "t1", "state": "ok", "value": 1e300, "unit": "C"}]
        cases = [
            (fact(sensors=big), 'sensor "t1": value 1e+300 is too large'),
            (fact(timestamp=2.0 ** 48), "timestamp 281474976710656 is outside 0 to 2^48-1"),
            (fact(timestamp=-5), "timestamp -5 is outside"),
        ]
        for f, message in cases:
            with self.subTest(fact=f):
                r = tessel("compress", "--codes", codes, stdin=jsonl(f))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("<stdin>:1: warning: " + message, r.stderr)
                strict = tessel("compress", "--codes", codes, "--strict", stdin=jsonl(FACT, f))
                self.assertEqual(strict.returncode, 1)
                self.assertEqual(strict.stdout.split("\n")[1], "")
        two = self.write("two.json", json.dumps({"precision": 2}))
        r = tessel("compress", "--codes", two, stdin=jsonl(FACT))
        self.assertEqual(r.returncode, 0)
        self.assertIn("precision 2: receivers read values with 4 decimal places", r.stderr)
        r = tessel("compress", "--codes", two, "--strict", stdin=jsonl(FACT))
        self.assertEqual((r.returncode, r.stdout), (2, ""))

    def test_receive_reports_malformed_packets(self):
        cases = [
            (packet(HEARTBEAT, b"xyz"), "a heartbeat with a body of 3 bytes"),
            (packet(DIFFERENCE, bytes([4, 3]) + b"TVL"),
             "the change mask names value 2 (from 0), the template has 2 values"),
            (packet(DIFFERENCE, bytes([2, 3]) + b"TVLzz"),
             "2 bytes after the last difference entry"),
        ]
        for p, defect in cases:
            with self.subTest(defect=defect):
                stdin = full_r1() + "\n" + b64(p) + "\n"
                r = tessel("receive", stdin=stdin)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("<stdin>:2: warning: malformed packet: " + defect, r.stderr)
                strict = tessel("receive", "--strict", stdin=stdin)
                self.assertEqual(strict.returncode, 1)
                self.assertEqual(json.loads(strict.stdout.splitlines()[1]),
                                 {"error": "malformed packet: " + defect})
                seen = tessel("inspect", stdin=b64(p) + "\n")
                if "mask names" not in defect:  # inspect knows no template
                    self.assertEqual(seen.returncode, 1)
                    self.assertIn("defect:", seen.stdout)
        good = tessel("send", stdin="\n".join([R1, R1, R1_CHANGED]) + "\n").stdout
        self.assertEqual(tessel("receive", "--strict", stdin=good).returncode, 0)

    def test_registry_templates_are_checked_too(self):
        registry = os.path.join(self.dir, "reg")
        tessel("send", "--registry", registry, stdin=R1 + "\n")
        bad = b64(packet(DIFFERENCE, bytes([4, 3]) + b"TVL"))
        r = tessel("receive", "--registry", registry, "--shared-registry", "--strict",
                   stdin=bad + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn("the template has 2 values", r.stderr)


class FactExactnessTest(TempDirTest):
    """A fact comes back as it went in, or is refused with its reason."""

    def setUp(self):
        super().setUp()
        self.codes = self.write("codes.json", json.dumps(CODES))

    def test_texts_receivers_would_split_are_refused(self):
        sensor = FACT["sensors"][0]
        cases = [
            (fact(id="D.1"), 'refused: id "D.1" holds \'.\''),
            (fact(geohash="u4p|x"), 'refused: geohash "u4p|x" holds \'|\''),
            (fact(id="X;D1"), 'refused: id "X;D1" holds \';\''),
            (fact(sensors=[dict(sensor, unit="C;x")]),
             'refused: sensor 1: unit "C;x" as written holds \';\''),
            (fact(sensors=[dict(sensor, id="&t")]),
             'refused: sensor 1: sensor id "&t" begins with \'#\' or \'&\''),
            (fact(url=""), 'refused: url "" does not begin with "https://"'),
        ]
        for f, message in cases:
            for strict in ([], ["--strict"]):
                with self.subTest(fact=f, strict=strict):
                    r = tessel("compress", "--codes", self.codes, *strict, stdin=jsonl(FACT, f))
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout.split("\n")[1], "")
                    self.assertIn("<stdin>:2: " + message, r.stderr)
            with self.subTest(fact=f, command="stats"):
                r = tessel("stats", "--codes", self.codes, stdin=jsonl(f))
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)

    def test_sensors_without_a_unit_warn(self):
        sensor = FACT["sensors"][0]
        warning = ('<stdin>:1: warning: sensor "t1": unit %s is sent as "Z", the code for no '
                   'unit; receivers cannot tell it from a unit named "Z"')
        for unit in ("", "unknown"):
            f = fact(sensors=[dict(sensor, unit=unit), dict(sensor, id="t2", unit=unit)])
            with self.subTest(unit=unit):
                r = tessel("compress", "--codes", self.codes, stdin=jsonl(f))
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout, "D1.1.AYvP5WgA|t1>K.Z:TVK|t2>K.Z:TVK|\n")
                self.assertIn(warning % json.dumps(unit), r.stderr)
                self.assertIn('warning: 1 line: unit without a code (received as "Z")', r.stderr)
                r = tessel("compress", "--codes", self.codes, "--strict", stdin=jsonl(f))
                self.assertEqual((r.returncode, r.stdout), (1, "\n"))
                self.assertIn('<stdin>:1: sensor "t1": unit %s is sent as "Z"' % json.dumps(unit),
                              r.stderr)
        # A unit of that name, or any other, is no warning.
        for unit in ("Z", "Unknown", "Celsius"):
            r = tessel("compress", "--codes", self.codes, "--strict",
                       stdin=jsonl(fact(sensors=[dict(sensor, unit=unit)])))
            self.assertEqual((r.returncode, r.stderr), (0, ""))

    def test_codes_receivers_could_not_read_back_are_refused(self):
        for codes, message in (({"units": {"celsius": "C|x"}}, 'unit code "C|x" (of "celsius")'),
                               ({"states": {"ok": "K.1"}}, 'state code "K.1" (of "ok") holds')):
            path = self.write("bad.json", json.dumps(codes))
            r = tessel("compress", "--codes", path, stdin=jsonl(FACT))
            self.assertEqual((r.returncode, r.stdout), (2, ""))
            self.assertIn(message, r.stderr)
        # ':' in a state code reads back.
        path = self.write("colon.json", json.dumps(dict(CODES, states={"ok": "K:1"})))
        compact = tessel("compress", "--codes", path, "--aid", "--strict", stdin=jsonl(FACT))
        self.assertEqual(compact.returncode, 0, compact.stderr)
        got = json.loads(tessel("receive", stdin=tessel("send", stdin=compact.stdout).stdout).stdout)
        self.assertEqual((got["s1_s"], got["s1_v"]), ("K:1", 21.5))

    def test_full_packets_no_sender_could_make(self):
        cases = [
            (b"7;D{TS}.S.AAAAAAAA|k>a:1|", "a full packet whose reading holds a placeholder"),
            (b"hello", "a full packet without a reading"),
            (b"7;D.S.AAEC|k>a:1|",
             'a full packet whose timestamp token "AAEC" is not 8 base64url characters'),
        ]
        heartbeat = b64(packet(HEARTBEAT, b""))
        for body, defect in cases:
            with self.subTest(body=body):
                stdin = b64(packet(FULL, body)) + "\n" + heartbeat + "\n"
                r = tessel("receive", stdin=stdin)
                self.assertEqual(r.returncode, 1)
                self.assertIn("<stdin>:1: warning: malformed packet: " + defect, r.stderr)
                # Nothing was learned: the heartbeat fails visibly.
                self.assertEqual(json.loads(r.stdout.splitlines()[1]),
                                 {"error": "fusion_receive_apply_failed"})
                strict = tessel("receive", "--strict", stdin=stdin)
                self.assertTrue(json.loads(strict.stdout.splitlines()[0])["error"].startswith(
                    "malformed packet: " + defect))
                seen = tessel("inspect", stdin=b64(packet(FULL, body)) + "\n")
                self.assertEqual(seen.returncode, 1)
                self.assertIn("defect:      " + defect, seen.stdout)
        sound = tessel("inspect", stdin=full_r1() + "\n")
        self.assertEqual(sound.returncode, 0, sound.stdout)


class DiagnosticsTest(TempDirTest):
    """Messages name what went wrong."""

    def test_malformed_difference_is_named_as_such(self):
        # Template 24 of source 7 has two values; the entry of value 0 runs
        # past the body, and a body shorter than its mask.
        for body, why in ((bytes([1, 9]) + b"TV", "the entry of value 0 runs past the body"),
                          (b"", "a body of 0 bytes, shorter than its 1-byte change mask")):
            with self.subTest(why=why):
                stdin = full_r1() + "\n" + b64(packet(DIFFERENCE, body)) + "\n"
                r = tessel("receive", stdin=stdin)
                self.assertEqual(r.returncode, 1)
                self.assertIn("<stdin>:2: fusion_receive_apply_failed (malformed difference: "
                              + why + ")", r.stderr)
        # A template this run never saw keeps the unknown-template hint.
        r = tessel("receive", stdin=b64(packet(DIFFERENCE, b"")) + "\n")
        self.assertIn("template unknown to this context", r.stderr)

    def test_long_texts_in_messages_are_cut(self):
        r = tessel("send", stdin="\x01" * 300 + ";" + R1[2:] + "\n")
        self.assertIn('prefix "' + "\\x01" * 40 + '"... (300 bytes) is not a source id', r.stderr)
        codes = self.write("codes.json", json.dumps(CODES))
        r = tessel("compress", "--codes", codes, stdin=jsonl(fact(id="|" * 500)))
        self.assertIn('refused: id "' + "|" * 40 + '"... (500 bytes) holds', r.stderr)

    def test_number_out_of_range_is_not_called_not_json(self):
        codes = self.write("codes.json", json.dumps(CODES))
        line = json.dumps(FACT).replace("1700000000.0", "1e400")
        r = tessel("compress", "--codes", codes, stdin=line + "\n")
        self.assertIn("<stdin>:1: a number is out of range (beyond binary64)", r.stderr)
        self.assertNotIn("not JSON", r.stderr)

    def test_output_file_is_left_alone_until_the_command_runs(self):
        keep = self.write("keep.txt", "keep\n")
        r = tessel("compress", "--codes", os.path.join(self.dir, "nope.json"), "-o", keep,
                   stdin=jsonl(FACT))
        self.assertEqual(r.returncode, 2)
        with open(keep, encoding="utf-8") as f:
            self.assertEqual(f.read(), "keep\n")
        r = tessel("compress", "--codes", keep, "-o", os.path.join(self.dir, "no", "x.txt"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("cannot create", r.stderr)
        # An empty input still writes (empties) the output file.
        codes = self.write("codes.json", json.dumps(CODES))
        r = tessel("compress", "--codes", codes, "-o", keep, stdin="")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(os.path.getsize(keep), 0)


def kinds_of(stdout):
    return [p[0] if p else None for p in packets(stdout)]


class MaxLineTest(TempDirTest):
    """--max-line: a longer line is reported with its number and gives an
    empty output line, or ends the input under --strict; lines up to the
    limit (line end not counted) go through as before."""

    def test_send_and_receive_refuse_long_lines(self):
        # Longer than the reader's 64 KiB pieces, so that it is cut across them.
        huge = "3;D.1.%s|t>K:1|&%s|" % (TS, "u" * 200000)
        lines = [R1, huge, R1_CHANGED]
        text = "\n".join(lines) + "\n"
        limit = str(len(R1))
        cases = [
            (["--max-line", limit], [True, False, True], 1,
             "<stdin>:2: line of %d bytes is longer than --max-line %s (skipped)"
             % (len(huge), limit)),
            (["--max-line", limit, "--strict"], [True], 1,
             "<stdin>:2: line of %d bytes is longer than --max-line %s (stopped: --strict)"
             % (len(huge), limit)),
            (["--max-line", str(len(huge))], [True, True, True], 0, ""),
        ]
        for opts, sent, status, message in cases:
            with self.subTest(opts=opts):
                r = tessel("send", *opts, stdin=text)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual([bool(x) for x in r.stdout.split("\n")[:-1]], sent)
                if message:
                    self.assertIn(message, r.stderr)
                else:
                    self.assertEqual(r.stderr, "")
        # The limit does not count a "\r\n" line end.
        r = tessel("send", "--max-line", limit, stdin=R1 + "\r\n" + R1 + "\r\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([p[0] for p in packets(r.stdout)], [FULL, HEARTBEAT])
        # The receiver skips the refused line and still gets the rest right.
        sent = tessel("send", stdin=text).stdout.split("\n")[:-1]
        got = tessel("receive", "--max-line", str(len(sent[0])), stdin="\n".join(sent) + "\n")
        self.assertEqual(got.returncode, 1)
        self.assertIn("<stdin>:2: line of %d bytes is longer" % len(sent[1]), got.stderr)
        replies = got.stdout.split("\n")[:-1]
        self.assertEqual(replies[1], "")
        self.assertEqual(json.loads(replies[2])["s1_v"], 21.5001)

    def test_raw_records_over_the_limit(self):
        raw = subprocess.run([TESSEL, "send", "--format", "raw"],
                             input=(R1 + "\n" + R1_CHANGED + "\n").encode(),
                             capture_output=True, timeout=120).stdout
        full_len = int.from_bytes(raw[:4], "big")
        r = tessel("receive", "--format", "raw", "--max-line", str(full_len - 1), stdin=raw)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"<stdin>:1: line of %d bytes is longer than --max-line %d (skipped)"
                      % (full_len, full_len - 1), r.stderr)
        self.assertEqual(r.stdout.split(b"\n")[0], b"")

    def test_limit_must_be_a_positive_number(self):
        for value in ("0", "-1", "x"):
            with self.subTest(value=value):
                self.assertEqual(tessel("send", "--max-line", value, stdin=R1 + "\n").returncode, 2)


class HugeReadingTest(TempDirTest):
    """A reading far longer than the reader's pieces and the reply buffers'
    first sizes goes through send and receive exactly: every sensor, full
    packet, heartbeat and a reading with a value that is not base 62."""

    DIGITS = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"

    def reading(self, sensors, segment):
        return "7;D1.1.%s|" % TS + "".join(segment(i) for i in range(sensors))

    def expected(self, sensors, ids, values):
        f = {"id": "D1", "s": "1", "t_raw": 1700000000000}
        for n in range(1, sensors + 1):
            f.update({"s%d_id" % n: ids(n - 1), "s%d_s" % n: "K", "s%d_u" % n: "C",
                      "s%d_v" % n: values(n - 1)})
        return f

    def b62(self, i):
        return self.DIGITS[i % 62] + self.DIGITS[i // 62 % 62]

    def test_round_trip(self):
        n = 60000
        # Many sensors with short values, and tiny segments whose fact
        # object is many times the packet line.
        shapes = [
            (lambda i: "s%d>K.C:%s|" % (i, self.b62(i)), lambda i: "s%d" % i,
             lambda i: (i % 62 * 62 + i // 62 % 62) / 10000),
            (lambda i: "%s>K.C:0|" % self.DIGITS[i % 62], lambda i: self.DIGITS[i % 62],
             lambda i: 0.0),
        ]
        for segment, ids, values in shapes:
            with self.subTest(segment=segment(1)):
                line = self.reading(n, segment)
                sent = tessel("send", stdin=line + "\n" + line + "\n")
                self.assertEqual(sent.returncode, 0, sent.stderr)
                self.assertEqual([p[0] for p in packets(sent.stdout)], [FULL, HEARTBEAT])
                self.assertEqual(packets(sent.stdout)[0][-len(line) - 3:-3], line.encode())
                got = tessel("receive", stdin=sent.stdout)
                self.assertEqual(got.returncode, 0, got.stderr)
                want = self.expected(n, ids, values)
                # A later process rebuilds the heartbeat from the registry
                # file: its line is short, its reply is not.
                registry = os.path.join(self.dir, "r%d" % len(ids(1)))
                full, heartbeat = sent.stdout.split("\n")[:2]
                learned = tessel("receive", "--registry", registry, stdin=full + "\n")
                self.assertEqual(learned.returncode, 0, learned.stderr)
                again = tessel("receive", "--registry", registry, stdin=heartbeat + "\n")
                self.assertEqual(again.returncode, 0, again.stderr)
                for reply in got.stdout.split("\n")[:-1] + [again.stdout.rstrip("\n")]:
                    fact_json = json.loads(reply)
                    del fact_json["__packet_meta__"]
                    self.assertEqual(fact_json, want)

    def test_unreadable_value_in_a_long_reading(self):
        # Sensor 40000 of 50000 holds a value that receivers read as 0.
        line = self.reading(50000, lambda i: "s>K.C:%s|" % ("2.5" if i == 39999 else "1"))
        r = tessel("send", stdin=line + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('value "2.5" is not a base-62 number', r.stderr)
        r = tessel("send", "--strict", stdin=line + "\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, "\n")


class LossTest(TempDirTest):
    """--repeat and --refresh reach the library; stats --loss simulates a
    link that loses packets and counts what the receiver makes of the rest."""

    F, H, D = FULL, HEARTBEAT, DIFFERENCE

    def test_send_options_reach_the_run_call(self):
        same, changed = [R1] * 5, [R1, R1, R1_CHANGED, R1_CHANGED, R1_CHANGED, R1_CHANGED]
        F, H, D = self.F, self.H, self.D
        cases = [
            ([], same, [F, H, H, H, H]),
            (["--repeat", "1", "--refresh", "0"], same, [F, H, H, H, H]),
            (["--repeat", "4"], same, [F, F, F, F, H]),
            (["--repeat=16"], same, [F] * 5),
            (["--refresh", "2"], same, [F, F, H, F, H]),
            (["--refresh", "1"], same, [F] * 5),
            # The change travels again in the next packet, then heartbeats.
            (["--repeat", "2"], changed, [F, F, D, D, H, H]),
            ([], changed, [F, H, D, H, H, H]),
        ]
        for args, readings, kinds in cases:
            with self.subTest(args=args, readings=len(readings)):
                r = tessel("send", *args, stdin="\n".join(readings) + "\n")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(kinds_of(r.stdout), kinds)
        # The repeated difference carries the same change, and both rebuild it.
        r = tessel("send", "--repeat", "2", stdin="\n".join(changed) + "\n")
        diffs = [p for p in packets(r.stdout) if p[0] == DIFFERENCE]
        self.assertEqual(diffs[0], diffs[1])
        got = tessel("receive", stdin=r.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual([json.loads(x)["s1_v"] for x in got.stdout.splitlines()],
                         [21.5, 21.5, 21.5001, 21.5001, 21.5001, 21.5001])

    def test_stats_sends_facts_as_send_does_with_the_options(self):
        codes = self.write("codes.json", json.dumps(CODES))
        facts = self.write("f.jsonl", jsonl(FACT, FACT, fact(timestamp=1700000001.0),
                                            fact(id="D2"), FACT))
        readings = tessel("compress", "--codes", codes, "--aid", facts).stdout
        cases = [([], 1, 0), (["--repeat", "3"], 3, 0), (["--refresh", "2"], 1, 2),
                 (["--repeat", "2", "--refresh", "3"], 2, 3)]
        for args, repeat, refresh in cases:
            with self.subTest(args=args):
                sent = packets(tessel("send", *args, stdin=readings).stdout)
                r = tessel("stats", "--json", "--codes", codes, *args, facts)
                self.assertEqual(r.returncode, 0, r.stderr)
                report = json.loads(r.stdout)
                self.assertEqual(report["bytes_on_wire"], sum(map(len, sent)))
                self.assertEqual(report["full"]["packets"], sum(p[0] == FULL for p in sent))
                self.assertEqual(report["round_trip_ok"], 5)
                self.assertEqual((report["repeat"], report["refresh"]), (repeat, refresh))

    def loss_report(self, *args, stdin):
        r = tessel("stats", "--json", *args, stdin=stdin)
        self.assertIn(r.returncode, (0, 1), r.stderr)
        report = json.loads(r.stdout)
        loss = report["loss"]
        self.assertEqual(loss["lost"] + loss["delivered"], report["packets"])
        self.assertEqual(report["round_trip_ok"] + loss["error_replies"] + loss["silently_wrong"],
                         loss["delivered"])
        self.assertEqual(r.returncode, 1 if loss["silently_wrong"] else 0, r.stderr)
        return report, loss

    def test_each_delivered_reading_is_right_refused_or_silently_wrong(self):
        # A full packet, a difference, then heartbeats of the changed value:
        # losing the full packet makes every later one refused, losing only
        # the difference makes every heartbeat after it silently wrong.
        text = "\n".join([R1, R1_CHANGED] + [R1_CHANGED] * 6) + "\n"
        outcomes = set()
        for seed in range(1, 9):
            with self.subTest(seed=seed):
                _, loss = self.loss_report("--loss", "50", "--seed", str(seed), stdin=text)
                if not loss["delivered"]:
                    continue
                if loss["error_replies"] == loss["delivered"]:
                    outcomes.add("device lost")
                    self.assertEqual(loss["sources_lost"], 1)
                elif loss["silently_wrong"]:
                    outcomes.add("difference lost")
                    self.assertEqual(loss["silently_wrong"], loss["delivered"] - 1)
                else:
                    outcomes.add("both arrived")
                    self.assertEqual(loss["error_replies"], 0)
                self.assertEqual(loss["sources"], 1)
        self.assertEqual(outcomes, {"device lost", "difference lost", "both arrived"})

    def recording(self, rows):
        r = subprocess.run([sys.executable, FACTS_FROM_CSV, CSV, self.dir, "--rows", str(rows)],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        return ["--codes", os.path.join(self.dir, "codes.json"),
                os.path.join(self.dir, "facts.jsonl")]

    def test_simulation_on_the_recording(self):
        data = self.recording(100)  # 700 facts of 7 nodes
        plain = json.loads(tessel("stats", "--json", *data).stdout)
        runs = {}
        for args in (["--repeat", "1"], ["--repeat", "4"], ["--repeat", "4", "--burst", "3"]):
            with self.subTest(args=args):
                report, loss = self.loss_report("--loss", "10%", *args, *data, stdin="")
                runs[tuple(args)] = loss
                self.assertEqual(loss["rate"], 0.1)
                self.assertTrue(50 <= loss["lost"] <= 90, loss)
                self.assertEqual(loss["sources"], 7)
                self.assertEqual(report["packets"], 700)
                # Lost packets were sent all the same.
                again = json.loads(tessel("stats", "--json", *args[:2], *data).stdout)
                self.assertEqual(report["bytes_on_wire"], again["bytes_on_wire"])
        self.assertGreater(runs["--repeat", "1"]["silently_wrong"], 0)
        self.assertEqual(runs["--repeat", "4"]["silently_wrong"], 0)
        self.assertEqual(runs["--repeat", "4", "--burst", "3"]["burst"], 3)
        self.assertIsNone(runs["--repeat", "4"]["burst"])
        self.assertNotEqual(runs["--repeat", "4"]["lost"], 0)
        self.assertIsNone(plain.get("loss"))

    def test_seeded_runs_repeat_and_the_text_report_agrees(self):
        data = self.recording(40)
        args = ["--loss", "20", "--burst", "4", "--seed", "7", *data]
        first, loss = self.loss_report(*args, stdin="")
        second, _ = self.loss_report(*args, stdin="")
        for r in (first, second):
            del r["send_seconds"], r["readings_per_second"]
        self.assertEqual(first, second)
        other, other_loss = self.loss_report(*args[:4], "--seed", "8", *data, stdin="")
        self.assertNotEqual((loss["lost"], loss["silently_wrong"]),
                            (other_loss["lost"], other_loss["silently_wrong"]))
        r, report, _ = run_stats(*args)
        self.assertEqual(r.returncode, 1 if loss["silently_wrong"] else 0)
        pct = lambda n, d: "%.2f %%" % (100 * n / d)
        self.assertEqual(report["loss"], "20.00 % in bursts of mean length 4 (seed 7)")
        self.assertEqual(report["packets lost"], "%d (%s)" % (loss["lost"], pct(loss["lost"], 280)))
        self.assertEqual(report["delivered"], str(loss["delivered"]))
        self.assertEqual(report["error replies"], "%d (%s)" % (
            loss["error_replies"], pct(loss["error_replies"], loss["delivered"])))
        self.assertEqual(report["silently wrong"], "%d (%s)" % (
            loss["silently_wrong"], pct(loss["silently_wrong"], loss["delivered"])))
        self.assertEqual(report["sources lost"], "%d of 7" % loss["sources_lost"])
        self.assertEqual(report["round trip"], "%d/%d ok" % (first["round_trip_ok"],
                                                             loss["delivered"]))
        self.assertEqual(report["bytes per reading"], "%.2f" % first["bytes_per_reading"])
        independent = run_stats("--loss", "5", *data)[1]
        self.assertEqual(independent["loss"], "5.00 % independent (seed 1)")


class RoundTripCheckTest(TempDirTest):
    """stats compares what the receiver decodes with the original exactly."""

    def test_mismatches_by_kind(self):
        codes = self.write("codes.json", json.dumps(CODES))
        two = self.write("two.json", json.dumps(dict(CODES, precision=2)))
        cases = [
            ([], R1.replace("TVK", "21.5") + "\n", "value",
             's1_v is 0, expected "21.5" (not a base-62 number)'),
            (["--codes", two], jsonl(FACT), "value", "s1_v is 0.215, expected 21.5"),
            # Numbers in the shortest text that reads back as the same double.
            (["--codes", two], jsonl(fact(sensors=[dict(FACT["sensors"][0], value=26.26)])),
             "value", "s1_v is 0.2626, expected 26.26"),
            (["--codes", codes], jsonl(fact(timestamp=2.0 ** 48 + 5)), "timestamp", "t_raw is 5"),
        ]
        for args, stdin, kind, example in cases:
            with self.subTest(args=args, stdin=stdin):
                r, report, _ = run_stats(*args, stdin=stdin + stdin)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(report["round trip"], "0/2 ok")
                self.assertRegex(report["mismatch " + kind], r"^2, e\.g\. <stdin>:1: ")
                # The example ends there or before a non-digit.
                self.assertRegex(report["mismatch " + kind], re.escape(example) + r"(?!\d)")
                self.assertEqual(r.stderr.count("round trip: " + example), 1, r.stderr)

    def test_values_at_four_places_pass(self):
        codes = self.write("codes.json", json.dumps(CODES))
        values = [0, 1.23456, -0.00005, 0.00015, 123456789.12345, 21.5]
        facts = [fact(sensors=[{"id": "t", "state": "ok", "value": v, "unit": "Celsius"}])
                 for v in values]
        # A code for the empty state and unit codes must not shift what the
        # check expects.
        odd = self.write("odd.json", json.dumps(dict(CODES, states={"": "E", "ok": "K"},
                                                     units={"celsius": "C", "m/s": "v"})))
        facts.append(fact(sensors=[{"id": "w", "state": "ok", "value": 3, "unit": "m/s"},
                                   {"id": "x", "state": "", "value": 1, "unit": "2m/s2"}]))
        for path in (codes, odd):
            r, report, _ = run_stats("--codes", path, stdin=jsonl(*facts))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(report["round trip"], "%d/%d ok" % (len(facts), len(facts)))

    def test_message_before_a_bar_passes(self):
        # Receivers do not count the bars after a message as part of it.
        r, report, _ = run_stats(stdin="7;D1.1.%s|t1>K.C:TVK|@aGVsbG8|\n" % TS)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(report["round trip"], "1/1 ok")

    def test_json_report(self):
        r = tessel("stats", "--json", stdin=R1 + "\n" + R1.replace("TVK", "2.5") + "\n")
        self.assertEqual(r.returncode, 1)
        report = json.loads(r.stdout)
        self.assertEqual((report["packets"], report["round_trip_ok"], report["lines_in"]),
                         (2, 1, 2))
        self.assertEqual(report["mismatches"]["value"]["count"], 1)
        self.assertEqual(report["full"]["packets"], 1)
        empty = json.loads(tessel("stats", "--json", stdin="").stdout)
        self.assertIsNone(empty["readings_per_second"])


class FormatTest(TempDirTest):
    READINGS = [R1, R1, "", R1_CHANGED, "broken", R2]

    def test_send_and_receive_in_every_format(self):
        text = "\n".join(self.READINGS) + "\n"
        want = tessel("receive", stdin=tessel("send", stdin=text).stdout).stdout
        for fmt in ("base64", "hex", "raw"):
            with self.subTest(fmt=fmt):
                sent = tessel("send", "--format", fmt, stdin=text.encode())
                self.assertEqual(sent.returncode, 1)
                got = tessel("receive", "--format", fmt, stdin=sent.stdout)
                self.assertEqual(got.stdout.decode(), want)
                seen = tessel("inspect", "--format", fmt, stdin=sent.stdout)
                self.assertEqual(seen.returncode, 0, seen.stderr)
                self.assertEqual(seen.stdout.count(b"command:"), 4)

    def test_raw_records_are_length_prefixed(self):
        sent = tessel("send", "--format", "raw", stdin=(R1 + "\n\n").encode()).stdout
        first = packets(tessel("send", stdin=R1 + "\n").stdout)[0]
        self.assertEqual(sent, len(first).to_bytes(4, "big") + first + bytes(4))

    def test_lines_that_are_not_hex(self):
        r = tessel("receive", "--format", "hex", stdin="zz\n" + "ab c\n")
        self.assertEqual(r.returncode, 1)
        self.assertEqual([json.loads(x) for x in r.stdout.splitlines()],
                         [{"error": "invalid_packet_hex"}] * 2)
        self.assertIn("<stdin>:2: invalid_packet_hex", r.stderr)

    def test_bad_format(self):
        for cmd in ("send", "receive", "inspect"):
            r = tessel(cmd, "--format", "octal")
            self.assertEqual(r.returncode, 2)
            self.assertIn("--format must be", r.stderr)
        self.assertEqual(tessel("send", "--format", "auto").returncode, 2)


class CommonOptionsTest(TempDirTest):
    def test_output_file(self):
        path = os.path.join(self.dir, "out.txt")
        for flag in ("-o", "--output"):
            r = tessel("send", flag, path, stdin=R1 + "\n")
            self.assertEqual((r.returncode, r.stdout), (0, ""))
            with open(path) as f:
                self.assertEqual(f.read(), tessel("send", stdin=R1 + "\n").stdout)
        dash = subprocess.run([TESSEL, "send", "-o", "-"], input=R1 + "\n", capture_output=True,
                              text=True, cwd=self.dir)
        self.assertEqual(dash.stdout, tessel("send", stdin=R1 + "\n").stdout)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "-")))
        r = tessel("send", "-o", path, path)
        self.assertEqual(r.returncode, 2)
        self.assertIn("is also an input file", r.stderr)

    def test_version(self):
        for flag in ("-V", "--version"):
            r = tessel(flag)
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout, r"^tessel \d+\.\d+\.\d+ \(lumbravexion_tessel/\d+\.\d+\.\d+\)\n$")

    def test_did_you_mean(self):
        cases = [
            (["sned"], "unknown command 'sned'; did you mean 'send'?"),
            (["recieve"], "did you mean 'receive'?"),
            (["stat"], "did you mean 'stats'?"),
            (["xyzzy"], "unknown command 'xyzzy'\n"),
            (["send", "--registy", "x"], "did you mean '--registry'?"),
            (["stats", "--cods", "x"], "did you mean '--codes'?"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = tessel(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)

    def test_quiet_and_verbose_exclude_each_other(self):
        r = tessel("send", "-q", "-v", stdin="")
        self.assertEqual(r.returncode, 2)

    def test_progress(self):
        path = self.write("in.txt", (R1 + "\n") * 3000)
        for cmd in (["send"], ["stats"], ["inspect"]):
            with self.subTest(cmd=cmd):
                stdin = tessel("send", path).stdout if cmd == ["inspect"] else ""
                r = tessel(*cmd, "--progress", *([] if stdin else [path]), stdin=stdin)
                lines = r.stderr.splitlines()
                self.assertRegex(lines[0], r"^tessel %s: 0 \w+, 0/s" % cmd[0])
                self.assertRegex(lines[-1], r"^tessel %s: 3000 \w+, \d+/s" % cmd[0] + 
                                 ("" if stdin else r", 100%") + r" \(done\)$")
        quiet = tessel("send", "--progress", "-q", path)
        self.assertEqual(quiet.stderr, "")

    def test_progress_on_a_terminal_is_one_line_cleared_at_the_end(self):
        import pty
        path = self.write("in.txt", (R1 + "\n") * 100 + "broken\n")
        master, slave = pty.openpty()
        with open(os.devnull, "w") as null:
            r = subprocess.run([TESSEL, "send", path], stdout=null, stderr=slave, timeout=60)
        os.close(slave)
        seen = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            seen += chunk
        os.close(master)
        self.assertEqual(r.returncode, 1)
        text = seen.decode()
        self.assertTrue(text.startswith("\r\x1b[Ktessel send: 0 lines, 0/s, 0%"), repr(text))
        self.assertTrue(text.endswith("\r\x1b[K"), repr(text))
        # The error is written on a cleared line, not after the bar.
        self.assertIn("\r\x1b[Ktessel send: %s:101: auto_decompose_failed" % path, text)


class InspectJsonTest(unittest.TestCase):
    def test_json_objects(self):
        r = tessel("inspect", "--json", stdin=InspectTest.DIFF_HEX + "\nzz\n" + full_r1() + "\n")
        self.assertEqual(r.returncode, 1)
        objs = [json.loads(x) for x in r.stdout.splitlines()]
        self.assertEqual(len(objs), 3)
        diff, bad, full = objs
        self.assertEqual((diff["command"], diff["kind"], diff["mask"], diff["value_1"],
                          diff["crc16_ok"], diff["defects"], diff["line"]),
                         (170, "difference", "0202", "21.5", True, [], 1))
        self.assertEqual(bad["error"], "neither hex nor base64")
        self.assertEqual((full["text"], full["source_aid"], full["time"]),
                         (R1, 7, "2023-11-14T22:13:20.000Z"))

    def test_any_body_bytes_give_valid_json(self):
        body = b'a\x08\x0c"\\\xff\xc3\xa9\x01'
        r = tessel("inspect", "--json", stdin=b64(packet(63, body)) + "\n")
        # The body is no reading: a defect, reported in valid JSON too.
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("a full packet without a reading", json.loads(r.stdout)["defects"][0])
        self.assertIn(r'"text":"a\u0008\u000c\"\\\ufffdé\u0001"', r.stdout)
        self.assertEqual(json.loads(r.stdout)["text"], 'a\b\f"\\\ufffdé\x01')


class ExportsTest(unittest.TestCase):
    def test_tool_defines_no_library_export(self):
        # A copy of an export in the tool would keep state apart from the
        # library's own (compressor handles, contexts).
        try:
            r = subprocess.run(["nm", "--defined-only", TESSEL], capture_output=True, text=True)
        except FileNotFoundError:
            self.skipTest("nm is not installed")
        exports = [line for line in r.stdout.splitlines() if re.search(r" [TDB] lx_", line)]
        self.assertEqual(exports, [])


MANUAL = os.path.join(SOURCE_DIR, "docs", "tool.md")
MD2MAN = os.path.join(SOURCE_DIR, "tools", "md2man.py")


class ManualTest(TempDirTest):
    """The manual describes every command and option the tool offers, and
    the man page is the manual."""

    def options_of(self, cmd):
        help_text = tessel(cmd, "--help").stdout
        return set(re.findall(r"(?<![\w-])(--[a-z][a-z-]+|-[a-zA-Z])\b", help_text))

    def test_every_option_is_in_the_manual_and_the_man_page(self):
        with open(MANUAL, encoding="utf-8") as f:
            manual = f.read()
        page = self.rendered(os.environ.get("TESSEL_MAN") or self.generate())
        for cmd in HelpAndUsageTest.COMMANDS:
            section = manual.split("### " + cmd + "\n", 1)[1].split("\n### ", 1)[0]
            for option in sorted(self.options_of(cmd)):
                with self.subTest(cmd=cmd, option=option):
                    common = manual.split("### Options every command takes", 1)[1]
                    self.assertTrue(option in section or option in common[:3000],
                                    "%s %s is not in docs/tool.md" % (cmd, option))
                    self.assertIn(option, page)

    def generate(self):
        path = os.path.join(self.dir, "tessel.1")
        r = subprocess.run([sys.executable, MD2MAN, MANUAL, path, "0.0.0"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def rendered(self, path):
        try:
            r = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-P-cbou", path],
                               capture_output=True, text=True, env=dict(os.environ, LC_ALL="C"))
        except FileNotFoundError:
            with open(path, encoding="utf-8") as f:
                return f.read().replace("\\-", "-")
        self.assertEqual(r.stderr, "")
        return r.stdout.replace("\u2010", "-").replace("\u2212", "-")

    def test_built_man_page_is_the_manual(self):
        built = os.environ.get("TESSEL_MAN")
        if not built:
            self.skipTest("TESSEL_MAN names no built page")
        with open(built, encoding="utf-8") as a, open(self.generate(), encoding="utf-8") as b:
            self.assertEqual(a.read().split("\n", 1)[1], b.read().split("\n", 1)[1])
        with open(built, encoding="utf-8") as f:
            self.assertRegex(f.readline(), r'^\.TH TESSEL 1 "" "tessel \d+\.\d+\.\d+"')
        self.assertIn("tessel \\- sensor readings", open(built, encoding="utf-8").read())


def find_program(name):
    for d in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/sbin", "/usr/local/sbin"]:
        path = os.path.join(d, name)
        if os.access(path, os.X_OK):
            return path
    return None


class MqttTest(TempDirTest):
    """Packets through a real broker: tessel send | mosquitto_pub, then
    mosquitto_sub | tessel receive. Skipped when mosquitto is not installed
    (scripts/install-deps installs it)."""

    TOPIC = "tessel/test"
    CLIENT = "tessel-receiver"

    def setUp(self):
        super().setUp()
        self.broker_path, self.pub, self.sub = (find_program(n) for n in
                                                ("mosquitto", "mosquitto_pub", "mosquitto_sub"))
        if not (self.broker_path and self.pub and self.sub):
            self.skipTest("mosquitto and mosquitto-clients are not installed")
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        conf = self.write("mosquitto.conf", "listener %d 127.0.0.1\nallow_anonymous true\n"
                          "max_queued_messages 0\npersistence false\n" % self.port)
        self.broker = subprocess.Popen([self.broker_path, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        self.addCleanup(self.stop_broker)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                if self.broker.poll() is not None:
                    self.fail("mosquitto ended: " + self.broker.stderr.read().decode())
                time.sleep(0.1)
        else:
            self.fail("mosquitto does not listen on port %d" % self.port)

    def stop_broker(self):
        self.broker.terminate()
        try:
            self.broker.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.broker.kill()
            self.broker.wait()
        self.broker.stderr.close()

    def client(self, program, *args):
        return [program, "-h", "127.0.0.1", "-p", str(self.port), "-t", self.TOPIC, "-q", "1",
                *args]

    def test_every_reading_arrives(self):
        readings = []
        for n in range(300):
            value = "TV%d" % (n // 6 % 7)  # each source repeats a value once
            readings.append("%d;D%d.1.%s|t1>K.C:%s|" % (n % 3 + 1, n % 3, token(1700000000000 + n),
                                                        value))
        path = self.write("readings.txt", "\n".join(readings) + "\n")
        want = tessel("receive", stdin=tessel("send", path).stdout).stdout.splitlines()

        # A lasting session queues every message from the subscription on,
        # so nothing is lost between subscribing and receiving.
        subscribe = subprocess.run(self.client(self.sub, "-i", self.CLIENT, "-c", "-E"),
                                   capture_output=True, text=True, timeout=30)
        self.assertEqual(subscribe.returncode, 0, subscribe.stderr)
        publish = subprocess.run("%s send %s | %s" % (TESSEL, path, " ".join(
            self.client(self.pub, "-l"))), shell=True, capture_output=True, text=True, timeout=60)
        self.assertEqual(publish.returncode, 0, publish.stderr)
        received = subprocess.run(
            "%s | %s receive" % (" ".join(self.client(self.sub, "-i", self.CLIENT, "-c", "-C",
                                                      str(len(readings)), "-W", "30")), TESSEL),
            shell=True, capture_output=True, text=True, timeout=60)
        self.assertEqual(received.returncode, 0, received.stderr)
        got = received.stdout.splitlines()
        self.assertEqual(len(got), len(readings))
        self.assertEqual(got, want)
        kinds = {json.loads(x)["__packet_meta__"]["base_cmd"] for x in got}
        self.assertEqual(kinds, {FULL, DIFFERENCE, HEARTBEAT})


class RoomOccupancyTest(TempDirTest):
    ROWS = 40

    def convert(self, *args):
        return subprocess.run([sys.executable, FACTS_FROM_CSV, CSV, *args], capture_output=True,
                              text=True, timeout=120)

    def test_converter_output(self):
        r = self.convert(self.dir, "--rows", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.dir, "facts.jsonl"), encoding="utf-8") as f:
            facts = [json.loads(x) for x in f]
        with open(os.path.join(self.dir, "codes.json"), encoding="utf-8") as f:
            codes = json.load(f)
        self.assertEqual(codes["precision"], 4)
        self.assertEqual(len(facts), 14)
        self.assertEqual([f["id"] for f in facts[:7]], ["S%d" % n for n in range(1, 8)])
        s1, s5, s7 = facts[0], facts[4], facts[6]
        self.assertEqual(s1["timestamp"], 1513939781000)  # 2017-12-22 10:49:41 UTC
        self.assertEqual([(s["id"], s["value"], s["unit"]) for s in s1["sensors"]],
                         [("temp", 24.94, "C"), ("light", 121.0, "lx"), ("sound", 0.08, "V")])
        self.assertEqual([(s["id"], s["unit"]) for s in s5["sensors"]],
                         [("co2", "ppm"), ("co2_slope", "ppm/sample")])
        self.assertEqual([(s["id"], s["unit"]) for s in s7["sensors"]], [("pir", "bool")])
        self.assertEqual({f["state"] for f in facts} | {s["state"] for f in facts
                                                        for s in f["sensors"]}, {"ok"})
        self.assertEqual(facts[7]["timestamp"], 1513939812000)
        stdout = self.convert("--rows", "1")
        self.assertEqual(stdout.stdout.splitlines(), [json.dumps(f, separators=(",", ":"))
                                                      for f in facts[:7]])

    def test_demo_flow(self):
        r = self.convert(self.dir, "--rows", str(self.ROWS))
        self.assertEqual(r.returncode, 0, r.stderr)
        facts_path = os.path.join(self.dir, "facts.jsonl")
        codes_path = os.path.join(self.dir, "codes.json")
        with open(facts_path, encoding="utf-8") as f:
            facts = [json.loads(x) for x in f]

        stats = tessel("stats", "--codes", codes_path, facts_path)
        self.assertEqual(stats.returncode, 0, stats.stderr)
        self.assertIn("round trip:       %d/%d ok" % (len(facts), len(facts)), stats.stdout)
        self.assertRegex(stats.stdout, r"full:\s+7 packets")

        compact = tessel("compress", "--codes", codes_path, facts_path)
        self.assertEqual(compact.returncode, 0, compact.stderr)
        readings = "".join("5;" + line + "\n" for line in compact.stdout.splitlines())
        sent = tessel("send", stdin=readings)
        got = tessel("receive", stdin=sent.stdout)
        self.assertEqual(got.returncode, 0, got.stderr)
        replies = [json.loads(x) for x in got.stdout.splitlines()]
        self.assertEqual(len(replies), len(facts))
        for f, reply in zip(facts, replies):
            self.assertEqual(reply["id"], f["id"])
            self.assertEqual(reply["t_raw"], f["timestamp"])
            self.assertEqual(reply["__packet_meta__"]["source_aid"], 5)
            for n, s in enumerate(f["sensors"], 1):
                self.assertEqual(reply["s%d_id" % n], s["id"])
                self.assertAlmostEqual(reply["s%d_v" % n], s["value"], delta=0.00005)

        r, report, _ = run_stats(stdin=readings)
        self.assertEqual(report["round trip"], "%d/%d ok" % (len(facts), len(facts)))
        self.assertEqual(r.returncode, 0, r.stderr)


def on_terminal(*args, stdin=""):
    """Runs the tool with standard output on a terminal: its exit status,
    what the terminal got (line ends as written) and standard error."""
    import pty
    master, slave = pty.openpty()
    # The terminal passes bytes as written: no "\r" before each "\n".
    attrs = __import__("termios").tcgetattr(slave)
    attrs[1] &= ~__import__("termios").OPOST
    __import__("termios").tcsetattr(slave, __import__("termios").TCSANOW, attrs)
    p = subprocess.Popen([TESSEL, *args], stdin=subprocess.PIPE, stdout=slave,
                         stderr=subprocess.PIPE)
    os.close(slave)
    _, err = p.communicate(stdin.encode(), timeout=60)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    return p.returncode, seen, err.decode()


class TerminalTextTest(TempDirTest):
    """Outside text reaches a terminal escaped: C0 controls and DEL, C1
    controls as UTF-8 or as a bare byte, bytes that are not UTF-8, and the
    bidi marks that reorder a line; all other text as it is."""

    ESCAPED = [
        (b"\x1b]0;owned\x07", r"\x1b]0;owned\x07"),
        (b"a\rb", r"a\x0db"),
        (b"\x7f", r"\x7f"),
        ("\u009b2J".encode(), r"\u009b2J"),
        ("\u0080\u009f".encode(), r"\u0080\u009f"),
        (b"\x9b2J", r"\x9b2J"),
        (b"\xc0\xaf", r"\xc0\xaf"),
        ("\u202e".encode(), r"\u202e"),
        ("\u202a".encode(), r"\u202a"),
        ("\u2066\u2069".encode(), r"\u2066\u2069"),
        ("\u200e\u200f".encode(), r"\u200e\u200f"),
        ("\u061c".encode(), r"\u061c"),
    ]
    KEPT = ["é€😀", "\u00a0", "\u2065", "\u202f", "\u200d"]

    def test_inspect_escapes_the_body(self):
        for raw, shown in self.ESCAPED + [(k.encode(), k) for k in self.KEPT]:
            with self.subTest(raw=raw):
                body = b"D1.1.AYvP5WgA|t1>K.C:" + raw + b"|"
                r = subprocess.run([TESSEL, "inspect"], input=(b64(packet(63, body)) + "\n")
                                   .encode(), capture_output=True, timeout=60)
                text = re.search(rb"^  text: +(.*)$", r.stdout, re.M).group(1).decode()
                self.assertEqual(text, '"D1.1.AYvP5WgA|t1>K.C:%s|"' % shown)

    def test_error_lines_escape_what_they_echo(self):
        for raw, shown in self.ESCAPED:
            if b"\x00" in raw:
                continue
            with self.subTest(raw=raw):
                name = os.path.join(os.fsencode(self.dir), b"in" + raw)
                r = subprocess.run([os.fsencode(TESSEL), b"receive", name],
                                   capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1)
                self.assertIn(("in" + shown).encode(), r.stderr)
                self.assertNotIn(raw, r.stderr)

    def test_readings_on_a_terminal_keep_their_json_value(self):
        reading = "7;D\u202e\u0085\u061c1.1.%s|t1>K.C:TVK|" % TS
        sent = tessel("send", stdin=reading + "\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        piped = tessel("receive", stdin=sent.stdout)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertIn("\u202e", piped.stdout)
        status, seen, err = on_terminal("receive", stdin=sent.stdout)
        self.assertEqual(status, 0, err)
        for raw in ("\u202e", "\u0085", "\u061c"):
            self.assertNotIn(raw.encode(), seen)
        self.assertIn(rb'"id":"D\u202e\u0085\u061c1"', seen)
        self.assertEqual(json.loads(seen), json.loads(piped.stdout))


class RegistryRootTest(TempDirTest):
    """A registry root decides what a receiver answers: the tool refuses
    one that other users could write, makes its folders and files its
    user's alone, and refuses files planted in it with their reason."""

    def plant(self, path, kind):
        if kind == "link":
            os.symlink("/dev/zero", path)
        elif kind == "fifo":
            os.mkfifo(path)
        elif kind == "device":
            if os.geteuid() != 0:
                self.skipTest("making a device takes root")
            os.mknod(path, 0o600 | stat.S_IFCHR, os.makedev(1, 5))
        elif kind == "large":
            with open(path, "w") as f:
                f.write("send\n" * 1000)

    KINDS = [("link", "a symbolic link, not followed"), ("fifo", "a FIFO"),
             ("device", "a character device"), ("large", "larger than 4096 bytes")]

    def test_planted_role_marker_is_refused_with_its_reason(self):
        for kind, reason in self.KINDS:
            for cmd in ("send", "receive"):
                with self.subTest(kind=kind, cmd=cmd):
                    root = os.path.join(self.dir, kind + cmd)
                    os.mkdir(root)
                    self.plant(os.path.join(root, ".tessel-role"), kind)
                    r = tessel(cmd, "--registry", root, stdin=R1 + "\n")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("--registry %s: %s/.tessel-role refused: %s\n"
                                  % (root, root, reason), r.stderr)
                    self.assertEqual(r.stdout, "")

    def test_planted_source_files_are_refused_with_their_reason(self):
        full, heartbeat = tessel("send", stdin=R1 + "\n" + R1 + "\n").stdout.splitlines()
        kinds = self.KINDS[:3] + [("folder", "folder 00: a symbolic link, not followed")]
        for kind, reason in kinds:
            with self.subTest(kind=kind):
                root = os.path.join(self.dir, kind)
                learned = tessel("receive", "--registry", root, stdin=full + "\n")
                self.assertEqual(learned.returncode, 0, learned.stderr)
                file = os.path.join(root, "00", "00", "7.json")
                if kind == "folder":
                    # The folder elsewhere holds the source's real file.
                    elsewhere = os.path.join(self.dir, "elsewhere")
                    os.rename(os.path.join(root, "00"), elsewhere)
                    os.symlink(elsewhere, os.path.join(root, "00"))
                else:
                    os.remove(file)
                    self.plant(file, kind)
                r = tessel("receive", "--registry", root, stdin=heartbeat + "\n")
                self.assertEqual(r.returncode, 1)
                self.assertIn("warning: registry file %s cannot be read (%s): source 7 starts "
                              "without templates" % (file, reason), r.stderr)
                self.assertIn("fusion_receive_apply_failed", r.stdout)

    def test_root_of_another_user_or_writable_by_others_is_refused(self):
        cases = [(0o770, "writable by group or others (mode 0770)"),
                 (0o702, "writable by group or others (mode 0702)"),
                 (0o1777, "writable by group or others (mode 1777)")]
        if os.geteuid() == 0:
            cases.append((0o700, "owned by uid 4242, not by this user (uid 0)"))
        for mode, reason in cases:
            for cmd in ("send", "receive"):
                with self.subTest(mode=oct(mode), cmd=cmd, reason=reason):
                    root = os.path.join(self.dir, "%o%s" % (mode, cmd))
                    os.mkdir(root)
                    os.chmod(root, mode)
                    if reason.startswith("owned"):
                        os.chown(root, 4242, -1)
                    r = tessel(cmd, "--registry", root, stdin=R1 + "\n")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("tessel %s: --registry %s: %s" % (cmd, root, reason), r.stderr)
                    self.assertEqual(os.listdir(root), [])
                    if reason.startswith("writable"):
                        self.assertIn("; a registry directory must be writable by its owner "
                                      "only (chmod go-w %s)\n" % root, r.stderr)
        readable = os.path.join(self.dir, "readable")
        os.mkdir(readable)
        os.chmod(readable, 0o755)
        self.assertEqual(tessel("send", "--registry", readable, stdin=R1 + "\n").returncode, 0)

    def test_made_folders_and_files_are_the_owners_alone(self):
        root = os.path.join(self.dir, "a", "b")
        r = subprocess.run([TESSEL, "send", "--registry", root], input=R1 + "\n", text=True,
                           capture_output=True, timeout=60, preexec_fn=lambda: os.umask(0))
        self.assertEqual(r.returncode, 0, r.stderr)
        modes = {os.path.relpath(p, self.dir): stat.S_IMODE(os.stat(p).st_mode) for p in
                 [os.path.join(self.dir, "a"), root, os.path.join(root, ".tessel-role"),
                  os.path.join(root, "00"), os.path.join(root, "00", "00"),
                  os.path.join(root, "00", "00", "7.json")]}
        self.assertEqual(modes, {"a": 0o700, "a/b": 0o700, "a/b/.tessel-role": 0o600,
                                 "a/b/00": 0o700, "a/b/00/00": 0o700,
                                 "a/b/00/00/7.json": 0o600})

    def test_commands_started_together_agree_on_the_role(self):
        # Members of one topology start at once on a fresh root: none may
        # read another's marker half written.
        for attempt in range(10):
            root = os.path.join(self.dir, "together-%d" % attempt)
            procs = [subprocess.Popen([TESSEL, "receive", "--registry", root],
                                      stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE) for _ in range(6)]
            errors = [p.communicate(timeout=60)[1] for p in procs]
            self.assertEqual([p.returncode for p in procs], [0] * 6, errors)
            self.assertEqual(sorted(os.listdir(root)), [".tessel-role"])

    def test_publish_and_ingest_claim_their_roles(self):
        sender, receiver = os.path.join(self.dir, "tx"), os.path.join(self.dir, "rx")
        self.assertEqual(tessel("send", "--registry", sender, stdin="").returncode, 0)
        self.assertEqual(tessel("receive", "--registry", receiver, stdin="").returncode, 0)
        nowhere = ["--broker", "amqp://127.0.0.1:1/", "--connect-timeout", "2"]
        cases = [(["publish", "--readings", "--registry", receiver], receiver,
                  "holds the templates of tessel receive or ingest"),
                 (["ingest", "--registry", sender], sender,
                  "holds the templates of tessel send or publish --readings")]
        for args, root, message in cases:
            with self.subTest(cmd=args[0]):
                r = tessel(*args, *nowhere)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--registry %s %s" % (root, message), r.stderr)
                self.assertNotIn("--shared-registry", r.stderr)
        # A fresh root is marked before the broker is tried.
        for cmd, role in (("publish", "send"), ("ingest", "receive")):
            with self.subTest(cmd=cmd):
                root = os.path.join(self.dir, "fresh-" + cmd)
                extra = ["--readings"] if cmd == "publish" else []
                r = tessel(cmd, *extra, "--registry", root, *nowhere)
                self.assertEqual(r.returncode, 3, r.stderr)
                with open(os.path.join(root, ".tessel-role")) as f:
                    self.assertEqual(f.read(), role + "\n")


class MaxReadingTest(TempDirTest):
    """A 16-byte heartbeat repeats its template's whole reading: receivers
    bound the reading of one packet with --max-reading."""

    def long_reading(self, sensors):
        return "7;D1.1.%s|" % TS + "".join("s%d>K.C:%d|" % (i, i % 10) for i in range(sensors))

    def test_a_packet_whose_reading_is_too_long_is_refused(self):
        long = self.long_reading(300)
        sent = tessel("send", stdin=long + "\n" + long + "\n" + R2 + "\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual([p[0] for p in packets(sent.stdout)], [FULL, HEARTBEAT, FULL])
        size = len(long[2:])  # without the "7;" prefix
        for limit in (size - 1, size):
            with self.subTest(limit=limit):
                r = tessel("receive", "--max-reading", str(limit), stdin=sent.stdout)
                lines = r.stdout.splitlines()
                self.assertEqual(len(lines), 3)
                self.assertEqual(json.loads(lines[2])["id"], "D2")
                if limit < size:
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(lines[:2], ['{"error":"reading_too_large"}'] * 2)
                    self.assertIn("<stdin>:2: reading_too_large (the packet's reading is longer "
                                  "than --max-reading", r.stderr)
                else:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(json.loads(lines[1])["s300_v"], 9 / 10000)

    def test_default_is_one_mebibyte(self):
        long = self.long_reading(120000)
        self.assertGreater(len(long), 1 << 20)
        sent = tessel("send", stdin=long + "\n")
        self.assertEqual(sent.returncode, 0, sent.stderr)
        r = tessel("receive", stdin=sent.stdout)
        self.assertEqual((r.returncode, r.stdout), (1, '{"error":"reading_too_large"}\n'))
        r = tessel("receive", "--max-reading", "2000000", stdin=sent.stdout)
        self.assertEqual(r.returncode, 0, r.stderr)
        for cmd in ("receive", "ingest"):
            r = tessel(cmd, "--max-reading", "0")
            self.assertEqual(r.returncode, 2)
            self.assertIn("--max-reading needs at least 1 byte", r.stderr)


class BrokerOptionsTest(TempDirTest):
    """Passwords and topology names, checked before any broker is tried
    (port 1 on loopback, where none listens)."""

    NOWHERE = ["--broker", "amqp://127.0.0.1:1/", "--connect-timeout", "2"]

    def password_file(self, mode, name="password"):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write("s3cret-pw\n")
        os.chmod(path, mode)
        return path

    def test_password_file_others_can_read_is_refused(self):
        for mode in (0o644, 0o640, 0o604, 0o440):
            for cmd in ("publish", "ingest"):
                with self.subTest(mode=oct(mode), cmd=cmd):
                    path = self.password_file(mode)
                    r = tessel(cmd, "--password-file", path, *self.NOWHERE)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("tessel %s: --password-file %s: readable by group or others "
                                  "(mode %04o); a password file must be readable by its owner "
                                  "only (chmod 600 %s)\n" % (cmd, path, mode, path), r.stderr)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)
        r = tessel("publish", "--password-file", fifo, *self.NOWHERE)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("--password-file %s: not a regular file" % fifo, r.stderr)
        for mode in (0o600, 0o400):
            r = tessel("publish", "--password-file", self.password_file(mode), *self.NOWHERE)
            self.assertEqual(r.returncode, 3, r.stderr)
            self.assertIn("cannot connect", r.stderr)

    def test_no_message_repeats_a_password(self):
        cases = [("amqp://user:s3cret-pw@host:port/", "amqp://user:***@host:port/"),
                 ("amqp://user:s3cret-pw@h@st:x/", "amqp://user:***@st:x/"),
                 ("user:s3cret-pw@host", "user:***@host")]
        for url, shown in cases:
            with self.subTest(url=url):
                r = tessel("publish", "--broker", url)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("not '%s'" % shown, r.stderr)
                self.assertNotIn("s3cret", r.stderr)

    def test_a_password_in_the_url_for_another_host_warns(self):
        warning = "warning: --broker holds a password for %s, which other local users can read"
        r = tessel("publish", "--broker", "amqp://u:s3cret-pw@192.0.2.1:5672/",
                   "--connect-timeout", "1")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(warning % "192.0.2.1", r.stderr)
        self.assertNotIn("s3cret", r.stderr)
        for url in ("amqp://u:s3cret-pw@127.0.0.1:1/", "amqp://u:s3cret-pw@localhost:1/",
                    "amqp://u@192.0.2.1:1/"):
            with self.subTest(url=url):
                r = tessel("publish", "--broker", url, "--connect-timeout", "1")
                self.assertEqual(r.returncode, 3, r.stderr)
                self.assertNotIn("warning", r.stderr)

    def test_topology_name(self):
        for name in ("../x", "a/b", ".", "..", "a..b", "x..", "a b", "é", "a\x1b", "a;b"):
            for cmd in ("publish", "ingest"):
                with self.subTest(name=name, cmd=cmd):
                    r = tessel(cmd, "--name", name, *self.NOWHERE)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn("is not a topology name: letters, digits, '.', '_' and '-' "
                                  "only, and never '..'", r.stderr)
        r = tessel("publish", "--name", "", *self.NOWHERE)
        self.assertEqual(r.returncode, 2, r.stderr)
        for name in ("plant-a.1_x", "A", ".a", "a.b.c"):
            with self.subTest(name=name):
                r = tessel("publish", "--name", name, *self.NOWHERE)
                self.assertEqual(r.returncode, 3, r.stderr)


if __name__ == "__main__":
    unittest.main()
