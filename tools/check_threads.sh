#!/usr/bin/env bash
# Checks the locking annotations (lib/sync/annotations.h): Clang's
# thread-safety analysis, its warnings as errors, over every C++ source of a
# configured build (product, tests, tools, benchmarks), taken from the
# build's compile_commands.json with their include paths and definitions;
# generated code in the build folder is left out. Syntax only: nothing is
# built. Needs the build's generated headers (run after building it).
# Usage: tools/check_threads.sh [BUILD_DIR [PATH_PART...]]
#   BUILD_DIR defaults to build; with PATH_PARTs only the sources whose path
#   holds one of them are checked (for example: build lib/sync pkg/g).
# TESSARYN_JOBS sets the parallelism (default 2); TESSARYN_CLANG the compiler.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
clang=${TESSARYN_CLANG:-/usr/bin/clang++-19}
jobs=${TESSARYN_JOBS:-2}
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check_threads: no $build/compile_commands.json (configure and build $build first)" >&2
  exit 1
fi
if [ ! -x "$clang" ]; then
  echo "check_threads: $clang not found (tools/setup.sh installs clang-19)" >&2
  exit 1
fi

exec python3 - "$build/compile_commands.json" "$PWD" "$(cd "$build" && pwd)" "$clang" "$jobs" "${@:2}" <<'PY'
import json, os, shlex, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

commands, root, build, clang, jobs, *parts = sys.argv[1:]
# Only what decides how a file parses; GCC's warning set is not Clang's.
KEEP_JOINED = ("-I", "-D", "-U", "-std=", "-isystem", "-iquote", "-include")
KEEP_SEPARATE = {"-I", "-D", "-U", "-isystem", "-iquote", "-include"}

def flags(entry):
    args = entry.get("arguments") or shlex.split(entry["command"])
    out, i = [], 1
    while i < len(args):
        a = args[i]
        if a in KEEP_SEPARATE and i + 1 < len(args):
            out += [a, args[i + 1]]
            i += 2
            continue
        if a.startswith(KEEP_JOINED):
            out.append(a)
        i += 1
    return out

files = {}
for entry in json.load(open(commands)):
    path = os.path.normpath(os.path.join(entry["directory"], entry["file"]))
    if not path.endswith(".cpp") or not path.startswith(root + "/") or path.startswith(build + "/"):
        continue
    if parts and not any(p in os.path.relpath(path, root) for p in parts):
        continue
    files.setdefault(path, (entry["directory"], flags(entry)))

def check(item):
    path, (directory, fl) = item
    cmd = [clang, "-fsyntax-only", "-Wthread-safety", "-Werror", *fl, path]
    run = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    return path, run.returncode, run.stdout + run.stderr

failed = 0
with ThreadPoolExecutor(max_workers=int(jobs)) as pool:
    for path, rc, text in pool.map(check, sorted(files.items())):
        if rc != 0:
            failed += 1
            print(f"--- {os.path.relpath(path, root)}")
            sys.stdout.write(text)
print(f"check_threads: {len(files)} files, {failed} with findings")
sys.exit(1 if failed else 0)
PY
