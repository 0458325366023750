#!/usr/bin/env python3
"""Writes docs/api.md from the comments of the public headers, so the
reference and the headers never disagree.

Usage: scripts/gen-api-docs.py [--check]   (--check: exit 1 if docs/api.md is stale)
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADERS = [("lumbravexion_tessel", ROOT / "include/lumbravexion_tessel.h"),
           ("kestrane", ROOT / "include/kestrane.h")]
OUT = ROOT / "docs/api.md"

COMMENT = re.compile(r"/\*(.*?)\*/", re.S)
DECL = re.compile(r"^[a-z_0-9 ]+?\b(lx_\w+)\s*\((.*?)\)\s*LX_NOEXCEPT;", re.S | re.M)


def clean(comment):
    lines = [re.sub(r"^\s*\* ?", "", l) for l in comment.strip("*").splitlines()]
    return "\n".join(l.rstrip() for l in lines).strip("\n")


def render(name, text):
    out = [f"## {name}", ""]
    pos = 0
    pending = None
    tokens = sorted([(m.start(), "c", m) for m in COMMENT.finditer(text)] +
                    [(m.start(), "d", m) for m in DECL.finditer(text)], key=lambda t: t[0])
    for _, kind, m in tokens:
        if kind == "c":
            body = clean(m.group(1))
            if body.lstrip().startswith("----"):
                title = body.strip("- \n").split("\n", 1)
                out += [f"### {title[0].strip(' -')}", ""]
                if len(title) > 1:
                    out += ["```text", title[1].strip("\n"), "```", ""]
                pending = None
            elif pos == 0:
                out += ["```text", body, "```", ""]
            else:
                pending = body
            pos += 1
        else:
            decl = " ".join(m.group(0).replace("LX_NOEXCEPT", "").split())
            decl = decl.replace(" ;", ";").replace("( ", "(")
            out += [f"#### `{m.group(1)}`", "", "```c", decl, "```", ""]
            if pending:
                out += ["```text", pending, "```", ""]
                pending = None
    return out


def main():
    lines = ["# API reference", "",
             "Generated from the comments of `include/lumbravexion_tessel.h` and "
             "`include/kestrane.h` by `scripts/gen-api-docs.py`; edit the headers, not this file.",
             ""]
    for name, path in HEADERS:
        lines += render(name, path.read_text())
    text = "\n".join(lines).rstrip() + "\n"
    if "--check" in sys.argv:
        if not OUT.exists() or OUT.read_text() != text:
            sys.exit("docs/api.md is out of date: run scripts/gen-api-docs.py")
        return
    OUT.write_text(text)
    print(f"wrote {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
