#!/usr/bin/env bash
# The kit's stand-in parent as its users run it: frames written and decoded
# back, a scripted run against the real agent (private /opt), and a failed
# step that must name itself and end the run with status 1; the exit
# statuses, the signals, the trace (timestamps, --json, the agent's
# standard error), the expect steps, the stand-ins' failure options, and
# stand-ins that end with hwd-parent however it ends. As root also:
# the kit finds its companions only beside itself or in --kit-dir, the
# management server's --dir is refused when others could change it and
# never written through links, and the "logs" step names a link or FIFO
# without reading through it.
#   hwd_parent_test.sh HWD-PARENT TESSARYN-HWD SHIELD-PEER
set -uo pipefail
parent=$1
agent=$2
shield_peer=${3:-}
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

# --help on every command, --version, and the exit statuses of the command line.
for c in run frame decode mgmt-server shield; do
  "$parent" "$c" --help | grep -q "usage: hwd-parent $c" || fail "$c --help"
done
"$parent" help steps | grep -q 'wait-log TEXT' || fail "help steps"
# No event is answered: the help must not promise the agent's quit event after "quit".
"$parent" help quit | grep -q 'without sending its own quit event' || fail "help quit: $("$parent" help quit)"
version=$("$agent" version)
[ "$("$parent" --version)" = "hwd-parent $version" ] || fail "hwd-parent --version: $("$parent" --version)"
[ "$("$shield_peer" --version)" = "shield-peer $version" ] || fail "shield-peer --version"
"$shield_peer" --help | grep -q 'usage: shield-peer' || fail "shield-peer --help: status or text"
"$shield_peer" --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || fail "shield-peer with a wrong option: not status 2"
"$parent" run --no-such-option >/dev/null 2>&1
[ $? -eq 2 ] || fail "run with a wrong option: not status 2"
err=$("$parent" run --private-opt "$work/no-agent" 2>&1 </dev/null)
[ $? -eq 1 ] || fail "a missing agent: not status 1: $err"
grep -q "no agent program at $work/no-agent" <<<"$err" || fail "a missing agent: $err"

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
# Every trace line starts with its time (UTC, to the millisecond).
ts='[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9][0-9][0-9]'
grep -q "^$ts agent -> parent: start (2) seq=1" <<<"$out" || fail "scripted run: no start frame: $out"
grep -q "^$ts     bytes: " <<<"$out" || fail "scripted run: --bytes printed no bytes: $out"
grep -q "parent -> agent: 95 raw bytes from $work/f.bin" <<<"$out" || fail "scripted run: raw: $out"
grep -q "^$ts parent: the agent ended with exit status 1" <<<"$out" || fail "scripted run: exit: $out"

