#!/usr/bin/env bash
# Every command the documents show runs: the man pages (doc/man/, example
# blocks, lines after a "$ " or "# " prompt) and the kit's guide
# (tools/kit/INTEGRATION.md, ```sh blocks), against the built binaries. The
# man pages also render without a warning. Each command shown must be known
# here, so a new example cannot go untested: one that needs the installed
# packages or a terminal is skipped with its reason. The guide's code runs
# too: its C spawn recipe against the agent, its C frame lines, its Python
# lines. The agent runs in a private mount namespace (its /opt a temporary
# directory); without one those commands are skipped and the test exits 77.
#
#   doc/docs_test.sh TESSARYN-HWD HWD-PARENT SOURCE-DIR
set -uo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 TESSARYN-HWD HWD-PARENT SOURCE-DIR" >&2
  exit 2
fi
agent=$(realpath "$1")
parent=$(realpath "$2")
src=$(realpath "$3")
private_opt=$src/tools/kit/parent/testing/private_opt.sh
work=$(mktemp -d)
agent_pid=
cleanup() {
  if [ -n "$agent_pid" ]; then
    kill -KILL "$agent_pid" 2>/dev/null
    wait "$agent_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
skipped_ns=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
skip() { echo "skip: $1 ($2)"; }

# ---- The pages render cleanly.
for page in "$src"/doc/man/*.[0-9]; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $page: $warnings"
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || fail "groff warns about $page: $warnings"
done

# ---- The commands the documents show, one a line, roff escapes undone.
extract() {
  for page in "$src"/doc/man/*.[0-9]; do
    awk '/^\.EX/ {on = 1; next} /^\.EE/ {on = 0} on && /^[$#] / {print substr($0, 3)}' "$page"
  done | sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
  awk '/^```sh/ {on = 1; next} /^```/ {on = 0} on && NF' "$src/tools/kit/INTEGRATION.md"
}
mapfile -t commands < <(extract)
[ "${#commands[@]}" -gt 5 ] || fail "found only ${#commands[@]} commands in the documents"

# The typed steps of hwd-parent(1)'s first run example: the script of its second.
awk '/^# \/opt\/Tessaryn\/kit\/bin\/hwd\\-parent run/ {on = 1; next} /^\.EE/ {on = 0} on' \
  "$src/doc/man/hwd-parent.1" | sed 's/\\-/-/g' >"$work/steps.txt"
grep -q '^wait-exit 1$' "$work/steps.txt" || fail "hwd-parent(1): no typed steps found: $(cat "$work/steps.txt")"

# ---- An agent for the commands that need a running one, in a private /opt.
root=$work/root
mkdir -p "$root/opt/Tessaryn/logs"
chmod 0755 "$work" "$root"
have_ns=1
sh "$private_opt" "$root" true 2>/dev/null || have_ns=0
start_agent() {
  mkfifo "$work/to-agent" "$work/from-agent"
  sh "$private_opt" "$root" "$agent" 3<"$work/to-agent" 4>"$work/from-agent" >"$work/agent.out" 2>&1 &
  agent_pid=$!
  exec 5>"$work/to-agent" 6<"$work/from-agent"
  # The start frame: 49 bytes.
  if ! timeout 30 head -c 49 <&6 >"$work/start.bin" || [ "$(wc -c <"$work/start.bin")" -ne 49 ]; then
    fail "the agent sent no start frame: $(cat "$work/agent.out")"
    return 1
  fi
}

# What "pgrep -x tessaryn-hwd" selects here: the agent started above (among
# any others this machine runs, which the commands below must not signal),
# and none of its own processes (its launcher and passes run the same
# program). The shown commands then run with the agent's process id.
selects_agent() {
  local pids pid
  pids=$(pgrep -x tessaryn-hwd)
  grep -qx "$agent_pid" <<<"$pids" || {
    fail "$1: pgrep -x tessaryn-hwd does not select the agent $agent_pid: $pids"
    return 1
  }
  for pid in $(pgrep -P "$agent_pid"); do
    ! grep -qx "$pid" <<<"$pids" || {
      fail "$1: pgrep -x tessaryn-hwd also selects the agent's process $pid ($(cat "/proc/$pid/comm"))"
      return 1
    }
  done
}

# Runs one shown command the way this test knows it; $1 is the text shown.
run_shown() {
  local shown=$1 out status
  case "$shown" in
    "/opt/Tessaryn/bin/tessaryn-hwd version")
      out=$("$agent" version) || fail "$shown: status $?"
      [[ "$out" =~ ^[0-9]+\.[0-9]+\.[0-9]+_[0-9A-Za-z]+_[0-9-]+$ ]] || fail "$shown printed '$out'"
      ;;
    "/opt/Tessaryn/bin/tessaryn-hwd check" | "/opt/Tessaryn/bin/tessaryn-hwd check --json")
      [ "$have_ns" = 1 ] || { skip "$shown" "no private mount namespace" && skipped_ns=1 && return; }
      # In the private /opt: a build without the command would start the
      # agent there, which fails at once without its pipes.
      mkdir -p "$work/check-root/opt/Tessaryn/logs"
      out=$(sh "$private_opt" "$work/check-root" "$agent" ${shown#/opt/Tessaryn/bin/tessaryn-hwd } 2>&1 </dev/null 3<&- 4>&-)
      status=$?
      if grep -q 'failed to create ipc daemon job' <<<"$out"; then
        skip "$shown" "this build of the agent has no check command"
        return
      fi
      [ "$status" -le 1 ] || fail "$shown: status $status (0 or 1 expected): $out"
      if [[ "$shown" == *--json ]]; then
        python3 -c 'import json, sys; json.loads(sys.stdin.read())' <<<"$out" || fail "$shown: not JSON: $out"
      else
        grep -Eq '(^| )(ok|problem)( |:)' <<<"$out" || fail "$shown: no ok/problem lines: $out"
      fi
      ;;
    "kill -USR1 \$(pgrep -x tessaryn-hwd)" | "kill -USR2 \$(pgrep -x tessaryn-hwd)")
      [ -n "$agent_pid" ] || { skip "$shown" "no agent runs here" && return; }
      selects_agent "$shown" || return
      kill "${shown:5:5}" "$agent_pid" || fail "$shown: status $?"
      ;;
    "tail -f /opt/Tessaryn/logs/hwd.log")
      [ -n "$agent_pid" ] || { skip "$shown" "no agent runs here" && return; }
      # -f follows for ever; the lines it starts with are what is shown.
      out=$(tail "$root/opt/Tessaryn/logs/hwd.log") || fail "$shown: status $?"
      grep -q '\[INFO\] \[' <<<"$out" || fail "$shown: no log lines: $out"
      ;;
    "grep -E 'Cap|NoNewPrivs|Seccomp' /proc/\$(pgrep -x tessaryn-hwd)/status")
      [ -n "$agent_pid" ] || { skip "$shown" "no agent runs here" && return; }
      selects_agent "$shown" || return
      out=$(grep -E 'Cap|NoNewPrivs|Seccomp' "/proc/$agent_pid/status") || fail "$shown: status $?"
      grep -q 'NoNewPrivs:[[:space:]]*1' <<<"$out" || fail "$shown: $out"
      ;;
    "journalctl -t tessaryn-hwd")
      command -v journalctl >/dev/null || { skip "$shown" "no journalctl on this machine" && return; }
      # No journal, or no line of the agent yet, is no fault of the command.
      out=$(journalctl -t tessaryn-hwd --no-pager 2>&1)
      status=$?
      [ "$status" -le 1 ] || fail "$shown: status $status: $out"
      ;;
    "hwd-parent --version")
      out=$("$parent" --version 2>&1)
      status=$?
      if [ "$status" -eq 2 ]; then
        skip "$shown" "this build of hwd-parent has no --version"
        return
      fi
      [ "$status" -eq 0 ] && [ -n "$out" ] || fail "$shown: status $status: $out"
      ;;
    "hwd-parent frame heartbeat -o hb.bin")
      (cd "$work" && "$parent" frame heartbeat -o hb.bin >/dev/null) || fail "$shown: status $?"
      ;;
    "hwd-parent decode hb.bin")
      out=$(cd "$work" && "$parent" decode hb.bin) || fail "$shown: status $?"
      grep -q 'event=1' <<<"$out" || fail "$shown: $out"
      ;;
    "/opt/Tessaryn/kit/bin/hwd-parent frame session '{\"Domain\":\"x\"}' -o /tmp/s.bin")
      "$parent" frame session '{"Domain":"x"}' -o "$work/s.bin" >/dev/null || fail "$shown: status $?"
      ;;
    "/opt/Tessaryn/kit/bin/hwd-parent decode /tmp/s.bin")
      out=$("$parent" decode "$work/s.bin") || fail "$shown: status $?"
      grep -q '{"Domain":"x"}' <<<"$out" || fail "$shown: $out"
      ;;
    "hwd-parent run --private-opt --mgmt-server --shield --script steps.txt build/cmd/tessaryn-hwd/tessaryn-hwd")
      [ "$have_ns" = 1 ] || { skip "$shown" "no private mount namespace" && skipped_ns=1 && return; }
      out=$(cd "$work" && "$parent" run --timeout 60 --private-opt --mgmt-server --shield --script steps.txt "$agent" 2>&1) ||
        fail "$shown: status $?: $out"
      ;;
    "/opt/Tessaryn/kit/bin/hwd-parent run --mgmt-server --shield"*)
      skip "$shown" "typed at a terminal with the packages installed; the same steps run above from a file and in the package test"
      ;;
    *)
      fail "a document shows a command this test does not know: $shown (add it to $0)"
      ;;
  esac
}

if [ "$have_ns" = 1 ]; then
  start_agent || true
else
  echo "no private mount namespace here: commands that need a running agent are skipped"
  skipped_ns=1
fi
for shown in "${commands[@]}"; do
  echo "run: $shown"
  run_shown "$shown"
done
# ---- The guide's code: the C spawn recipe starts an agent that a SIGTERM
# in its first milliseconds stops in order; the C frame lines build a frame
# the agent's layout expects; the Python lines start an agent and take its
# start event.
# block LANG [N]: the lines of the guide's LANG blocks, or of its Nth alone.
block() {
  awk -v lang="$1" -v want="${2:-0}" '$0 == "```" lang {n++; on = want == 0 || n == want; next} /^```/ {on = 0} on' \
    "$src/tools/kit/INTEGRATION.md"
}
[ -n "$(block c 1)" ] && [ -n "$(block c 2)" ] && [ -z "$(block c 3)" ] ||
  fail "the guide has not two C blocks (the spawn recipe, then the frame lines)"
echo "run: the guide's C spawn recipe"
if [ "$have_ns" = 1 ]; then
  mkdir -p "$work/c-root/opt/Tessaryn/logs"
  chmod 0755 "$work/c-root"
  {
    block c 1
    cat <<'EOF_C'
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
/* spawn-example AGENT-ARGV...: the agent started by the recipe and sent
   SIGTERM 0, 1, 2 and 5 ms after; each must end with exit status 0. */
int main(int argc, char **argv) {
  static const long delays_us[] = {0, 1000, 2000, 5000};
  unsigned i;
  (void)argc;
  for (i = 0; i < sizeof delays_us / sizeof delays_us[0]; i++) {
    int to_agent[2], from_agent[2], status = 0;
    struct timespec delay = {0, delays_us[i] * 1000};
    char buf[4096];
    pid_t pid;
    if (pipe(to_agent) != 0 || pipe(from_agent) != 0) return 2;
    fcntl(to_agent[0], F_SETFD, FD_CLOEXEC);
    fcntl(to_agent[1], F_SETFD, FD_CLOEXEC);
    fcntl(from_agent[0], F_SETFD, FD_CLOEXEC);
    fcntl(from_agent[1], F_SETFD, FD_CLOEXEC);
    pid = spawn_agent(argv + 1, to_agent[0], from_agent[1]);
    if (pid < 0) return 2;
    close(to_agent[0]);
    close(from_agent[1]);
    nanosleep(&delay, NULL);
    kill(pid, SIGTERM);
    while (read(from_agent[0], buf, sizeof buf) > 0) {
    }
    if (waitpid(pid, &status, 0) != pid) return 2;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      printf("SIGTERM %ld us after the spawn: %s %d\n", delays_us[i], WIFSIGNALED(status) ? "signal" : "status",
             WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
      return 1;
    }
    close(to_agent[1]);
    close(from_agent[0]);
  }
  return 0;
}
EOF_C
  } >"$work/spawn-example.c"
  if ! cc -std=c99 -Wall -Wextra -Werror -o "$work/spawn-example" "$work/spawn-example.c" 2>"$work/cc-spawn.log"; then
    fail "the guide's C spawn recipe does not build: $(cat "$work/cc-spawn.log")"
  elif ! timeout 120 "$work/spawn-example" "$(command -v bash)" "$private_opt" "$work/c-root" "$agent" \
    >"$work/spawn-example.out" 2>&1; then
    fail "the guide's C spawn recipe: $(cat "$work/spawn-example.out")"
  fi
