#!/usr/bin/env bash
# The agent package's maintainer scripts against trees an unprivileged user
# (nobody) prepared: foreign-owned directories are taken back, planted links
# and non-directories are refused with nothing changed, a replaced shipped
# file is refused, purge removes links rather than what they point at, and
# remove and purge name an agent that still runs. Each case runs on a fresh
# tmpfs on /opt in a private mount namespace: the machine's /opt is never
# touched. Exit 77 (skipped) without root or private mount namespaces.
#
#   tools/package/maintscripts_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TESSARYN_MAINTSCRIPTS_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: needs root and private mount namespaces (unshare -m)"
    exit 77
  fi
  TESSARYN_MAINTSCRIPTS_TEST_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
T=/opt/Tessaryn

# fresh [MODE]: a new, empty /opt (root's, MODE default 0755).
fresh() { mount -t tmpfs -o "mode=${1:-0755}" tmpfs /opt; }
# A tree as nobody leaves it: /opt/Tessaryn handed to nobody (as an
# administrator might have), then bin/, lib/, logs/ made by nobody, open to all.
foreign_tree() {
  mkdir -m 0777 $T
  chown nobody:nogroup $T
  as_nobody mkdir -m 0777 $T/bin $T/lib $T/logs
  as_nobody sh -c "echo old >$T/logs/hwd.log"
}
# The files dpkg unpacks: root's.
shipped() {
  install -m 0755 /bin/true $T/bin/tessaryn-hwd
  install -m 0644 /dev/null $T/lib/tessaryn-hwd-remote.so
}
snapshot() { find /opt -printf '%p %U:%G %m %y %l\n' | sort; }
owner_mode() { stat -c '%U:%G %a %F' -- "$1"; }
# refused SCRIPT ARG WANT: the script fails, says WANT, and changes nothing.
refused() {
  local before after out
  before=$(snapshot)
  if out=$(sh "$here/$1" "$2" 2>&1); then fail "$1 $2 succeeded on: $before"; fi
  grep -qF -- "$3" <<<"$out" || fail "$1 $2: said '$out', not '$3'"
  grep -q 'nothing was changed' <<<"$out" || fail "$1 $2: '$out' does not say nothing was changed"
  after=$(snapshot)
  [ "$before" = "$after" ] || fail "$1 $2 changed the tree: before
$before
after
$after"
}

echo "== postinst takes back directories another user owns"
fresh
foreign_tree
shipped
out=$(sh "$here/postinst" configure 2>&1) || fail "postinst configure: $out"
for d in $T $T/bin $T/lib $T/logs; do
  [ "$(owner_mode $d)" = "root:root 755 directory" ] || fail "$d is $(owner_mode $d) after postinst"
done
[ "$(cat $T/logs/hwd.log)" = old ] || fail "postinst touched the logs"
umount /opt

echo "== postinst creates logs/ when missing"
fresh
mkdir -p $T/bin $T/lib
shipped
sh "$here/postinst" configure || fail "postinst configure without logs/"
[ "$(owner_mode $T/logs)" = "root:root 755 directory" ] || fail "logs/ is $(owner_mode $T/logs)"
umount /opt

echo "== postinst refuses planted links and non-directories, changing nothing"
for planted in bin lib logs; do
  for what in link file; do
    fresh
    mkdir -m 0700 /opt/victim
    foreign_tree
    shipped
    as_nobody mv $T/$planted $T/$planted.old
    if [ "$what" = link ]; then
      as_nobody ln -s /opt/victim $T/$planted
      refused postinst configure "$T/$planted is a symbolic link, not a directory"
    else
      as_nobody sh -c "echo x >$T/$planted"
      refused postinst configure "$T/$planted is a regular file, not a directory"
    fi
    [ "$(owner_mode /opt/victim)" = "root:root 700 directory" ] || fail "the link's target changed"
    umount /opt
  done
done
fresh
mkdir -m 0755 /opt/elsewhere
chown nobody:nogroup /opt/elsewhere
ln -s /opt/elsewhere $T
refused postinst configure "$T is a symbolic link, not a directory"
umount /opt

echo "== postinst refuses under an /opt that others may write"
fresh 1777
mkdir -p $T/bin $T/lib
shipped
refused postinst configure "/opt is directory"
umount /opt

echo "== postinst refuses a shipped file replaced by another user"
fresh
foreign_tree
shipped
as_nobody sh -c "rm -f $T/bin/tessaryn-hwd && echo evil >$T/bin/tessaryn-hwd"
if out=$(sh "$here/postinst" configure 2>&1); then fail "postinst took a replaced agent"; fi
grep -q "$T/bin/tessaryn-hwd is nobody:nogroup .*not root's alone" <<<"$out" || fail "postinst said: $out"
umount /opt

echo "== preinst makes what exists safe before dpkg writes into it"
fresh
foreign_tree
rmdir $T/lib
sh "$here/postinst" install || fail "preinst install"
for d in $T $T/bin $T/logs; do
  [ "$(owner_mode $d)" = "root:root 755 directory" ] || fail "$d is $(owner_mode $d) after preinst"
done
[ ! -e $T/lib ] || fail "preinst made lib/"
ln -s /opt $T/lib
refused postinst upgrade "$T/lib is a symbolic link"
umount /opt
fresh
sh "$here/postinst" install || fail "preinst install on an empty /opt"
[ ! -e $T ] || fail "preinst made $T"
umount /opt

echo "== postrm purge removes planted links, not what they point at"
fresh
mkdir -p $T/bin $T/lib $T/logs /opt/victim
echo keep >/opt/victim/file
ln -s /opt/victim $T/logs/linked-dir
ln -s /opt/victim/file $T/logs/linked-file
sh "$here/postrm" remove || fail "postrm remove"
[ -e $T/logs/linked-file ] || fail "postrm remove took the logs"
sh "$here/postrm" purge || fail "postrm purge"
[ ! -e $T/logs ] || fail "purge left $T/logs"
[ "$(cat /opt/victim/file)" = keep ] || fail "purge followed a link"
umount /opt
fresh
mkdir -p $T /opt/victim
echo keep >/opt/victim/file
ln -s /opt/victim $T/logs
sh "$here/postrm" purge || fail "postrm purge with logs a link"
[ ! -L $T/logs ] && [ "$(cat /opt/victim/file)" = keep ] || fail "purge followed logs as a link"
umount /opt

echo "== remove and purge name an agent that still runs"
fresh
mkdir -p $T/bin $T/logs
cp /bin/sleep $T/bin/tessaryn-hwd
$T/bin/tessaryn-hwd 60 &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
out=$(sh "$here/postrm" remove 2>&1) || fail "postrm remove: $out"
grep -q "the agent still runs (process $pid)" <<<"$out" || fail "remove with a running agent said: '$out'"
rm $T/bin/tessaryn-hwd
out=$(sh "$here/postrm" purge 2>&1) || fail "postrm purge: $out"
grep -q "the agent still runs (process $pid): its log directory /opt/Tessaryn/logs is deleted under it" <<<"$out" ||
  fail "purge with a running agent said: '$out'"
kill $pid
wait $pid 2>/dev/null || true
out=$(sh "$here/postrm" remove 2>&1)
[ -z "$out" ] || fail "remove without an agent said: '$out'"
umount /opt
echo "PASS"
