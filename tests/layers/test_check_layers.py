"""The layers check on small project trees: it passes a layered tree and
names the file or the cycle that breaks one."""

import tempfile
import unittest
from pathlib import Path

import check_layers

# Folders and their files, as {"folder/file": text}, for every case.
BASE_FILES = {
    "low/low.h": "#include <string>\n",
    "low/low.cpp": '#include "low/low.h"\n#include "public.h"\n',
    "high/high.h": '#include "low/low.h"\n',
    "high/high.cpp": '#include "high/high.h"\n#include "helper.h"\n',
    "tools/tool.h": "",
}
BASE_GRAPH = "low:\nhigh: low\n"

CASES = [
    # name, files added to BASE_FILES, graph, expected error (None: passes)
    ("layered tree", {}, BASE_GRAPH, None),
    ("include of an unnamed folder", {"low/low.cpp": '#include "high/high.h"\n'}, BASE_GRAPH,
     "low/low.cpp includes high/high.h, but low does not use high"),
    ("include from a header", {"low/low.h": '  #  include "high/high.h"\n'}, BASE_GRAPH,
     "low/low.h includes high/high.h"),
    ("include of a folder outside the graph",
     {"high/high.cpp": '#include "tools/tool.h"\n'}, BASE_GRAPH,
     "high/high.cpp includes tools/tool.h, but high does not use tools"),
    ("cycle of two", {}, "low: high\nhigh: low\n", "folder cycle: high -> low -> high"),
    ("cycle of three", {"mid/mid.h": ""}, "low: high\nmid: low\nhigh: mid\n",
     "folder cycle: high -> mid -> low -> high"),
    ("use of a folder the graph lacks", {}, "low: gone\nhigh: low\n",
     "low uses gone, which the graph does not hold"),
]

# The tool's folders inside tools/, on top of the base tree.
TOOL_FILES = {
    "fusion/fusion.h": "",
    "tools/main.cpp": '#include "tools/commands/commands.h"\n#include "tools/cli/args.h"\n',
    "tools/cli/args.h": "",
    "tools/broker/connection.h": '#include "tools/cli/args.h"\n',
    "tools/commands/commands.h": "",
    "tools/commands/send.cpp":
        '#include "tools/broker/connection.h"\n#include "tools/cli/args.h"\n#include "low/low.h"\n',
}
TOOL_GRAPH = BASE_GRAPH + ("fusion: low\ntools: tools/commands tools/cli\ntools/cli:\n"
                           "tools/broker: tools/cli\ntools/commands: tools/cli tools/broker low\n")

TOOL_CASES = [
    ("layered tool", {}, TOOL_GRAPH, None),
    ("broker includes a command",
     {"tools/broker/connection.cpp": '#include "tools/commands/commands.h"\n'}, TOOL_GRAPH,
     "tools/broker/connection.cpp includes tools/commands/commands.h, "
     "but tools/broker does not use tools/commands"),
    ("the library includes the tool", {"low/low.cpp": '#include "tools/cli/args.h"\n'},
     TOOL_GRAPH, "low/low.cpp includes tools/cli/args.h, but low does not use tools/cli"),
    ("the library links the tool", {}, TOOL_GRAPH.replace("low:\n", "low: tools/cli\n"),
     "low uses tools/cli, a folder of the tool"),
    ("the tool includes a private header of fusion",
     {"tools/commands/send.cpp": '#include "fusion/fusion.h"\n'}, TOOL_GRAPH,
     "tools/commands/send.cpp includes fusion/fusion.h, but tools/commands does not use fusion"),
    ("the tool links fusion", {"tools/commands/send.cpp": '#include "fusion/fusion.h"\n'},
     TOOL_GRAPH.replace("tools/broker low", "tools/broker low fusion"),
     "tools/commands/send.cpp includes fusion/fusion.h, a header private to the library"),
    ("the tool links fusion, declared", {},
     TOOL_GRAPH.replace("tools/broker low", "tools/broker low fusion"),
     "tools/commands uses fusion, which is private to the library"),
]


class CheckLayersTest(unittest.TestCase):
    def run_check(self, files, graph):
        with tempfile.TemporaryDirectory() as tmp:
            root = Path(tmp)
            for name, text in {**BASE_FILES, **files}.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(text)
            (root / "graph.txt").write_text(graph)
            return check_layers.check(root, check_layers.read_graph(root / "graph.txt"))

    def test_cases(self):
        self.check_cases(CASES, {})

    def test_tool_cases(self):
        self.check_cases(TOOL_CASES, TOOL_FILES)

    def check_cases(self, cases, base):
        for name, files, graph, expected in cases:
            with self.subTest(name):
                errors = self.run_check({**base, **files}, graph)
                if expected is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(expected in e for e in errors), errors)


if __name__ == "__main__":
    unittest.main()
