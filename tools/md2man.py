#!/usr/bin/env python3
"""Turns the tool's manual (docs/tool.md) into a man page, so that the two
cannot drift: the build writes tessel.1 from the manual every time it
changes.

Usage: md2man.py MANUAL.md OUTPUT.1 VERSION

Handles what the manual uses: headings, paragraphs, fenced code, tables,
bullet lists, inline code, bold, italics and links."""

import re
import sys


def escape(text):
    text = text.replace("\\", "\\e")
    text = text.replace("-", "\\-")
    return "".join(c if ord(c) < 128 else "\\[u%04X]" % ord(c) for c in text)


def inline(text):
    """Markdown inline markup to roff font changes, escaped."""
    out = []
    pos = 0
    pattern = re.compile(r"`([^`]*)`|\*\*([^*]+)\*\*|\*([^*]+)\*|\[([^\]]+)\]\(([^)]+)\)")
    for m in pattern.finditer(text):
        out.append(escape(text[pos:m.start()]))
        code, bold, italic, link, _ = m.groups()
        if code is not None:
            out.append("\\fB" + escape(code) + "\\fR")
        elif bold is not None:
            out.append("\\fB" + escape(bold) + "\\fR")
        elif italic is not None:
            out.append("\\fI" + escape(italic) + "\\fR")
        else:
            out.append(escape(link))
        pos = m.end()
    out.append(escape(text[pos:]))
    return "".join(out)


def text_line(line):
    """A line of running text; roff takes a leading '.' or "'" as a request."""
    line = line.strip()
    if line.startswith((".", "'")):
        return "\\&" + line
    return line


def table_rows(lines):
    rows = []
    for line in lines:
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells if c):
            continue
        rows.append(cells)
    return rows


def convert(markdown, version):
    lines = markdown.splitlines()
    out = []
    i = 0
    title_done = False
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            j = i + 1
            out.append(".PP")
            out.append(".RS 4")
            out.append(".nf")
            while j < len(lines) and not lines[j].startswith("```"):
                code = escape(lines[j])
                out.append("\\&" + code if code.startswith((".", "'")) else code)
                j += 1
            out.append(".fi")
            out.append(".RE")
            i = j + 1
            continue
        if line.startswith("#"):
            level = len(line) - len(line.lstrip("#"))
            title = line[level:].strip()
            if level == 1 and not title_done:
                name = re.match(r"(\S+)\((\d)\)", title)
                out.append('.TH %s %s "" "tessel %s" "User Commands"'
                           % (name.group(1).upper(), name.group(2), version))
                title_done = True
            elif level == 2 and title == "Name":
                # "name \- summary", as whatis and apropos read it.
                j = i + 1
                while not lines[j].strip():
                    j += 1
                name, summary = re.sub(r"[`*]", "", lines[j]).split(" \u2014 ", 1)
                out.append(".SH NAME")
                out.append(escape(name) + " \\- " + escape(summary))
                i = j + 1
                continue
            elif level == 2:
                out.append(".SH " + inline(title.upper()))
            else:
                out.append(".SS " + inline(title))
            i += 1
            continue
        if line.startswith("|"):
            j = i
            while j < len(lines) and lines[j].startswith("|"):
                j += 1
            rows = table_rows(lines[i:j])
            header, body = rows[0], rows[1:]
            for row in body:
                out.append(".TP")
                out.append(inline(row[0]))
                rest = [c for c in row[1:] if c]
                described = ["%s: %s" % (header[k + 1], c) if header[k + 1] and len(rest) > 1
                             else c for k, c in enumerate(row[1:]) if c]
                out.append(text_line(inline("; ".join(described))))
            i = j
            continue
        if re.match(r"^\s*- ", line):
            out.append(".IP \\(bu 2")
            out.append(text_line(inline(re.sub(r"^\s*- ", "", line))))
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                out.append(text_line(inline(lines[i])))
                i += 1
            continue
        if not line.strip():
            i += 1
            continue
        out.append(".PP")
        while i < len(lines) and lines[i].strip() and not lines[i].startswith(("#", "```", "|")) \
                and not re.match(r"^\s*- ", lines[i]):
            out.append(text_line(inline(lines[i])))
            i += 1
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        page = convert(f.read(), sys.argv[3])
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(page)
    return 0


if __name__ == "__main__":
    sys.exit(main())
