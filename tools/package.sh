#!/usr/bin/env bash
# Builds the Debian packages from a clean build directory and writes them
# into OUTDIR:
#   tessaryn-hwd_<release>_<arch>.deb      the agent
#   tessaryn-hwd-kit_<release>_<arch>.deb  the parent kit
# Installs what it needs first (tools/setup.sh). TESSARYN_JOBS sets the
# parallelism (default 2); extra arguments go to CMake (for example
# -DTESSARYN_VERSION_TEXT=2.0.14_abcdef0_2024-01-31).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: bash tools/package.sh OUTDIR [CMAKE-OPTIONS...]" >&2
  exit 2
fi
out=$1
shift
mkdir -p "$out"
out=$(cd "$out" && pwd)

bash tools/setup.sh

build=build-package
rm -rf "$build"
# Debian's packaging flags, the ones CI's normal build tests (tools/test.sh).
mapfile -t packaging_flags < <(bash tools/packaging_flags.sh)
cmake -S . -B "$build" -G Ninja -DTESSARYN_TESTS=OFF -DTESSARYN_BENCH=OFF "${packaging_flags[@]}" "$@" >/dev/null
cmake --build "$build" -j "${TESSARYN_JOBS:-2}" --target tessaryn-hwd hwd-parent shield-peer
(cd "$build" && cpack -G DEB -B "$out/.cpack" >/dev/null)
mv "$out"/.cpack/*.deb "$out"/
rm -rf "$out/.cpack"
ls -1 "$out"/*.deb