# A step that fails names itself and why; the run ends with status 1.
printf 'wait-event start\nquit\nwait-exit 0\nsay not reached\n' >"$work/bad.steps"
out=$("$parent" run --private-opt --script "$work/bad.steps" "$agent" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "failed step: status $status: $out"
grep -q 'step 3 (wait-exit 0) failed: expected exit status 0, got exit status 1' <<<"$out" || fail "failed step: $out"
grep -q 'not reached' <<<"$out" && fail "ran on after a failed step: $out"

# With --keep-going the run goes on after a failed step, and still exits 1.
printf 'wait-event start\nwait-exit-typo\nsay reached\n' >"$work/keep.steps"
out=$("$parent" run --private-opt --keep-going --script "$work/keep.steps" "$agent" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "--keep-going after a failed step: status $status: $out"
grep -q 'reached' <<<"$out" || fail "--keep-going stopped at the failed step: $out"
grep -q 'hwd-parent: 1 step failed' <<<"$out" || fail "--keep-going: no count of failed steps: $out"

# A signal the agent does not handle ends it, once it runs; QUIT would dump core.
ulimit -c 0
for sig in QUIT:3; do
  printf 'wait-event start\nsignal %s\nwait-exit\n' "${sig%%:*}" >"$work/sig.steps"
  out=$("$parent" run --private-opt --script "$work/sig.steps" "$agent" 2>&1) || fail "signal ${sig%%:*}: $out"
  grep -q "the agent ended with signal ${sig##*:} " <<<"$out" || fail "signal ${sig%%:*}: $out"
done
# HUP asks for a token pass now; the agent runs on.
printf 'wait-event start\nsignal HUP\nwait-log received signal: hangup, a token pass runs now\nwait-log device token not registered\nsignal TERM\nwait-exit 0\n' \
  >"$work/hup.steps"
out=$("$parent" run --private-opt --script "$work/hup.steps" "$agent" 2>&1) || fail "signal HUP: $out"

# An agent that fails to start: its exit status and its last words, not only the closed pipe.
cat >"$work/failing-agent" <<'AGENT'
#!/bin/sh
echo "lack of necessary field in ParentProcCtx" >>/opt/Tessaryn/logs/hwd.stderr.log
echo "open /opt/Tessaryn/logs/hwd.log: permission denied"
exit 1
AGENT
chmod +x "$work/failing-agent"
printf 'wait-event start\n' >"$work/start.steps"
out=$("$parent" run --private-opt --script "$work/start.steps" "$work/failing-agent" 2>&1)
[ $? -eq 1 ] || fail "failing agent: not status 1: $out"
grep -q 'step 1 (wait-event start) failed: the agent closed its pipe first: the agent ended with exit status 1; on its standard output: open /opt/Tessaryn/logs/hwd.log: permission denied; in .*/hwd.stderr.log: lack of necessary field in ParentProcCtx' <<<"$out" ||
  fail "failing agent: the reason is not shown: $out"
grep -q "agent stderr: lack of necessary field" <<<"$out" || fail "failing agent: stderr not echoed: $out"

# The agent's standard error is echoed as it is written: a type error in sent JSON shows.
printf '%s\n' 'wait-event start' 'session {"Domain":"x","DeviceId":"d","Version":"v","Build":"12"}' \
  'session {"Domain":"x","DeviceId":"","Version":"v","Build":12}' 'wait-log invalid user token' >"$work/type.steps"
out=$("$parent" run --private-opt --json --script "$work/type.steps" "$agent" 2>&1) || fail "--json run: $out"
# --json: every line one object; frames with their fields, the rest with time and text.
python3 -c '
import json, sys
frames = 0
for line in sys.stdin:
    o = json.loads(line)
    assert o["time"].endswith("Z") and "T" in o["time"], o
    if "direction" in o:
        frames += 1
        assert set(o) >= {"time", "direction", "event", "name", "seq", "type", "data"}, o
    else:
        assert set(o) == {"time", "text"}, o
assert frames >= 3, frames
' <<<"$out" || fail "--json trace: $out"
grep -q '"direction":"agent->parent","event":2,"name":"start","seq":1' <<<"$out" || fail "--json: no start frame: $out"
grep -q '"text":"agent stderr: .*DataJson_UpdateUserToken.Build' <<<"$out" || fail "--json: the type error is not shown: $out"

# The stand-ins' records asserted: what the shield received, which headers
# the management server saw (the session's cookie; after sign-out an empty
# Device-Token); a CA shows as one fingerprint wherever it is printed.
cat >"$work/reg.steps" <<'STEPS'
wait-event start
debug
company
wait-log save company info
session
expect-registration device_id=demo-device-0001 device_token=tok-123 ca-count=1 endpoint
expect-request Cookie=SESSION=demo-secret-cookie
signout
expect-request Device-Token=
expect-registration device_id=demo-device-0001 endpoint
timeout 1
expect-registration device_id=another-device
STEPS
out=$("$parent" run --private-opt --mgmt-server --shield --keep-going --script "$work/reg.steps" "$agent" 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "expect steps: status $status: $out"
grep -q 'hwd-parent: 1 step failed' <<<"$out" || fail "expect steps: not exactly the last one failed: $out"
grep -q 'step 12 (expect-registration device_id=another-device) failed: no registration with device_id=another-device reached the stand-in shield agent in 1 s; none came' <<<"$out" ||
  fail "expect-registration: the failure is not named: $out"
grep -q 'shield: registration 2 has device_id=demo-device-0001 endpoint' <<<"$out" || fail "expect steps: $out"
grep -q 'demo-secret-cookie' <<<"$(grep -v 'has Cookie=' <<<"$out")" && fail "a cookie value was printed: $out"
fingerprints=$(grep -o 'sha256 Fingerprint=[0-9A-F:]*' <<<"$out" | sort | uniq -c)
[ "$(wc -l <<<"$fingerprints")" -eq 1 ] && [ "$(awk '{print $1}' <<<"$fingerprints")" -ge 4 ] ||
  fail "the CA is not shown by one fingerprint in the server, company, log and shield lines: $fingerprints: $out"

# The stand-ins made to fail: the agent's log says how.
printf '%s\n' 'wait-event start' 'debug' 'company' 'wait-log save company info' 'session' >"$work/fail.steps"
for c in "--mgmt-answer status401|error status code: 401, body code: 401|expect-request Cookie" \
  "--mgmt-server --shield-fail refused-by-the-test|failed to invoke RegisterAppContext service, error: refused-by-the-test|expect-registration device_token=tok-123"; do
  IFS='|' read -r opts want check <<<"$c"
  printf 'wait-log %s\n%s\n' "$want" "$check" >"$work/fail2.steps"
  cat "$work/fail.steps" "$work/fail2.steps" >"$work/failing.steps"
  # shellcheck disable=SC2086
  out=$("$parent" run --private-opt $opts --script "$work/failing.steps" "$agent" 2>&1) || fail "$opts: $out"
done
grep -q 'stand-in shield agent pid [0-9]*, refusing every registration with "refused-by-the-test"' <<<"$out" ||
  fail "--shield-fail: not said: $out"

# hwd-parent stopped (TERM: status 143, the agent stopped first) or killed
# (-9): its stand-ins end with it either way.
gone() { [ ! -d "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }
printf 'wait-event start\ntimeout 300\nwait-log text the agent never writes\n' >"$work/long.steps"
for how in TERM KILL; do
  "$parent" run --private-opt --mgmt-server --shield --script "$work/long.steps" "$agent" >"$work/long.out" 2>&1 &
  long=$!
  for _ in $(seq 600); do grep -q 'agent -> parent: start' "$work/long.out" && break; sleep 0.1; done
  grep -q 'agent -> parent: start' "$work/long.out" || fail "$how: the agent did not start: $(cat "$work/long.out")"
  mgmt_pid=$(sed -n 's/.*stand-in management server on [^ ]*, pid \([0-9]*\),.*/\1/p' "$work/long.out")
  shield_pid=$(sed -n 's/.*stand-in shield agent pid \([0-9]*\),.*/\1/p' "$work/long.out")
  agent_pid=$(sed -n 's/.* as pid \([0-9]*\); it reads.*/\1/p' "$work/long.out")
  [ -n "$mgmt_pid" ] && [ -n "$shield_pid" ] && [ -n "$agent_pid" ] || fail "$how: pids not printed: $(cat "$work/long.out")"
  kill -"$how" "$long"
  wait "$long" 2>/dev/null
  status=$?
  if [ "$how" = TERM ]; then
    [ "$status" -eq 143 ] || fail "SIGTERM: status $status: $(cat "$work/long.out")"
    grep -q 'the agent ended with exit status 0' "$work/long.out" || fail "SIGTERM: the agent was not stopped: $(cat "$work/long.out")"
  else
    kill -9 "$agent_pid" 2>/dev/null
    rm -rf "$(sed -n 's/.*its \/opt\/Tessaryn\/logs is \(.*\)\/opt\/Tessaryn\/logs here/\1/p' "$work/long.out")"
  fi
  for pid in "$mgmt_pid" "$shield_pid"; do
    for _ in $(seq 300); do gone "$pid" && break; sleep 0.1; done
    gone "$pid" || fail "$how: stand-in $pid outlived hwd-parent: $(cat "/proc/$pid/cmdline" | tr '\0' ' ')"
  done
done

# The companions: beside hwd-parent or in --kit-dir, nowhere else.
kitdir=$(dirname "$parent")
[ -x "$kitdir/shield-peer" ] && [ -f "$kitdir/mgmt-server" ] || fail "the build put no companions beside $parent"
mkdir "$work/alone"
cp "$parent" "$work/alone/hwd-parent"
err=$("$work/alone/hwd-parent" shield 2>&1) && fail "a lone hwd-parent ran a shield"
grep -q "no shield-peer beside $work/alone/hwd-parent .*--kit-dir DIR" <<<"$err" || fail "lone shield: $err"
err=$("$work/alone/hwd-parent" mgmt-server --dir "$work/m0" </dev/null 2>&1) && fail "a lone hwd-parent ran a mgmt-server"
grep -q "no mgmt-server beside $work/alone/hwd-parent .*--kit-dir DIR" <<<"$err" || fail "lone mgmt-server: $err"
printf 'say not reached\n' >"$work/say.steps"
err=$("$work/alone/hwd-parent" run --private-opt --shield --script "$work/say.steps" "$agent" 2>&1) && fail "a lone hwd-parent ran --shield"
grep -q "no shield-peer beside" <<<"$err" || fail "lone run --shield: $err"
grep -q 'not reached' <<<"$err" && fail "lone run --shield started the agent: $err"
out=$("$work/alone/hwd-parent" --kit-dir "$kitdir" mgmt-server --dir "$work/m1" </dev/null 2>&1) ||
  fail "mgmt-server with --kit-dir: $out"
grep -q "CA to trust: $work/m1/ca.pem" <<<"$out" || fail "mgmt-server with --kit-dir: $out"
# A --kit-dir given relative to where hwd-parent runs (make-cert runs in --dir).
out=$(cd "$kitdir/.." && "$work/alone/hwd-parent" --kit-dir "$(basename "$kitdir")" mgmt-server --dir "$work/m2" \
  </dev/null 2>&1) || fail "mgmt-server with a relative --kit-dir: $out"
[ "$(stat -c '%a %F' "$work/m1")" = "700 directory" ] || fail "mgmt-server made $work/m1 $(stat -c '%a %F' "$work/m1")"
[ "$(stat -c %F "$work/m1/ca.pem")" = "regular file" ] || fail "no ca.pem in $work/m1"
# Without --dir: a private temporary directory.
out=$("$parent" mgmt-server </dev/null 2>&1) || fail "mgmt-server without --dir: $out"
tmpdir=$(sed -n 's|^CA to trust: \(.*\)/ca.pem .*|\1|p' <<<"$out")
[ -n "$tmpdir" ] && [ "$(stat -c '%u %a' "$tmpdir")" = "$(id -u) 700" ] || fail "mgmt-server's own directory: $out"
rm -rf "$tmpdir"
# The port as a script reads it: one line that starts with PORT, and no
# other line that a grep for PORT would take (its input held open until then).
mkfifo "$work/mgmt-in"
"$parent" mgmt-server --dir "$work/m3" <"$work/mgmt-in" >"$work/mgmt.out" 2>&1 &
mgmt=$!
exec 7>"$work/mgmt-in"
for _ in $(seq 300); do grep -q '^PORT ' "$work/mgmt.out" && break; sleep 0.1; done
exec 7>&-
wait "$mgmt" || fail "mgmt-server ended with status $?: $(cat "$work/mgmt.out")"
# As the kit's README shows a script taking it.
port=$(sed -n 's/^PORT //p' "$work/mgmt.out")
[[ "$port" =~ ^[0-9]+$ ]] && [ "$(grep -c PORT "$work/mgmt.out")" -eq 1 ] ||
  fail "mgmt-server: not one PORT line a script can grep: $(cat "$work/mgmt.out")"
out=$("$parent" mgmt-server --answer status500 </dev/null 2>&1) || fail "mgmt-server --answer: $out"
rm -rf "$(sed -n 's|^CA to trust: \(.*\)/ca.pem .*|\1|p' <<<"$out")"
"$parent" mgmt-server --answer no-such-answer </dev/null >/dev/null 2>&1
[ $? -eq 2 ] || fail "mgmt-server --answer with an unknown answer: not status 2"
# --dir: a link, or writable by others, is refused; an earlier run's files are replaced.
ln -s "$work/m1" "$work/m-link"
err=$("$parent" mgmt-server --dir "$work/m-link" </dev/null 2>&1) && fail "mgmt-server took a link as --dir"
grep -q "is a link or not a directory" <<<"$err" || fail "--dir a link: $err"
mkdir -m 0777 "$work/m-open"
chmod 0777 "$work/m-open"
err=$("$parent" mgmt-server --dir "$work/m-open" </dev/null 2>&1) && fail "mgmt-server took a directory writable by all"
grep -q "may be written by others (mode 777)" <<<"$err" || fail "--dir writable by others: $err"
out=$("$parent" mgmt-server --dir "$work/m1" </dev/null 2>&1) || fail "mgmt-server again in its own directory: $out"

if [ "$(id -u)" -eq 0 ]; then
  # A directory another user owns, and links its owner planted.
  mkdir -m 0700 "$work/m-nobody"
  chown nobody "$work/m-nobody"
  err=$("$parent" mgmt-server --dir "$work/m-nobody" </dev/null 2>&1) && fail "mgmt-server took nobody's directory"
  grep -q "is owned by uid $(id -u nobody), not by you" <<<"$err" || fail "--dir of another user: $err"
  [ -z "$(ls -A "$work/m-nobody")" ] || fail "mgmt-server wrote into nobody's directory"
  mkdir -m 0700 "$work/m-links"
  echo keep >"$work/victim"
  for f in san.ext ca.key ca.pem server.key server.csr server.pem requests.jsonl; do
    ln -s "$work/victim" "$work/m-links/$f"
  done
  out=$("$parent" mgmt-server --dir "$work/m-links" </dev/null 2>&1) || fail "mgmt-server over planted links: $out"
  [ "$(cat "$work/victim")" = keep ] || fail "mgmt-server wrote through a planted link"
  for f in ca.pem server.key requests.jsonl; do
    [ "$(stat -c %F "$work/m-links/$f")" != "symbolic link" ] || fail "$f is still a link"
  done
  # A parent directory anyone may write (no sticky bit): the directory could be swapped.
  mkdir -m 0777 "$work/open"
  chmod 0777 "$work/open"
  mkdir -m 0700 "$work/open/m"
  err=$("$parent" mgmt-server --dir "$work/open/m" </dev/null 2>&1) && fail "mgmt-server took a directory in an open one"
  grep -q "the directory above .* may be written by anyone" <<<"$err" || fail "--dir in an open directory: $err"
  # A kit directory others may change is not trusted.
  mkdir -m 0777 "$work/kit-open"
  chmod 0777 "$work/kit-open"
  cp "$kitdir/shield-peer" "$work/kit-open/"
  err=$("$parent" --kit-dir "$work/kit-open" shield 2>&1) && fail "ran a shield-peer others may change"
  grep -q "may be changed by users other than root and you" <<<"$err" || fail "kit dir open to all: $err"

  # The logs step: a link or FIFO in the log directory is named, never read through.
  if unshare -m true 2>/dev/null; then
    printf 'wait-event start\nlogs 5\nquit\nwait-exit 1\n' >"$work/logs.steps"
    out=$(unshare -m --propagation private bash -c '
      set -e
      mount -t tmpfs -o mode=0755 tmpfs /opt
      mkdir -p /opt/Tessaryn/logs
      ln -s /etc/passwd /opt/Tessaryn/logs/hwd.log
      mkfifo /opt/Tessaryn/logs/pipe
      "$1" run --script "$2" "$3"' _ "$parent" "$work/logs.steps" "$agent" 2>&1) || fail "logs over a link: $out"
    grep -q "hwd.log is a link -> /etc/passwd, not a regular file: not read" <<<"$out" || fail "logs: link not named: $out"
    grep -q "fifo .*pipe" <<<"$out" || fail "logs: FIFO not named: $out"
    grep -q "root:" <<<"$out" && fail "logs read through the link: $out"
  fi
fi
echo "PASS"