else
  skip "the guide's C spawn recipe" "no private mount namespace"
fi
echo "run: the guide's C example"
{
  printf '#include <stdint.h>\n#include <string.h>\n#include <unistd.h>\n#include "tessaryn_hwd_frame.h"\n'
  printf 'int main(void) {\n  uint64_t seq = 0;\n  int to_agent = 1;\n'
  block c 2
  printf '  return seq == 1 && n == 49 ? 0 : 1;\n}\n'
} >"$work/example.c"
if ! cc -std=c99 -Wall -Wextra -Werror -I"$src/tools/kit/parent" -o "$work/example" "$work/example.c" 2>"$work/cc.log"; then
  fail "the guide's C example does not build: $(cat "$work/cc.log")"
elif ! "$work/example" >"$work/example.out" || ! "$parent" frame heartbeat -o "$work/hb-ref.bin" >/dev/null ||
  ! cmp -s "$work/example.out" "$work/hb-ref.bin"; then
  fail "the guide's C example wrote other bytes than hwd-parent's heartbeat frame: $(od -An -tx1 "$work/example.out")"
fi
echo "run: the guide's Python example"
if [ "$have_ns" = 1 ]; then
  mkdir -p "$work/py-root/opt/Tessaryn/logs"
  chmod 0755 "$work/py-root"
  block python | sed -e "s|/opt/Tessaryn/kit/python|$src/tools/kit/parent|" \
    -e "s|hwd.Agent.start()|hwd.Agent.start(\"$agent\", prefix=[\"bash\", \"$private_opt\", \"$work/py-root\"])|" \
    >"$work/example.py"
  printf 'assert start.event == hwd.EVENT_CHILD_START, start\nassert agent.stop() == 0\nagent.close()\n' >>"$work/example.py"
  timeout 60 python3 "$work/example.py" >"$work/example-py.log" 2>&1 ||
    fail "the guide's Python example: status $?: $(cat "$work/example.py" "$work/example-py.log")"
else
  skip "the guide's Python example" "no private mount namespace"
fi

if [ -n "$agent_pid" ]; then
  exec 5>&- 6<&-
  kill -TERM "$agent_pid"
  wait "$agent_pid"
  status=$?
  [ "$status" -eq 0 ] || fail "the agent ended with status $status after SIGTERM, not 0"
  agent_pid=
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
if [ "$skipped_ns" = 1 ]; then
  echo "SKIP: commands that need a private mount namespace did not run"
  exit 77
fi
echo PASS
