#!/usr/bin/env python3
"""Checks the source folders against the subsystem graph the build declares.

The graph file has one line per folder, "folder: used folders", as the
build's targets link each other; a folder may lie inside another
("tools/cli"). A header or source of a folder may include headers of its
own folder and of the folders it names, nothing else of the project, and
the named folders must not form a cycle. An include belongs to the deepest
folder of the graph its path starts with. Includes without a folder (the
public headers) are open to all.

Whatever the graph says, the tool (tools/ and the folders in it) stays
above the library: no folder outside it uses one of its folders, and it
uses none of the library's folders whose headers are private to the
library's own state (CLOSED_TO_TOOL); what it needs of them, such as the
limits of packets, the public header states.
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".c", ".cpp"}
TOOL = "tools"
CLOSED_TO_TOOL = ("fusion", "json_api", "python", "kestrane")


def read_graph(path):
    graph = {}
    for line in Path(path).read_text().splitlines():
        if line.strip():
            folder, _, uses = line.partition(":")
            graph[folder.strip()] = set(uses.split())
    return graph


def find_cycle(graph):
    """A list of folders that ends where it starts, or None."""
    done, path = set(), []

    def visit(folder):
        if folder in path:
            return path[path.index(folder):] + [folder]
        if folder in done:
            return None
        path.append(folder)
        for used in sorted(graph.get(folder, ())):
            cycle = visit(used)
            if cycle:
                return cycle
        path.pop()
        done.add(folder)
        return None

    for folder in sorted(graph):
        cycle = visit(folder)
        if cycle:
            return cycle
    return None


def in_tool(folder):
    return folder == TOOL or folder.startswith(TOOL + "/")


def owner(root, graph, target):
    """The folder an include names: the deepest folder of the graph its
    path starts with, else its first path element when that is a folder
    of the tree; None for an include without a folder."""
    parts = target.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in graph:
            return name
    if parts and (Path(root) / parts[0]).is_dir():
        return parts[0]
    return None


def include_errors(root, graph):
    root = Path(root)
    errors = []
    for folder, uses in sorted(graph.items()):
        for path in sorted((root / folder).iterdir()):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            for target in INCLUDE.findall(path.read_text()):
                used = owner(root, graph, target)
                if used is None or used == folder:
                    continue
                if used not in uses:
                    errors.append(f"{folder}/{path.name} includes {target}, "
                                  f"but {folder} does not use {used}")
                elif in_tool(folder) and used in CLOSED_TO_TOOL:
                    errors.append(f"{folder}/{path.name} includes {target}, "
                                  f"a header private to the library")
    return errors


def tool_errors(graph):
    errors = []
    for folder, uses in sorted(graph.items()):
        if in_tool(folder):
            errors += [f"{folder} uses {u}, which is private to the library"
                       for u in sorted(uses) if u in CLOSED_TO_TOOL]
        else:
            errors += [f"{folder} uses {u}, a folder of the tool"
                       for u in sorted(uses) if in_tool(u)]
    return errors


def check(root, graph):
    errors = []
    for folder, uses in sorted(graph.items()):
        errors += [f"{folder} uses {u}, which the graph does not hold"
                   for u in sorted(uses - graph.keys())]
    cycle = find_cycle(graph)
    if cycle:
        errors.append("folder cycle: " + " -> ".join(cycle))
    return errors + tool_errors(graph) + include_errors(root, graph)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("graph", help="the graph file the build writes")
    parser.add_argument("root", help="the project's source folder")
    args = parser.parse_args()
    errors = check(args.root, read_graph(args.graph))
    for error in errors:
        print(error)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
