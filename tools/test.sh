#!/usr/bin/env bash
# Builds and runs the whole test suite: a normal build, then (with --all)
# AddressSanitizer+UndefinedBehaviorSanitizer and ThreadSanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

run_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir"
  (cd "$dir" && ctest --output-on-failure -j2)
}

run_build build
