#!/usr/bin/env python3
"""Checks the back end's folders against its layers.

The layers are the folders server/CMakeLists.txt builds with
zentu_backend_layer(), bottom to top. Every #include "..." under server/
must name its folder ("state/db.h") and a file that is there, and may reach
only its own folder or one below it; the SQL layer (state/ but for db.h and
records.h) is state's own, and the object engines see of state only its
record types. Each layer's library may link only layers below it.

    check_layers.py SERVER_DIR    exit 0 when all holds, else 1 with one line per breach
"""

import os
import re
import sys

LAYER_CALL = re.compile(r"^\s*zentu_backend_layer\((\S+)\s+(\S+)([^)]*)\)", re.M)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# Headers of a folder that other folders may include; a folder not named
# here offers all of its headers.
PUBLIC_HEADERS = {"state": {"state/db.h", "state/records.h"}}
# What a folder may include of a given lower folder, when less than its public headers.
NARROWER = {("objects", "state"): {"state/records.h"}}


def read_layers(server_dir):
    """[(folder, library, [linked libraries])] bottom to top, from the CMake file."""
    with open(os.path.join(server_dir, "CMakeLists.txt"), encoding="utf-8") as f:
        text = f.read()
    return [(m.group(2), m.group(1), m.group(3).split()) for m in LAYER_CALL.finditer(text)]


def sources(server_dir):
    for directory, _, files in os.walk(server_dir):
        for name in sorted(files):
            if name.endswith((".h", ".cpp")):
                path = os.path.join(directory, name)
                yield os.path.relpath(path, server_dir).replace(os.sep, "/")


def folder_of(rel):
    return rel.split("/")[0] if "/" in rel else ""


def check(server_dir):
    layers = read_layers(server_dir)
    if not layers:
        return ["no zentu_backend_layer() in CMakeLists.txt"]
    rank = {folder: i for i, (folder, _, _) in enumerate(layers)}
    top = len(layers)  # files at the top of server/ (main.cpp) sit above every layer
    problems = []

    library_rank = {library: rank[folder] for folder, library, _ in layers}
    for folder, library, links in layers:
        for linked in links:
            if linked in library_rank and library_rank[linked] >= rank[folder]:
                problems.append(f"CMakeLists.txt: {library} links {linked}, which is not below it")

    uses = set()
    for rel in sources(server_dir):
        own = folder_of(rel)
        if own and own not in rank:
            problems.append(f"{rel}: folder {own}/ is no layer of CMakeLists.txt")
            continue
        own_rank = rank.get(own, top)
        with open(os.path.join(server_dir, rel), encoding="utf-8") as f:
            text = f.read()
        for line_no, target in ((text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)):
            where = f"{rel}:{line_no}: \"{target}\""
            other = folder_of(target)
            if not other or not os.path.isfile(os.path.join(server_dir, target)):
                problems.append(f"{where} names no FOLDER/FILE of server/")
                continue
            if other not in rank:
                problems.append(f"{where} reaches {other}/, which is no layer")
                continue
            if other == own:
                continue
            uses.add((own, other))
            if rank[other] > own_rank:
                problems.append(f"{where} runs up from {own or 'server'}/ to {other}/")
                continue
            allowed = NARROWER.get((own, other), PUBLIC_HEADERS.get(other))
            if allowed is not None and target not in allowed:
                problems.append(f"{where} is {other}/'s own; {own or 'server'}/ may use {', '.join(sorted(allowed))}")

    for a, b in sorted(uses):
        if a < b and (b, a) in uses:
            problems.append(f"{a}/ and {b}/ include each other")
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} breach(es) of the back end's layers")
        return 1
    print("back end layers hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
