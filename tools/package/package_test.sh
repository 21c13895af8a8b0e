#!/usr/bin/env bash
# Package test: builds both packages from BUILD-DIR (cpack), checks them
# with lintian (any error or warning not overridden fails), installs them in
# a private mount namespace (a tmpfs on /opt, copies of the dpkg database
# and of /etc bound over /var/lib/dpkg and /etc, dpkg's own log sent
# nowhere), checks the agent's system user and its logs/, runs the installed
# agent under the installed stand-in parent through one registration, then
# removes and purges the agent's package while an agent runs (each must say
# so) and checks what is left at each stage. The machine's /opt, dpkg
# database and user database are never touched. Exit 77 (skipped) without
# root or private mount namespaces.
#
#   tools/package/package_test.sh BUILD-DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD-DIR" >&2
  exit 2
fi
build=$(cd "$1" && pwd)

if [ -z "${TESSARYN_PACKAGE_TEST_INSIDE:-}" ]; then
  if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
    echo "SKIP: needs root and private mount namespaces (unshare -m)"
    exit 77
  fi
  for f in cmd/tessaryn-hwd/tessaryn-hwd cmd/lib/tessaryn-hwd-remote.so tools/kit/hwd-parent/hwd-parent tools/kit/shield-peer/shield-peer; do
    if [ ! -x "$build/$f" ]; then
      echo "FAIL: $build/$f is not built (ninja -C $build tessaryn-hwd hwd-parent shield-peer)" >&2
      exit 1
    fi
  done
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  echo "== build the packages"
  (cd "$build" && cpack -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
  }
  echo "== lintian"
  if ! command -v lintian >/dev/null; then
    echo "FAIL: lintian is not installed (bash tools/setup.sh)" >&2
    exit 1
  fi
  # Errors and warnings fail; overridden tags (the /opt tree) and notes do not.
  lintian --fail-on error,warning "$work"/cpack/*.deb >"$work/lintian.log" 2>&1 || {
    cat "$work/lintian.log" >&2
    echo "FAIL: lintian" >&2
    exit 1
  }
  for pkg in tessaryn-hwd tessaryn-hwd-kit; do
    contents=$(dpkg-deb -c "$(ls "$work"/cpack/"${pkg}"_*.deb)")
    for f in copyright changelog.gz; do
      grep -q " \./usr/share/doc/$pkg/$f\$" <<<"$contents" || {
        echo "FAIL: $pkg has no /usr/share/doc/$pkg/$f" >&2
        exit 1
      }
    done
  done
  cp -a /var/lib/dpkg "$work/dpkg"
  # The postinst adds a system user: a whole copy of /etc, since adduser
  # renames new files over /etc/passwd and its siblings and leaves backups
  # and locks beside them.
  cp -a /etc "$work/etc"
  users_before=$(getent passwd _tessaryn-hwd || true)
  # Mounts made in the namespace vanish with it.
  status=0
  TESSARYN_PACKAGE_TEST_INSIDE="$work" unshare -m --propagation private bash "$0" "$build" || status=$?
  if [ "$(getent passwd _tessaryn-hwd || true)" != "$users_before" ]; then
    echo "FAIL: the machine's own user database changed: $(getent passwd _tessaryn-hwd)" >&2
    exit 1
  fi
  exit "$status"
fi

work=$TESSARYN_PACKAGE_TEST_INSIDE
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
mount -t tmpfs -o mode=0755 tmpfs /opt
mount --bind "$work/dpkg" /var/lib/dpkg
mount --bind "$work/etc" /etc
dpkg_() { dpkg --log=/dev/null "$@"; }

agent_deb=$(ls "$work"/cpack/tessaryn-hwd_*.deb)
kit_deb=$(ls "$work"/cpack/tessaryn-hwd-kit_*.deb)
[ -f "$agent_deb" ] && [ -f "$kit_deb" ] || fail "cpack did not write both packages"

echo "== install $(basename "$agent_deb") and $(basename "$kit_deb")"
dpkg_ -i "$agent_deb" "$kit_deb" >"$work/dpkg-install.log" 2>&1 || {
  cat "$work/dpkg-install.log" >&2
  fail "dpkg -i"
}
[ -x /opt/Tessaryn/bin/tessaryn-hwd ] || fail "/opt/Tessaryn/bin/tessaryn-hwd is not installed"
[ "$(stat -c '%U:%G %a %F' /opt/Tessaryn/lib/tessaryn-hwd-remote.so 2>&1)" = "root:root 644 regular file" ] ||
  fail "the pass module is $(stat -c '%U:%G %a %F' /opt/Tessaryn/lib/tessaryn-hwd-remote.so 2>&1), not a root:root 644 regular file"
user=_tessaryn-hwd
IFS=: read -r _ _ uid _ _ home shell <<<"$(getent passwd $user)" || fail "the package made no user $user"
[ "$uid" -lt 1000 ] && [ "$home" = /nonexistent ] && [ "$shell" = /usr/sbin/nologin ] ||
  fail "$user is not a system user without a home or a shell: $(getent passwd $user)"
getent group $user >/dev/null || fail "the package made no group $user"
# The agent's user owns logs/ alone; what root runs stays root's.
for want in "/opt/Tessaryn/logs $user:$user 755 directory" "/opt/Tessaryn root:root 755 directory" \
  "/opt/Tessaryn/bin root:root 755 directory" "/opt/Tessaryn/lib root:root 755 directory"; do
  got=$(stat -c '%U:%G %a %F' "${want%% *}" 2>&1)
  [ "$got" = "${want#* }" ] || fail "${want%% *} is $got, not ${want#* }"
done
want=$("$build/cmd/tessaryn-hwd/tessaryn-hwd" version)
got=$(/opt/Tessaryn/bin/tessaryn-hwd version)
[ "$got" = "$want" ] || fail "installed agent says version '$got', the build '$want'"
version=$(dpkg-query -W -f='${Version}' tessaryn-hwd)
[ "$version" = "${want%%_*}" ] || fail "package version $version is not the release of '$want'"
for f in hwd-parent shield-peer mgmt-server make-cert; do
  [ -x "/opt/Tessaryn/kit/bin/$f" ] || fail "kit: /opt/Tessaryn/kit/bin/$f missing"
done
[ -f /opt/Tessaryn/kit/README.md ] || fail "kit: README.md missing"
[ "$(/opt/Tessaryn/kit/bin/hwd-parent --version)" = "hwd-parent $want" ] || fail "kit: hwd-parent --version"

echo "== the documents: man pages (rendered without a warning), README.Debian, the guide and the parent-side library"
for f in /usr/share/man/man8/tessaryn-hwd.8.gz /usr/share/man/man1/hwd-parent.1.gz \
  /usr/share/doc/tessaryn-hwd/README.Debian /opt/Tessaryn/kit/INTEGRATION.md \
  /opt/Tessaryn/kit/include/tessaryn_hwd_frame.h /opt/Tessaryn/kit/python/tessaryn_hwd.py; do
  [ -f "$f" ] || fail "$f is not installed"
done
for page in /usr/share/man/man8/tessaryn-hwd.8.gz /usr/share/man/man1/hwd-parent.1.gz; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
done
python3 -c 'import sys; sys.path.insert(0, "/opt/Tessaryn/kit/python"); import tessaryn_hwd' ||
  fail "the installed Python module does not import"

echo "== run the installed agent under the installed stand-in parent: one registration"
# The registration needs the pass module where the package put it: each pass
# process loads it from there.
cat >"$work/steps" <<'STEPS'
wait-event start
wait-log start daemon job
debug
company
wait-log save company info
session
wait-log success to invoke RegisterAppContext service
wait-log device token registered
quit
wait-exit 1
STEPS
/opt/Tessaryn/kit/bin/hwd-parent run --timeout 60 --mgmt-server --shield --script "$work/steps" ||
  fail "the installed agent under hwd-parent"
[ -s /opt/Tessaryn/logs/hwd.log ] || fail "no /opt/Tessaryn/logs/hwd.log"
[ -f /opt/Tessaryn/logs/hwd.stderr.log ] || fail "no /opt/Tessaryn/logs/hwd.stderr.log"

echo "== the installed agent with --private-opt: its bin/ and lib/ stay, its logs are private"
before=$(stat -c %s /opt/Tessaryn/logs/hwd.log)
/opt/Tessaryn/kit/bin/hwd-parent run --private-opt --timeout 60 --mgmt-server --shield --script "$work/steps" \
  >"$work/private-run.log" 2>&1 || fail "the installed agent under hwd-parent --private-opt: $(cat "$work/private-run.log")"
grep -q 'its /opt/Tessaryn/logs is /tmp/' "$work/private-run.log" || fail "--private-opt: $(cat "$work/private-run.log")"
[ "$(stat -c %s /opt/Tessaryn/logs/hwd.log)" = "$before" ] || fail "--private-opt wrote the installed /opt/Tessaryn/logs"

echo "== remove while an agent runs: it says so; the agent goes, the logs stay"
# An agent that runs on until hwd-parent stops it (a wait that never ends).
printf 'wait-event start\ntimeout 300\nwait-log text the agent never writes\n' >"$work/long-steps"
/opt/Tessaryn/kit/bin/hwd-parent run --script "$work/long-steps" >"$work/long-run.log" 2>&1 &
long_parent=$!
stop_long_parent() {
  if [ -n "${long_parent:-}" ]; then
    kill -TERM "$long_parent" 2>/dev/null || true
    wait "$long_parent" 2>/dev/null || true
    long_parent=
  fi
}
trap stop_long_parent EXIT
for _ in $(seq 100); do
  grep -q 'agent -> parent: start' "$work/long-run.log" && break
  sleep 0.1
done
grep -q 'agent -> parent: start' "$work/long-run.log" || fail "the second agent did not start: $(cat "$work/long-run.log")"
dpkg_ -r tessaryn-hwd >"$work/dpkg-remove.log" 2>&1 || {
  cat "$work/dpkg-remove.log" >&2
  fail "dpkg -r"
}
grep -q 'tessaryn-hwd: the agent still runs (process [0-9]' "$work/dpkg-remove.log" ||
  fail "removal did not say that an agent runs: $(cat "$work/dpkg-remove.log")"
[ ! -e /opt/Tessaryn/bin/tessaryn-hwd ] || fail "the agent is still there after removal"
[ ! -e /opt/Tessaryn/lib/tessaryn-hwd-remote.so ] || fail "the pass module is still there after removal"
[ -s /opt/Tessaryn/logs/hwd.log ] || fail "removal took the logs"

echo "== purge while an agent runs: it says so; the logs go too"
dpkg_ -P tessaryn-hwd >"$work/dpkg-purge.log" 2>&1 || {
  cat "$work/dpkg-purge.log" >&2
  fail "dpkg -P"
}
grep -q 'the agent still runs (process [0-9]*): its log directory /opt/Tessaryn/logs is deleted under it' \
  "$work/dpkg-purge.log" || fail "purge did not say that an agent runs: $(cat "$work/dpkg-purge.log")"
stop_long_parent
[ ! -e /opt/Tessaryn/logs ] || fail "/opt/Tessaryn/logs is still there after purge"
getent passwd $user >/dev/null || fail "purge removed the system user $user (its uid may still own files)"
[ -x /opt/Tessaryn/kit/bin/hwd-parent ] || fail "purging the agent took the kit"
echo "PASS"
