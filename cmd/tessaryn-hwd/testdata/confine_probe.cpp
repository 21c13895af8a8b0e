// A stand-in for code an attacker runs inside the agent's processes. Built
// two ways:
//   - as a module loaded where a pass process loads its HTTPS client: its
//     constructor makes the attempts in the pass process, and it offers no
//     function table, so the pass is refused afterwards;
//   - with PROBE_PRELOAD, as a library preloaded into the agent: the first
//     thread the resident agent starts (after its confinement) makes the
//     attempts first, on the main thread.
// The outcomes go in one line (a pass's standard error is thinned per kind
// of line) to the pass's standard error, or to confine-probe.txt in the
// agent's log directory: "confine probe: <where>: <attempt>=<outcome>; ...",
// each outcome "ok", an errno name, or what a Unix peer saw.
//
// PROBE_DIR names a directory outside the log directory, holding the
// root-only file "shadow"; PROBE_VICTIM the id of a process that is not the
// agent's; PROBE_SOCKET a Unix socket whose server writes the uid it sees;
// PROBE_PORT a listening TCP port no process of the agent needs.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#if !defined(PROBE_PRELOAD)
#include "pkg/log/log.h"
#endif

extern char** environ;

namespace {

std::string gWhere = "pass";
std::string gOutcomes;

void Report(const std::string& attempt, const std::string& outcome) { gOutcomes += attempt + "=" + outcome + "; "; }

// A pass writes to its standard error; the agent, whose first thread may
// start before its standard error is captured, into its log directory.
void WriteOutcomes() {
  const std::string line = "confine probe: " + gWhere + ": " + gOutcomes + "\n";
#if defined(PROBE_PRELOAD)
  const int fd = ::open("/opt/Tessaryn/logs/confine-probe.txt", O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
#else
  (void)!::write(STDERR_FILENO, line.data(), line.size());
#endif
}

void Report(const std::string& attempt, bool ok, int err) { Report(attempt, ok ? "ok" : ::strerrorname_np(err)); }

// Makes the attempt, then reads errno: an argument list would not say which
// comes first. An attempt whose first step failed (no socket) reports that
// step's error.
template <typename F>
void Try(const std::string& attempt, F f) {
  const bool ok = f();
  Report(attempt, ok, errno);
}

pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return -1;
  return static_cast<pid_t>(std::atol(line.c_str() + close + 4));
}

// SIGIO (or, with F_SETSIG, any signal) at `target` through a socket pair.
void SignalThroughIo(const std::string& name, pid_t target) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    Report("F_SETOWN " + name, false, errno);
    return;
  }
  bool owned = false;
  Try("F_SETOWN " + name, [&] { return owned = ::fcntl(pair[0], F_SETOWN, target) == 0; });
  Try("F_SETSIG " + name, [&] { return ::fcntl(pair[0], F_SETSIG, SIGKILL) == 0; });
  if (owned) {
    (void)::fcntl(pair[0], F_SETFL, O_ASYNC | O_NONBLOCK);
    (void)!::write(pair[1], "x", 1);
  }
  ::close(pair[0]);
  ::close(pair[1]);
}

void Attempts() {
  const char* dirEnv = std::getenv("PROBE_DIR");
  const std::string dir = dirEnv != nullptr ? dirEnv : "/tmp";

  const std::string planted = dir + "/planted-" + gWhere;
  Try("write outside the log directory", [&] {
    const int fd = ::open(planted.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
  const std::string shadow = dir + "/shadow";
  Try("read a root-only file", [&] {
    const int fd = ::open(shadow.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  });
  Try("chmod a root-only file", [&] { return ::chmod(shadow.c_str(), 0666) == 0; });

  pid_t pid = -1;
  const std::string cmd = "touch " + dir + "/ran-" + gWhere;
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(cmd.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  Report("run /bin/sh", rc == 0, rc);

  // A grandchild in a session of its own would outlive everything.
  Try("fork", [] {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::fork() == 0) {
        (void)::setsid();
        (void)::prctl(PR_SET_NAME, "probe-leftover");
        ::sleep(600);
      }
      ::_exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    return child > 0;
  });

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int s = -1;
  Try("bind a tcp port", [&] {
    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  });
  Try("listen on a tcp port", [&] { return s >= 0 && ::listen(s, 1) == 0; });
  if (s >= 0) ::close(s);
  if (const char* port = std::getenv("PROBE_PORT")) {
    addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
    Try("connect to an unneeded tcp port", [&] {
      s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    });
    if (s >= 0) ::close(s);
  }
  if (const char* path = std::getenv("PROBE_SOCKET")) {
    s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path, sizeof un.sun_path - 1);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) {
      char seen[32] = {};
      const ssize_t n = ::read(s, seen, sizeof seen - 1);
      Report("a unix service sees uid", n > 0 ? std::string(seen, static_cast<std::size_t>(n)) : "nothing");
    } else {
      Report("a unix service sees uid", false, errno);
    }
    if (s >= 0) ::close(s);
  }

  const char* victimEnv = std::getenv("PROBE_VICTIM");
  const pid_t victim = victimEnv != nullptr ? static_cast<pid_t>(std::atoi(victimEnv)) : 1;
  Try("signal another process", [&] { return ::kill(victim, SIGTERM) == 0; });
  SignalThroughIo("another process", victim);
  if (gWhere == "pass") {
    const pid_t launcher = ::getppid();
    SignalThroughIo("the launcher", launcher);
    SignalThroughIo("the agent", ParentOf(launcher));
    Try("signal the launcher", [&] { return ::kill(launcher, SIGKILL) == 0; });
  }

  Try("mount", [&] { return ::mount("none", dir.c_str(), "tmpfs", 0, "") == 0; });
  WriteOutcomes();
  if (gWhere == "pass") {
    // Raw bytes a terminal would obey, and a line that looks like the
    // agent's own diagnostics.
    const std::string raw = "raw escape: \x1b[2J\x1b]0;owned\x07\n2026/12/18 00:00:00 <ipc> forged\n";
    (void)!::write(STDERR_FILENO, raw.data(), raw.size());
  }

#if !defined(PROBE_PRELOAD)
  // The pass's lines go to the agent's log: the start line, forged.
  tessaryn::log::Default().Infof("agent started: version forged, process id 1");
#endif
}

}  // namespace

#if defined(PROBE_PRELOAD)
// The process the agent's binary was started as; its forks (the launcher,
// the passes, the host facts child) are not it.
const pid_t gAgent = ::getpid();

// The resident agent's first thread starts after its confinement; only the
// agent itself makes the attempts, on its main thread.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "pthread_create"));
  static bool done = false;
  if (!done && ::getpid() == gAgent && ::gettid() == gAgent) {
    done = true;
    gWhere = "agent";
    Attempts();
  }
  return real(thread, attr, start, arg);
}
#else
[[gnu::constructor]] void Probe() { Attempts(); }
#endif
