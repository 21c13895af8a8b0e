#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build dir of their own, runs each for a
# bounded number of runs from the seed corpus, and fails on any finding.
#
#   fuzz/run.sh [runs]        (default 200000; BUILD_DIR overrides the build dir)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
runs="${1:-200000}"

# Warnings stay on but are not fatal here: clang 19 flags libstdc++ 12's own
# use of the deprecated std::get_temporary_buffer (inside std::stable_sort)
# in C++23 mode, which GCC, the project's compiler, does not.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DTESSARYN_FUZZ=ON -DTESSARYN_TESTS=OFF -DTESSARYN_BENCH=OFF -DTESSARYN_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
ninja -C "$build" -j2 ipc_fuzz

# New inputs go to a scratch corpus; the committed seeds stay as they are.
corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/fuzz/ipc_fuzz" -runs="$runs" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" "$corpus" "$root/fuzz/seeds/ipc"
echo "ipc_fuzz: $runs runs, no findings"
