#!/usr/bin/env bash
# The agent package's maintainer scripts against trees an unprivileged user
# (nobody) prepared: foreign-owned directories are taken back (logs/ given
# to the agent's system user, which configure makes), planted links and
# non-directories are refused with nothing changed, a replaced shipped file
# is refused, purge removes links rather than what they point at and keeps
# the user, and remove and purge name an agent that still runs. Each case
# runs on a fresh tmpfs on /opt and a fresh copy of /etc in a private mount
# namespace: the machine's /opt and user database are never touched. Exit
# 77 (skipped) without root or private mount namespaces.
#
#   tools/package/maintscripts_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TESSARYN_MAINTSCRIPTS_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: needs root and private mount namespaces (unshare -m)"
    exit 77
  fi
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  users_before=$(getent passwd _tessaryn-hwd || true)
  status=0
  TESSARYN_MAINTSCRIPTS_TEST_INSIDE=$scratch unshare -m --propagation private bash "$0" "$@" || status=$?
  if [ "$(getent passwd _tessaryn-hwd || true)" != "$users_before" ]; then
    echo "FAIL: the machine's own user database changed: $(getent passwd _tessaryn-hwd)" >&2
    exit 1
  fi
  exit "$status"
fi

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
as_agent() { setpriv --reuid=_tessaryn-hwd --regid=_tessaryn-hwd --clear-groups -- "$@"; }
T=/opt/Tessaryn
user=_tessaryn-hwd

# The machine's /etc, for every case to start from. adduser replaces
# /etc/passwd and its siblings by renaming new files over them and leaves
# backups and locks beside them, so a case gets a whole /etc of its own
# rather than the four files bound over. Without the package's user, should
# this machine have the package installed: the cases start before it.
pristine_etc=$TESSARYN_MAINTSCRIPTS_TEST_INSIDE
mount -t tmpfs -o mode=0700 tmpfs "$pristine_etc"
cp -a /etc/. "$pristine_etc/"
sed -i "/^$user:/d" "$pristine_etc"/{passwd,shadow,group,gshadow}

