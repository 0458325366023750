"""The code blocks of README.md and docs/tool.md that claim to be complete
programs (info string "c program" or "python program") compile and run
with exit status 0; a C block with a main() must make that claim. CC,
CFLAGS (sanitizer flags), LX_INCLUDE_DIR and LX_LIB_DIR describe the
build."""

import os
import re
import shlex
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.environ.get("LX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
DOCUMENTS = ["README.md", os.path.join("docs", "tool.md")]
BLOCK = re.compile(r"^```([^\n]*)\n(.*?)^```", re.M | re.S)


def blocks(path):
    with open(os.path.join(SOURCE_DIR, path), encoding="utf-8") as f:
        text = f.read()
    for m in BLOCK.finditer(text):
        line = text.count("\n", 0, m.start()) + 1
        yield line, m.group(1).split(), m.group(2)


class DocProgramsTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.lib_dir = os.environ.get("LX_LIB_DIR", os.path.join(SOURCE_DIR, "build", "lib"))

    def tearDown(self):
        self._tmp.cleanup()

    def run_c(self, code):
        src = os.path.join(self.dir, "program.c")
        exe = os.path.join(self.dir, "program")
        with open(src, "w", encoding="utf-8") as f:
            f.write(code)
        cc = shlex.split(os.environ.get("CC", "cc"))
        flags = shlex.split(os.environ.get("CFLAGS", ""))
        include = os.environ.get("LX_INCLUDE_DIR", os.path.join(SOURCE_DIR, "include"))
        build = subprocess.run([*cc, *flags, "-std=c99", "-Wall", "-Wextra", "-Werror", src,
                                "-I" + include, "-L" + self.lib_dir, "-llumbravexion_tessel",
                                "-Wl,-rpath," + self.lib_dir, "-o", exe],
                               capture_output=True, text=True, timeout=120)
        self.assertEqual(build.returncode, 0, build.stderr)
        return subprocess.run([exe], capture_output=True, text=True, timeout=60)

    def run_python(self, code):
        env = dict(os.environ, PYTHONPATH=self.lib_dir)
        return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60, env=env)

    def test_complete_programs_compile_and_run(self):
        programs = 0
        for doc in DOCUMENTS:
            for line, info, code in blocks(doc):
                lang = info[0] if info else ""
                claims = "program" in info[1:]
                if lang == "c" and re.search(r"\bint\s+main\s*\(", code):
                    self.assertTrue(claims, "%s:%d has a main() but is not marked "
                                    "'c program'" % (doc, line))
                if not claims:
                    continue
                programs += 1
                with self.subTest(doc=doc, line=line):
                    runner = {"c": self.run_c, "python": self.run_python}.get(lang)
                    self.assertIsNotNone(runner, "%s:%d: no way to run %r" % (doc, line, lang))
                    r = runner(code)
                    self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertGreater(programs, 0, "no block claims to be a complete program")


if __name__ == "__main__":
    unittest.main()
