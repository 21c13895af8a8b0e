#!/usr/bin/env bash
# The kit's stand-in parent as its users run it: frames written and decoded
# back, a scripted run against the real agent (private /opt), and a failed
# step that must name itself and end the run with status 1.
#   hwd_parent_test.sh HWD-PARENT TESSARYN-HWD
set -uo pipefail
parent=$1
agent=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# frame + decode: what is written reads back, a cut file is refused with its offset.
"$parent" frame heartbeat -o "$work/f.bin" >/dev/null || fail "frame heartbeat"
"$parent" frame 5 '{"Domain":"x"}' --seq 7 --append -o "$work/f.bin" >/dev/null || fail "frame 5 --append"
out=$("$parent" decode "$work/f.bin") || fail "decode of two good frames"
grep -q 'at byte 0: .*seq=1 .*event=1 .*{"Placeholder":0}' <<<"$out" || fail "decode: first frame: $out"
grep -q 'at byte 49: .*seq=7 .*event=5 .*{"Domain":"x"}' <<<"$out" || fail "decode: second frame: $out"
head -c 60 "$work/f.bin" >"$work/cut.bin"
err=$("$parent" decode "$work/cut.bin" 2>&1 >/dev/null) && fail "decode of a cut file succeeded"
grep -q 'at byte 49: size field 46 but 11 bytes left' <<<"$err" || fail "decode: cut file: $err"
err=$("$parent" frame session '{bad' -o "$work/x" 2>&1) && fail "frame took bad JSON"
grep -q 'not valid JSON' <<<"$err" || fail "frame: bad JSON message: $err"

# --help on every command.
for c in run frame decode mgmt-server shield; do
  "$parent" "$c" --help | grep -q "usage: hwd-parent $c" || fail "$c --help"
done
"$parent" help steps | grep -q 'wait-log TEXT' || fail "help steps"

# A scripted run: start event, a raw frame, quit, exit status 1.
cat >"$work/ok.steps" <<STEPS
wait-event start
raw $work/f.bin
wait-log start daemon job
quit
wait-exit 1
STEPS
out=$("$parent" run --private-opt --bytes --script "$work/ok.steps" "$agent" 2>&1)
status=$?
if [ "$status" -eq 1 ] && grep -q 'private mount namespace' <<<"$out"; then
  echo "SKIP: no private mount namespaces here"
  exit 77
fi
[ "$status" -eq 0 ] || fail "scripted run: status $status: $out"
grep -q '^agent -> parent: start (2) seq=1' <<<"$out" || fail "scripted run: no start frame: $out"
grep -q '^    bytes: ' <<<"$out" || fail "scripted run: --bytes printed no bytes: $out"
grep -q "parent -> agent: 95 raw bytes from $work/f.bin" <<<"$out" || fail "scripted run: raw: $out"
grep -q '^parent: the agent ended with exit status 1' <<<"$out" || fail "scripted run: exit: $out"

# A step that fails names itself and why; the run ends with status 1.
printf 'wait-event start\nquit\nwait-exit 0\nsay not reached\n' >"$work/bad.steps"
out=$("$parent" run --private-opt --script "$work/bad.steps" "$agent" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "failed step: status $status: $out"
grep -q 'step 3 (wait-exit 0) failed: expected exit status 0, got exit status 1' <<<"$out" || fail "failed step: $out"
grep -q 'not reached' <<<"$out" && fail "ran on after a failed step: $out"
echo "PASS"
