#!/usr/bin/env python3
"""Checks the source folders against the subsystem graph the build declares.

The graph file has one line per folder, "folder: used folders", as the
build's targets link each other. A header or source of a folder may include
headers of its own folder and of the folders it names, nothing else of the
project, and the named folders must not form a cycle. Includes without a
folder (the public headers) are open to all.
"""

import argparse
import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
SOURCE_SUFFIXES = {".h", ".c", ".cpp"}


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


def include_errors(root, graph):
    root = Path(root)
    errors = []
    for folder, uses in sorted(graph.items()):
        for path in sorted((root / folder).iterdir()):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            for target in INCLUDE.findall(path.read_text()):
                top = target.split("/")[0]
                if "/" not in target or not (root / top).is_dir():
                    continue
                if top != folder and top not in uses:
                    errors.append(f"{folder}/{path.name} includes {target}, "
                                  f"but {folder} does not use {top}")
    return errors


def check(root, graph):
    errors = []
    for folder, uses in sorted(graph.items()):
        errors += [f"{folder} uses {u}, which the graph does not hold"
                   for u in sorted(uses - graph.keys())]
    cycle = find_cycle(graph)
    if cycle:
        errors.append("folder cycle: " + " -> ".join(cycle))
    return errors + include_errors(root, graph)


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
