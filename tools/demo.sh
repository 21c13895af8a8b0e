#!/usr/bin/env bash
# The demo: installs what the project needs, builds the agent and the parent
# kit, and runs the agent the way its parent client does, under the kit's
# stand-in parent (hwd-parent), beside stand-ins of the management server
# and the shield agent. The agent runs in a private mount namespace whose
# /opt/Tessaryn/logs is a temporary directory: the machine's /opt is never
# touched.
#
# Every step waits for what shows it done (a frame, a log line) instead of
# sleeping; a step that fails names itself and why, and the demo exits 1.
# It takes about half a minute once built (the agent's heartbeat comes every
# 10 seconds).
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

build=${TESSARYN_DEMO_BUILD:-build-demo}
echo "demo: building tessaryn-hwd and the parent kit in $build/ (the first time takes a while)"
# TESSARYN_DEMO_BUILD=DIR uses a build directory of your own; its options are kept.
fresh=()
[ -f "$build/CMakeCache.txt" ] || fresh=(-G Ninja -DTESSARYN_TESTS=OFF -DTESSARYN_BENCH=OFF)
mkdir -p "$build"
if ! { cmake -S . -B "$build" "${fresh[@]}" &&
  cmake --build "$build" -j "${TESSARYN_JOBS:-2}" --target tessaryn-hwd hwd-parent shield-peer; } >"$build/demo-build.log" 2>&1; then
  tail -n 40 "$build/demo-build.log" >&2
  echo "demo: FAILED at the build (whole output in $build/demo-build.log)" >&2
  exit 1
fi

steps=$(mktemp)
trap 'rm -f "$steps"' EXIT
cat >"$steps" <<'STEPS'
say
say == 1. The agent starts and announces itself (start event)
wait-event start

say
say == 2. A heartbeat each way; SIGUSR1 turns on debug lines so the log shows them
debug
wait-event heartbeat
wait-log send child process heartbeat event to parent process

say
say == 3. The company's CA, then a sign-in (cookie values are never logged)
company
wait-log save company info
session
wait-log receive user session from parent process

say
say == 4. The sign-in starts a token pass: the device token is fetched and registered (masked)
wait-log success to invoke RegisterAppContext service

say
say == 5. A sign-out, and the registration that follows it
signout
wait-log receive user session from parent process
wait-log success to invoke RegisterAppContext service

say
say == 6. The parent's quit event: the agent stops its jobs and exits with status 1
quit
wait-log receive quit notification from parent process
wait-exit 1

say
say == 7. Where the log files are, and their last lines
logs 8
STEPS

echo "demo: running tessaryn-hwd under hwd-parent"
status=0
"$build/tools/kit/hwd-parent/hwd-parent" run --private-opt --mgmt-server --shield --timeout 30 --script "$steps" \
  "$build/cmd/tessaryn-hwd/tessaryn-hwd" || status=$?
echo
if [ "$status" -eq 0 ]; then
  echo "demo: every step went as expected"
else
  echo "demo: FAILED (the step above says which and why)" >&2
fi
exit "$status"