# fresh [MODE]: a new, empty /opt (root's, MODE default 0755) and a new /etc.
fresh() {
  mount -t tmpfs -o "mode=${1:-0755}" tmpfs /opt
  mount -t tmpfs tmpfs /etc
  cp -a "$pristine_etc/." /etc/
}
done_case() { umount /opt /etc; }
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
# What a refusal must leave as it was: the tree, and whether the user exists.
snapshot() {
  find /opt -printf '%p %U:%G %m %y %l\n' | sort
  getent passwd "$user" || echo "no user $user"
}
owner_mode() { stat -c '%U:%G %a %F' -- "$1"; }
# configured: the tree as configure leaves it, and the user as adduser made it.
configured() {
  local want d
  while read -r d want; do
    [ "$(owner_mode "$d")" = "$want" ] || fail "$d is $(owner_mode "$d") after configure, not $want"
  done <<EOT
$T root:root 755 directory
$T/bin root:root 755 directory
$T/lib root:root 755 directory
$T/logs $user:$user 755 directory
EOT
  IFS=: read -r _ _ uid gid _ home shell <<<"$(getent passwd "$user")" || fail "no user $user after configure"
  [ "$(getent group "$gid" | cut -d: -f1)" = "$user" ] || fail "$user's group is $gid, not $user"
  [ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
    fail "$user is not a system user without a home or a shell: $(getent passwd "$user")"
  as_agent sh -c "echo x >$T/logs/written-by-agent && rm $T/logs/written-by-agent" || fail "$user cannot write in logs/"
  for d in $T $T/bin $T/lib; do
    if as_agent touch "$d/written-by-agent" 2>/dev/null; then fail "$user can write in $d"; fi
  done
}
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

echo "== postinst makes the user, takes back directories another user owns and gives logs/ to the user"
fresh
foreign_tree
shipped
# A hard link to a file of root's, planted in logs/: its owner must stay root.
mkdir -m 0700 /opt/victim
install -m 0600 /dev/null /opt/victim/secret
ln /opt/victim/secret $T/logs/planted
out=$(sh "$here/postinst" configure 2>&1) || fail "postinst configure: $out"
configured
[ "$(cat $T/logs/hwd.log)" = old ] || fail "postinst touched the logs"
for f in "$T/logs/hwd.log nobody:nogroup 644 regular file" "/opt/victim/secret root:root 600 regular empty file"; do
  [ "$(owner_mode "${f%% *}")" = "${f#* }" ] || fail "postinst changed ${f%% *} inside logs/: $(owner_mode "${f%% *}")"
done
uid=$(id -u "$user")
out=$(sh "$here/postinst" configure 2>&1) || fail "postinst configure again: $out"
configured
[ "$(id -u "$user")" = "$uid" ] || fail "configure again made a new $user"
done_case

echo "== postinst creates logs/ when missing, the user's"
fresh
mkdir -p $T/bin $T/lib
shipped
sh "$here/postinst" configure || fail "postinst configure without logs/"
configured
done_case

echo "== postinst keeps a user of the same name that exists, and gives it its group"
# A system user made by hand, in the overflow group: configure keeps it and
# makes the group of its name for logs/.
fresh
mkdir -p $T/bin $T/lib
shipped
adduser --system --ingroup nogroup --no-create-home --home /nonexistent --quiet "$user"
uid=$(id -u "$user")
sh "$here/postinst" configure || fail "postinst configure with $user already there"
[ "$(id -u "$user")" = "$uid" ] || fail "configure replaced the existing $user"
[ "$(owner_mode $T/logs)" = "$user:$user 755 directory" ] || fail "logs/ is $(owner_mode $T/logs)"
done_case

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
    done_case
  done
done
fresh
mkdir -m 0755 /opt/elsewhere
chown nobody:nogroup /opt/elsewhere
ln -s /opt/elsewhere $T
refused postinst configure "$T is a symbolic link, not a directory"
done_case

echo "== postinst refuses under an /opt that others may write, and says how to fix it"
# As preinst and as postinst; the fix it gives is then taken as it stands.
for step in install configure; do
  fresh 1777
  mkdir -p $T/bin $T/lib
  shipped
  refused postinst "$step" "/opt is directory (root:root 1777), not a directory of root's alone"
  said=$(sh "$here/postinst" "$step" 2>&1) || true
  fix=$(sed -n "s/.*make it root's alone with '\([^']*\)'.*/\1/p" <<<"$said")
  [ -n "$fix" ] || fail "postinst $step names no fix for /opt: $said"
  sh -c "$fix" || fail "the fix '$fix' failed"
  out=$(sh "$here/postinst" "$step" 2>&1) || fail "postinst $step after '$fix': $out"
  done_case
done

echo "== postinst refuses a shipped file replaced by another user"
fresh
foreign_tree
shipped
as_nobody sh -c "rm -f $T/bin/tessaryn-hwd && echo evil >$T/bin/tessaryn-hwd"
if out=$(sh "$here/postinst" configure 2>&1); then fail "postinst took a replaced agent"; fi
grep -q "$T/bin/tessaryn-hwd is nobody:nogroup .*not root's alone" <<<"$out" || fail "postinst said: $out"
done_case

echo "== preinst makes what exists safe before dpkg writes into it; logs/ stays the user's or goes to root"
# logs/ as an older version, the administrator, this version or another
# user left it: USER (made first when "made"), its owner, mode; then what
# preinst leaves and that configure gives it to the user.
while read -r make owner mode want; do
  fresh
  foreign_tree
  rmdir $T/lib
  [ "$make" = no ] || adduser --system --group --no-create-home --home /nonexistent --quiet "$user"
  chown "${owner//USER/$user}" $T/logs
  chmod "$mode" $T/logs
  sh "$here/postinst" install || fail "preinst install, logs/ $owner $mode"
  for d in $T $T/bin; do
    [ "$(owner_mode $d)" = "root:root 755 directory" ] || fail "$d is $(owner_mode $d) after preinst"
  done
  [ "$(owner_mode $T/logs)" = "${want//USER/$user} directory" ] ||
    fail "logs/ $owner $mode (user $make) is $(owner_mode $T/logs) after preinst, not ${want//USER/$user}"
  [ ! -e $T/lib ] || fail "preinst made lib/"
  mkdir -m 0755 $T/lib
  shipped
  sh "$here/postinst" configure || fail "postinst configure after preinst, logs/ $owner $mode"
  configured
  done_case
done <<'EOT'
no root:root 0755 root:root 755
made root:root 0755 root:root 755
no nobody:nogroup 0777 root:root 755
made nobody:nogroup 0777 root:root 755
made USER:USER 0755 USER:USER 755
made USER:nogroup 0777 USER:nogroup 755
EOT
fresh
foreign_tree
rmdir $T/lib
ln -s /opt $T/lib
refused postinst upgrade "$T/lib is a symbolic link"
done_case
fresh
sh "$here/postinst" install || fail "preinst install on an empty /opt"
[ ! -e $T ] || fail "preinst made $T"
getent passwd "$user" >/dev/null && fail "preinst made $user"
done_case

echo "== postrm purge removes planted links, not what they point at, and keeps the user"
fresh
mkdir -p $T/bin $T/lib /opt/victim
shipped
sh "$here/postinst" configure || fail "postinst configure"
echo keep >/opt/victim/file
ln -s /opt/victim $T/logs/linked-dir
ln -s /opt/victim/file $T/logs/linked-file
sh "$here/postrm" remove || fail "postrm remove"
[ -e $T/logs/linked-file ] || fail "postrm remove took the logs"
sh "$here/postrm" purge || fail "postrm purge"
[ ! -e $T/logs ] || fail "purge left $T/logs"
[ "$(cat /opt/victim/file)" = keep ] || fail "purge followed a link"
getent passwd "$user" >/dev/null && getent group "$user" >/dev/null || fail "purge removed $user or its group"
done_case
fresh
mkdir -p $T /opt/victim
echo keep >/opt/victim/file
ln -s /opt/victim $T/logs
sh "$here/postrm" purge || fail "postrm purge with logs a link"
[ ! -L $T/logs ] && [ "$(cat /opt/victim/file)" = keep ] || fail "purge followed logs as a link"
done_case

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
done_case
echo "PASS"
