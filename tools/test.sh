#!/usr/bin/env bash
# Checks the formatting, then builds and runs the whole test suite three
# times, with warnings as errors, and checks the layering after the first:
#   build       normal build (with the benchmarks), with Debian's packaging
#               flags (tools/packaging_flags.sh), as the packages are built
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer
#   build-tsan  ThreadSanitizer
# with Clang's thread-safety check over the normal build's sources
# (tools/check_threads.sh) once that is built, then the fuzzers' short run
# when fuzz/run.sh exists. Every build runs even if an earlier one failed;
# the exit status is non-zero when any step failed.
# TESSARYN_JOBS sets the parallelism (default 2).
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh || { echo "tools/setup.sh failed" >&2; exit 1; }

jobs=${TESSARYN_JOBS:-2}
export CTEST_OUTPUT_ON_FAILURE=1
# Objects cached by ccache are found again from another clone's folder.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
# The sanitizers' settings come with each test from CTest (cmake/tessaryn.cmake).

failed=()
summary=()

echo "=== formatting"
bash tools/format.sh --check || failed+=("formatting")

# run_build NAME DIR [cmake options...]
run_build() {
  local name=$1 dir=$2; shift 2
  local start=$SECONDS
  echo "=== ${name}: configure and build in ${dir}"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -G Ninja -DTESSARYN_WERROR=ON "$@" >"$dir/configure.log" 2>&1; then
    cat "$dir/configure.log"
    failed+=("$name: configure")
    return
  fi
  if ! cmake --build "$dir" -j "$jobs"; then
    failed+=("$name: build")
    return
  fi
  echo "=== ${name}: tests"
  if ! (cd "$dir" && ctest -j "$jobs" --output-on-failure); then
    # Named again in the summary: a long run's output shows only its end.
    local tests
    tests=$(sed 's/^[0-9]*://' "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')
    failed+=("$name: tests ${tests}")
  fi
  summary+=("$name: $((SECONDS - start)) s")
}

# The flags the packages are built with: optimisation and hardening
# (_FORTIFY_SOURCE, -O2) expose warnings, timing and undefined behaviour
# that a build without them hides.
if mapfile -t packaging_flags < <(bash tools/packaging_flags.sh) && [ ${#packaging_flags[@]} -gt 0 ]; then
  run_build "normal" build "${packaging_flags[@]}"
else
  failed+=("normal: tools/packaging_flags.sh")
fi

echo "=== layering"
if [ -f build/compile_commands.json ]; then
  python3 tools/check_layers.py build || failed+=("layering")
else
  failed+=("layering: build/ was not configured")
fi

echo "=== thread-safety"
start=$SECONDS
if bash tools/check_threads.sh build; then
  summary+=("thread-safety: $((SECONDS - start)) s")
else
  failed+=("thread-safety")
fi

run_build "asan+ubsan" build-asan -DTESSARYN_SANITIZER=address -DTESSARYN_BENCH=OFF
run_build "tsan" build-tsan -DTESSARYN_SANITIZER=thread -DTESSARYN_BENCH=OFF

if [ -f fuzz/run.sh ]; then
  echo "=== fuzz: short run"
  start=$SECONDS
  if bash fuzz/run.sh; then summary+=("fuzz: $((SECONDS - start)) s"); else failed+=("fuzz"); fi
fi

echo "=== summary"
for line in "${summary[@]}"; do echo "  $line"; done
if [ ${#failed[@]} -gt 0 ]; then
  for f in "${failed[@]}"; do echo "  FAILED: $f"; done
  exit 1
fi
echo "  all builds and tests passed"
