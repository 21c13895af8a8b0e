#!/bin/sh
# private_opt.sh ROOT PROGRAM [ARGS...]: runs PROGRAM in a private mount
# namespace whose /opt is ROOT/opt, so an agent writes ROOT/opt/Tessaryn/logs
# and never the machine's /opt. PROGRAM replaces this script (exec all the
# way): it keeps the caller's process id, so the agent's parent is the
# caller, every inherited descriptor (3 and 4 above all) and, when run by
# bash, the signal mask it was started with (dash clears it at start, so a
# signal the parent blocked for the agent could end the shell instead).
# Without root a user namespace maps the caller to root. Exit 77 when this
# machine allows no private mount namespace.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: private_opt.sh ROOT PROGRAM [ARGS...]" >&2
  exit 2
fi
if [ -z "${THWD_PRIVATE_OPT_INSIDE:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then user_ns=; else user_ns=--map-root-user; fi
  if ! unshare --mount $user_ns true 2>/dev/null; then
    echo "private_opt.sh: private mount namespaces are not available here" >&2
    exit 77
  fi
  THWD_PRIVATE_OPT_INSIDE=1 exec unshare --mount --propagation private $user_ns bash "$0" "$@"
fi
unset THWD_PRIVATE_OPT_INSIDE
root=$1
shift
mount --bind "$root/opt" /opt
exec "$@"
