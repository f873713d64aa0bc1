#!/usr/bin/env python3
"""check-includes.py -- checks every include of a Callisk header in src/
against the direction of the layers; no exceptions.

Bottom up:
  sys/, crypto/                  nothing of Callisk
  net/                           sys/, crypto/
  audio/                         sys/, crypto/
  conference/, directory/        sys/, crypto/, net/
  ui/                            sys/, net/
  call/                          everything
  src/main.cpp                   everything

A file may always include headers of its own folder. A file in a folder
that is not in the table, or a quoted include of a header that does not
exist, is an error too, so a new folder has to be placed in the table first.
An angle-bracket include counts when it names a header under src/.

Prints each violation as FILE:LINE: and exits 1 when there is any.
  scripts/check-includes.py [SRC_DIR]   (default: src next to this script)
"""
import os
import re
import sys

ALLOWED = {
    "sys": set(),
    "crypto": set(),
    "net": {"sys", "crypto"},
    "audio": {"sys", "crypto"},
    "conference": {"sys", "crypto", "net"},
    "directory": {"sys", "crypto", "net"},
    "ui": {"sys", "net"},
    "call": {"sys", "crypto", "net", "audio", "conference", "directory", "ui"},
}
TOP = "."  # files directly in src/ (the program's entry point)
ALLOWED[TOP] = set(ALLOWED) - {TOP}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")


def layer_of(rel_path):
    parts = rel_path.split("/")
    return TOP if len(parts) == 1 else parts[0]


def check_file(src, rel, problems):
    layer = layer_of(rel)
    if layer not in ALLOWED:
        problems.append(f"src/{rel}:1: folder '{layer}' is not in the layer table")
        return
    here = os.path.dirname(rel)
    with open(os.path.join(src, rel), encoding="utf-8", errors="replace") as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quote, name = m.groups()
            # A quoted name is looked up beside the file first, then in src/.
            candidates = [os.path.normpath(os.path.join(here, name))] if quote == '"' else []
            candidates.append(os.path.normpath(name))
            target = next((c for c in candidates if os.path.isfile(os.path.join(src, c))), None)
            if target is None:
                if quote == '"':
                    problems.append(f"src/{rel}:{n}: {name}: no such Callisk header")
                continue  # a system or library header (<sys/socket.h> is not ours)
            if target.startswith(".."):
                problems.append(f"src/{rel}:{n}: {name}: reaches outside src/")
                continue
            to = layer_of(target)
            if to == layer:
                continue
            if to not in ALLOWED[layer]:
                problems.append(f"src/{rel}:{n}: {layer}/ may not include {target} ({to}/)")


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    src = os.path.abspath(src)
    problems = []
    count = 0
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                rel = os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/")
                check_file(src, rel, problems)
                count += 1
    for p in problems:
        print(p)
    if problems:
        print(f"include check: {len(problems)} problem(s) in {count} files")
        return 1
    print(f"include check: {count} files, every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
