#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 under AddressSanitizer and
# UndefinedBehaviorSanitizer in a build dir of their own, runs each from its
# seed corpus, and fails on any finding: the receive loop, the containment
# of outside text and what a pass process sends the agent for a bounded
# number of runs, records written and read back and each payload record's
# decoder for a bounded time.
#
#   fuzz/run.sh [runs] [seconds]  (defaults 200000 and 20; BUILD_DIR overrides the build dir)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz}"
runs="${1:-200000}"
seconds="${2:-20}"
records=(empty user_token company software_alarm process_alarm call_child_out)

# Warnings stay on but are not fatal here: clang 19 flags libstdc++ 12's own
# use of the deprecated std::get_temporary_buffer (inside std::stable_sort)
# in C++23 mode, which GCC, the project's compiler, does not.
CC=clang-19 CXX=clang++-19 cmake -S "$root" -B "$build" -G Ninja \
  -DTESSARYN_FUZZ=ON -DTESSARYN_TESTS=OFF -DTESSARYN_BENCH=OFF -DTESSARYN_WERROR=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" \
  >/dev/null
ninja -C "$build" -j2 ipc_fuzz contain_fuzz record_roundtrip_fuzz pass_frames_fuzz "${records[@]/#/record_fuzz_}"

# New inputs go to scratch corpora; the committed seeds stay as they are.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$scratch/ipc"
"$build/fuzz/ipc_fuzz" -runs="$runs" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/" "$scratch/ipc" "$root/fuzz/seeds/ipc"
echo "ipc_fuzz: $runs runs, no findings"
mkdir -p "$scratch/contain"
"$build/fuzz/contain_fuzz" -runs="$runs" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/contain-" "$scratch/contain" "$root/fuzz/seeds/records"
echo "contain_fuzz: $runs runs, no findings"
mkdir -p "$scratch/pass"
"$build/fuzz/pass_frames_fuzz" -runs="$runs" -max_len=8192 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/pass-" "$scratch/pass"
echo "pass_frames_fuzz: $runs runs, no findings"
mkdir -p "$scratch/roundtrip"
"$build/fuzz/record_roundtrip_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -artifact_prefix="$build/roundtrip-" "$scratch/roundtrip"
echo "record_roundtrip_fuzz: $seconds s, no findings"
for r in "${records[@]}"; do
  mkdir -p "$scratch/$r"
  "$build/fuzz/record_fuzz_$r" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$build/record_$r-" "$scratch/$r" "$root/fuzz/seeds/records"
  echo "record_fuzz_$r: $seconds s, no findings"
done
