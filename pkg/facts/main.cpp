#include "pkg/facts/main.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "lib/confine/confine.h"
#include "lib/confine/profiles.h"
#include "lib/fd/fd.h"
#include "lib/sync/thread_name.h"
#include "pkg/facts/gather.h"
#include "pkg/helper/facts_pipe.h"

namespace tessaryn::facts {
namespace {

// Ends the gathering child's whole process group, the child included. Runs
// as its SIGALRM handler: at the time limit, and when the agent ends
// (the child's parent-death signal).
void EndGroup(int /*sig*/) { ::kill(0, SIGKILL); }

// `parent` forked this child; `agent` is the process the facts are for
// (the same, or the parent's parent).
[[noreturn]] void RunHostFactsChild(int out, std::chrono::seconds timeLimit, pid_t parent, pid_t agent) {
  (void)::setpgid(0, 0);
  // Its own name: not taken for the agent (by `check` without root, by the
  // package's scripts), nor for the launcher that forks it.
  (void)::prctl(PR_SET_NAME, "hwd-facts");
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = EndGroup;
  ::sigaction(SIGALRM, &sa, nullptr);
  // The pipelines are waited for here, whatever the agent set.
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  (void)::prctl(PR_SET_PDEATHSIG, SIGALRM);
  if (::getppid() != parent) EndGroup(SIGALRM);  // the parent ended before the line above
  ::alarm(static_cast<unsigned>(timeLimit.count()));
  // The facts are wanted by the first pass, not by the agent's start, which
  // runs alongside: the pipelines yield the processor to it.
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  // Nothing of the agent's but the pipe: not its parent link, not its files.
  if (out > 3) (void)::close_range(3, static_cast<unsigned>(out - 1), 0);
  (void)::close_range(static_cast<unsigned>(out + 1), ~0U, 0);
  // The parent-death signal comes with the agent's rights: once the agent
  // runs as its own user it may not signal this root process, and the
  // signal is dropped. Its end is watched through its process descriptor
  // too, by a thread that lives as long as this process (which ends with
  // _exit, never joining it).
  const int agentFd = static_cast<int>(::syscall(SYS_pidfd_open, agent, 0));
  std::jthread watcher;
  if (agentFd >= 0) {
    watcher = std::jthread([agentFd] {
      sync::NameThisThread("hwd-facts-watch");
      pollfd p{agentFd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      EndGroup(SIGALRM);
    });
  }
  // Either may have ended before its watch above was set.
  if (::getppid() != parent || (::kill(agent, 0) != 0 && errno == ESRCH)) EndGroup(SIGALRM);
  // Root for dmidecode, but nothing written but the pipe and /dev/null, no
  // connection, no signal outside its own group.
  (void)confine::Apply(confine::HostFactsProfile(), confine::Identity{});

  (void)GatherHostFacts(
      [out](const helper::HostFacts& facts) { (void)fd::WriteAll(out, helper::EncodeHostFacts(facts)); });
  ::_exit(0);
}

}  // namespace

pid_t ForkHostFactsChild(int writeEnd, std::chrono::seconds timeLimit, pid_t agent) {
  if (writeEnd < 0) return -1;
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) RunHostFactsChild(writeEnd, timeLimit, self, agent);
  if (pid < 0) return -1;
  // Also set here, so that the group exists whichever runs first.
  (void)::setpgid(pid, pid);
  return pid;
}

helper::HostFactsChild StartHostFactsChild(std::chrono::seconds timeLimit) {
  helper::HostFactsPipe made = helper::MakeHostFactsPipe(timeLimit);
  made.reader.pid = ForkHostFactsChild(made.writeEnd.Get(), timeLimit, ::getpid());
  if (made.reader.pid < 0) made.reader.facts.Reset();
  return std::move(made.reader);
}

}  // namespace tessaryn::facts
