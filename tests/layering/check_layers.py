#!/usr/bin/env python3
"""Keeps the folder layering of the product code true.

Reads every #include "..." of the product source folders, maps the including file and the
included file each to its folder, and fails on:
  - an include from a folder to a folder on a higher floor (it runs up a layer),
  - an include between two folders on the same floor, unless SIDEWAYS allows that pair,
  - a cycle in the folder graph,
  - a folder holding C/C++ sources that has no place in FLOORS (a new folder must be placed),
  - a quoted include that names an unknown top-level folder.
One line per offence: "file:line: message". Exit status 1 on any offence, 0 otherwise.

Not checked against the floors:
  - tests/ and fuzz/: test programs may reach any layer to drive it.
  - tools/: separate programs, not part of the layered client; they may only use product code
    up to TOOLS_CEILING (the face engine today: the face tool checks pictures with the client's
    own engine).
  - build folders (any folder holding a CMakeCache.txt), scripts/, cmake/, packaging/, resources/:
    no product sources.

Usage: check_layers.py [--root DIR] [--report]
  --report  also print the folder graph: each folder, the folders it includes and how many
            include lines run along each arrow.
"""

import argparse
import os
import re
import sys

# ---------------------------------------------------------------------------------------------
# The layer order, lowest floor first. A folder may include its own folder and any folder on a
# lower floor. This is the one table of the order.
FLOORS = [
    ["core"],
    ["platform"],  # every X11, Wayland, desktop and device call, behind small interfaces
    ["ui"],  # the window kit; it may use platform
    ["server"],
    ["face"],  # the face engine
    ["monitoring"],
    ["messaging", "browser"],
    ["checks", "exam"],  # the pre-exam check screens; the running exam's screen
    ["app", "watch_service"],  # the programs: the client and the capture watch service
]

# Same-floor includes that are allowed, as (from, to). None today.
SIDEWAYS = set()

# Highest floor tools/ may include.
TOOLS_CEILING = "face"

# Top-level folders that hold no layered product code.
NOT_CHECKED = {"tests", "fuzz", "tools", "scripts", "cmake", "packaging", "resources"}

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

FLOOR_OF = {folder: n for n, floor in enumerate(FLOORS) for folder in floor}


def layer_of(relpath):
    """The layer (folder name in FLOORS) of a path relative to the root: its top folder."""
    return relpath.replace(os.sep, "/").split("/", 1)[0]


def is_build_dir(path):
    return os.path.exists(os.path.join(path, "CMakeCache.txt"))


def source_files(root, top):
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames[:] = sorted(d for d in dirnames if not d.startswith(".")
                             and not is_build_dir(os.path.join(dirpath, d)))
        for name in sorted(filenames):
            if name.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, name), root).replace(os.sep, "/")


def resolve(root, including, target):
    """The included file relative to the root, or None when it is not in the tree
    (a generated file such as a .moc, or a system header spelled with quotes)."""
    here = os.path.dirname(including)
    for candidate in (os.path.join(here, target), target):
        norm = os.path.normpath(candidate)
        if not norm.startswith("..") and os.path.isfile(os.path.join(root, norm)):
            return norm.replace(os.sep, "/")
    return None


def includes_of(root, relpath):
    with open(os.path.join(root, relpath), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def find_cycles(graph):
    """Strongly connected components of more than one folder (Tarjan)."""
    index, low, on_stack, stack, cycles = {}, {}, set(), [], []

    def visit(node):
        index[node] = low[node] = len(index)
        stack.append(node)
        on_stack.add(node)
        for nxt in sorted(graph.get(node, ())):
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

    for node in sorted(graph):
        if node not in index:
            visit(node)
    return cycles


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."),
                        help="source tree root (default: two folders above this script)")
    parser.add_argument("--report", action="store_true", help="print the folder graph")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    offences = []
    graph = {}  # layer -> {layer: count}

    tops = sorted(d for d in os.listdir(root)
                  if os.path.isdir(os.path.join(root, d)) and not d.startswith(".")
                  and not is_build_dir(os.path.join(root, d)))
    for top in tops:
        if top in NOT_CHECKED and top != "tools":
            continue
        files = list(source_files(root, top))
        if not files:
            continue
        if top != "tools" and layer_of(top + "/") not in FLOOR_OF:
            offences.append(f"{top}/: folder {top} has no floor in the layer table; place it in FLOORS")
            continue
        for relpath in files:
            source = "tools" if top == "tools" else layer_of(relpath)
            for line, target in includes_of(root, relpath):
                included = resolve(root, relpath, target)
                if included is None:
                    if "/" in target and target.split("/", 1)[0] in tops:
                        offences.append(f"{relpath}:{line}: includes {target}, which does not exist")
                    continue
                included_top = included.split("/", 1)[0]
                dest = layer_of(included)
                if dest == source or (source == "tools" and included_top == "tools"):
                    continue
                graph.setdefault(source, {}).setdefault(dest, 0)
                graph[source][dest] += 1
                if dest not in FLOOR_OF:
                    offences.append(f"{relpath}:{line}: folder {source} includes {included_top}/ "
                                    f"({target}), which has no floor in the layer table")
                elif source == "tools":
                    if FLOOR_OF[dest] > FLOOR_OF[TOOLS_CEILING]:
                        offences.append(f"{relpath}:{line}: tools include folder {dest} ({target}), "
                                        f"which is above {TOOLS_CEILING}")
                elif FLOOR_OF[dest] > FLOOR_OF[source]:
                    offences.append(f"{relpath}:{line}: folder {source} includes folder {dest} ({target}), "
                                    f"which is above it")
                elif FLOOR_OF[dest] == FLOOR_OF[source] and (source, dest) not in SIDEWAYS:
                    offences.append(f"{relpath}:{line}: folder {source} includes folder {dest} ({target}), "
                                    f"which is beside it")

    for cycle in find_cycles({k: set(v) for k, v in graph.items()}):
        offences.append(f"(folder graph): folders {', '.join(cycle)} include each other in a cycle")

    if args.report:
        print("Folder graph (folder -> included folder: include lines), by floor:")
        ordered = [f for floor in FLOORS for f in floor] + ["tools"]
        for folder in ordered + sorted(set(graph) - set(ordered)):
            if folder not in graph:
                continue
            arrows = ", ".join(f"{dest} {count}" for dest, count in
                               sorted(graph[folder].items(), key=lambda kv: (FLOOR_OF.get(kv[0], 99), kv[0])))
            print(f"  {folder:<14} -> {arrows}")
        print()

    for offence in offences:
        print(offence)
    if offences:
        print(f"{len(offences)} layering offence(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
