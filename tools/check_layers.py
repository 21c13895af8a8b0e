#!/usr/bin/env python3
"""Checks the house's layering against a configured build directory.

Usage: check_layers.py BUILD_DIR

Three rules, read from the code and from CMake's own view of the targets:

1. Floors. Dependencies run downwards: lib/ includes only lib/; pkg/
   includes lib/ and pkg/; the agent's own sources in cmd/ include no tools/,
   bench/ or fuzz/ (its tests may use the harness in tools/); tools/ never
   includes bench/, cmd/ or fuzz/.
2. The rooms of pkg/ in their order (PKG_ROOMS below): a room includes only
   itself and the rooms of the steps before its own; rooms of one step
   include neither each other. Every room under pkg/ must be on the list.
3. Declared rooms. A source may include a project header only from its own
   folder or from the folder of a target its target links (directly or through
   the PUBLIC links of those), as CMake's dependency graph shows it. An include
   of a room the CMakeLists does not declare fails, even when the build
   happens to find the header because every room shares the source root as
   include path. A target that compiles against a room's headers without
   linking it says so with tessaryn_uses_headers (cmake/tessaryn.cmake).

Prints one line per violation and exits 1 when there is any.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
from collections import defaultdict

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TOP = ("lib/", "pkg/", "cmd/", "tools/", "bench/", "fuzz/")

# The rooms of pkg/ (folders under pkg/), lowest first, one step a line; the
# rooms of one step stand side by side. A new room is one more line (or one
# more name on its step's line), and ARCHITECTURE.md's "Floors" names the
# same order. A room's testing/ folder belongs to it.
PKG_ROOMS = [
    ["log"],
    ["helper"],
    ["launcher"],
    ["jobmng"],
    ["g"],
    ["bridge/remote", "bridge/shield"],
    ["device_token"],
    ["facts", "pass", "ipc"],
    ["check"],
]
PKG_STEP = {room: step for step, rooms in enumerate(PKG_ROOMS) for room in rooms}


def floor_violation(src, inc):
    if src.startswith("lib/") and not inc.startswith("lib/"):
        return "lib/ includes only lib/"
    if src.startswith("pkg/") and not inc.startswith(("lib/", "pkg/")):
        return "pkg/ includes only lib/ and pkg/"
    if src.startswith("cmd/") and inc.startswith(("bench/", "fuzz/")):
        return "cmd/ never includes bench/ or fuzz/"
    if src.startswith("cmd/") and inc.startswith("tools/") and not src.endswith("_test.cpp"):
        return "the agent's own sources never include tools/ (only its tests use the harness)"
    if src.startswith("tools/") and inc.startswith(("bench/", "cmd/", "fuzz/")):
        return "tools/ never includes bench/, cmd/ or fuzz/"
    return None


def pkg_room(path):
    """The room under pkg/ that the file `path` (relative to the root) is in."""
    folder = os.path.dirname(path)[len("pkg/"):]
    # The longest listed room that holds the folder: bridge/remote before bridge.
    for room in sorted(PKG_STEP, key=len, reverse=True):
        if folder == room or folder.startswith(room + "/"):
            return room
    return folder[: -len("/testing")] if folder.endswith("/testing") else folder


def order_violation(src, inc):
    if not (src.startswith("pkg/") and inc.startswith("pkg/")):
        return None
    a, b = pkg_room(src), pkg_room(inc)
    if a == b or a not in PKG_STEP or b not in PKG_STEP:
        return None  # unknown rooms are reported once each, by unlisted_rooms
    if PKG_STEP[b] > PKG_STEP[a]:
        return f"pkg/{a} may not include pkg/{b}, which comes after it in PKG_ROOMS"
    if PKG_STEP[b] == PKG_STEP[a]:
        return f"pkg/{a} may not include pkg/{b}, which stands beside it in PKG_ROOMS"
    return None


def unlisted_rooms(root):
    """One line for each folder under pkg/ with sources whose room is not in PKG_ROOMS."""
    out = set()
    for folder, _, files in os.walk(os.path.join(root, "pkg")):
        if not any(f.endswith((".h", ".cpp", ".c", ".cc")) for f in files):
            continue
        rel = os.path.relpath(folder, root)
        room = pkg_room(rel + "/x.h")
        if room not in PKG_STEP:
            out.add(f"{rel}/: pkg/ room '{room}' is not in PKG_ROOMS (tools/check_layers.py): "
                    f"add it on the line of its step, and to ARCHITECTURE.md's \"Floors\"")
    return out


def target_of(output):
    m = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    return m.group(1) if m else None


def read_graph(build):
    """Target -> the targets it links, from CMake's graphviz output."""
    # Only the one graph of the project's own targets: the per-target files
    # would be named after link expressions too long for a file name.
    options = os.path.join(build, "CMakeGraphVizOptions.cmake")
    with open(options, "w", encoding="utf-8") as f:
        f.write("set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n"
                "set(GRAPHVIZ_EXTERNAL_LIBS FALSE)\n")
    with tempfile.TemporaryDirectory() as tmp:
        dot = os.path.join(tmp, "deps.dot")
        subprocess.run(["cmake", f"--graphviz={dot}", "."], cwd=build, check=True, stdout=subprocess.DEVNULL)
        text = open(dot, encoding="utf-8").read()
    names = dict(re.findall(r'"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text))
    edges = defaultdict(set)
    for a, b in re.findall(r'"(node\d+)"\s*->\s*"(node\d+)"', text):
        edges[names[a]].add(names[b])
    return edges


def read_declared(build, name):
    """The "target folder" lines CMake wrote into <build>/<name>, if any."""
    path = os.path.join(build, name)
    if not os.path.isfile(path):
        return []
    return [tuple(line.split()) for line in open(path, encoding="utf-8") if len(line.split()) == 2]


def closure(edges, start):
    seen, todo = set(), [start]
    while todo:
        t = todo.pop()
        for d in edges.get(t, ()):
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    commands = json.load(open(os.path.join(build, "compile_commands.json"), encoding="utf-8"))
    edges = read_graph(build)
    # Rooms a target compiles against without linking them
    # (tessaryn_uses_headers in cmake/tessaryn.cmake).
    headers_only = defaultdict(set)
    for target, folder in read_declared(build, "tessaryn_headers_only.txt"):
        headers_only[target].add(folder)

    target_sources = defaultdict(set)  # target -> sources (relative)
    folder_targets = defaultdict(set)  # folder -> targets with a source there
    for c in commands:
        src = os.path.relpath(os.path.realpath(c["file"]), root)
        t = target_of(c.get("output") or c.get("command", ""))
        if not t or src.startswith(".."):
            continue
        if not src.startswith(TOP):
            continue  # generated sources in the build tree
        target_sources[t].add(src)
        # A test, benchmark or fuzz target includes its own folder by the
        # same-folder rule; it does not make the folder a room others link.
        if not re.search(r"(_test|_bench|_fuzz)\.(cpp|c)$", src):
            folder_targets[os.path.dirname(src)].add(t)
    # Rooms of headers only (tessaryn_header_library in cmake/tessaryn.cmake).
    for target, folder in read_declared(build, "tessaryn_header_libraries.txt"):
        folder_targets[folder].add(target)

    # Headers are read for what they include, on behalf of the target whose
    # source includes them (once per target).
    violations = unlisted_rooms(root)
    for t, sources in sorted(target_sources.items()):
        reach = closure(edges, t) | {t}
        reach_folders = {f for f, ts in folder_targets.items() if ts & reach} | headers_only[t]
        todo, seen = list(sources), set()
        while todo:
            src = todo.pop()
            if src in seen:
                continue
            seen.add(src)
            path = os.path.join(root, src)
            if not os.path.isfile(path):
                continue
            text = open(path, encoding="utf-8", errors="replace").read()
            for inc in INCLUDE.findall(text):
                if not inc.startswith(TOP):
                    continue
                if why := floor_violation(src, inc):
                    violations.add(f"{src}: includes {inc}: {why}")
                if why := order_violation(src, inc):
                    violations.add(f"{src}: includes {inc}: {why}")
                folder = os.path.dirname(inc)
                own = os.path.dirname(src)
                generated = not os.path.isfile(os.path.join(root, inc))  # in the build tree
                if folder != own and folder in folder_targets and folder not in reach_folders and not generated:
                    violations.add(
                        f"{src}: includes {inc}, but its target {t} does not link a target of {folder}/ "
                        f"(declare it in DEPS)")
                todo.append(inc)

    for v in sorted(violations):
        print(v)
    if violations:
        print(f"layering: {len(violations)} violation(s)", file=sys.stderr)
        return 1
    print(f"layering: {len(target_sources)} targets, no violation")
    return 0


if __name__ == "__main__":
    sys.exit(main())
