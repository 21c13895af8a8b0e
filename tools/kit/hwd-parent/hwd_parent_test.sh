#!/usr/bin/env bash
# The kit's stand-in parent as its users run it: frames written and decoded
# back, a scripted run against the real agent (private /opt), and a failed
# step that must name itself and end the run with status 1. As root also:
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
[ "$(stat -c '%a %F' "$work/m1")" = "700 directory" ] || fail "mgmt-server made $work/m1 $(stat -c '%a %F' "$work/m1")"
[ "$(stat -c %F "$work/m1/ca.pem")" = "regular file" ] || fail "no ca.pem in $work/m1"
# Without --dir: a private temporary directory.
out=$("$parent" mgmt-server </dev/null 2>&1) || fail "mgmt-server without --dir: $out"
tmpdir=$(sed -n 's|^CA to trust: \(.*\)/ca.pem;.*|\1|p' <<<"$out")
[ -n "$tmpdir" ] && [ "$(stat -c '%u %a' "$tmpdir")" = "$(id -u) 700" ] || fail "mgmt-server's own directory: $out"
rm -rf "$tmpdir"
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
