#!/usr/bin/env bash
# The demo: installs what the project needs, builds the agent and the
# stand-in parent (hwd-parent), and runs the agent the way its parent client
# does, in a private mount namespace whose /opt/Tessaryn/logs is a temporary
# directory (the machine's /opt is never touched).
#
# When the stand-ins for the other two programs are in the tree, they run
# too: a local HTTPS management server (with its own CA, which the parent
# tells the agent to trust) and a local shield agent on 127.0.0.1:31056, so
# the sign-in shows the device token being fetched and registered.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh

build=build-demo
cmake -S . -B "$build" -G Ninja -DTESSARYN_TESTS=OFF -DTESSARYN_BENCH=OFF >/dev/null
targets=(tessaryn-hwd hwd-parent)
have_peer=0
if [ -f tools/shield-peer/CMakeLists.txt ]; then targets+=(shield-peer); have_peer=1; fi
cmake --build "$build" -j "${TESSARYN_JOBS:-2}" --target "${targets[@]}"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

parent_args=()
server=pkg/bridge/remote/testdata/tls_server.py
if [ "$have_peer" = 1 ] && [ -f "$server" ] && command -v openssl >/dev/null && command -v python3 >/dev/null; then
  # A CA of the demo's own and a certificate for 127.0.0.1 signed by it.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tessaryn demo CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\n' >"$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
    -days 2 -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null

  # The server ends when its standard input closes, that is with this script.
  mkfifo "$work/server.in"
  python3 "$server" --cert "$work/server.pem" --key "$work/server.key" --records "$work/requests.jsonl" \
    <"$work/server.in" >"$work/server.out" &
  pids+=($!)
  exec 7>"$work/server.in"
  for _ in $(seq 100); do grep -q '^PORT ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
  port=$(awk '/^PORT /{print $2}' "$work/server.out")
  echo "demo: management server (stand-in) on https://127.0.0.1:${port}"

  "$build/tools/shield-peer/shield-peer" > >(sed -u 's/^/shield-peer: /') 2>&1 &
  pids+=($!)
  echo "demo: shield agent (stand-in) on 127.0.0.1:31056"
  parent_args+=(--domain "127.0.0.1:${port}" --company-ca "$work/ca.pem")
fi

echo "demo: running tessaryn-hwd under hwd-parent"
echo
status=0
"$build/tools/harness/hwd-parent" "${parent_args[@]}" "$build/cmd/tessaryn-hwd/tessaryn-hwd" || status=$?
if [ -f "$work/requests.jsonl" ]; then
  echo "===== requests the management server received ====="
  cat "$work/requests.jsonl"
fi
exit "$status"
