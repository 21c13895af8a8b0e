// The launcher process (hwd-launcher): forks one pass process per request
// on its control socket (control.h), watches each by its process
// descriptor, ends it when the agent hangs up its channel, and writes how it
// ended on that channel.
#include "pkg/launcher/main.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/confine/profiles.h"
#include "lib/wire/wire.h"
#include "pkg/launcher/control.h"

namespace tessaryn::launcher {
namespace {

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void PidfdKill(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

std::string ErrnoText(int err) { return errs::FromErrno(err).Text(); }

// A whole frame on a socket without waiting: the launcher never blocks on
// one requester. Small frames fit any socket buffer.
void SendFrameNow(int fd, char kind, std::string_view payload) {
  const std::string frame = wire::EncodeFrame(kind, payload);
  (void)::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

std::string EndText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exited with status " + std::to_string(info.si_status);
  const char* name = ::sigabbrev_np(info.si_status);
  return "was killed by signal " + std::to_string(info.si_status) + " (SIG" + (name != nullptr ? name : "?") + ")";
}

void SetDefault(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(sig, &sa, nullptr);
}

// Moves `from` onto `to` (no close-on-exec: nothing is executed) and closes
// `from`.
void Place(int from, int to) {
  if (from == to) return;
  (void)::dup2(from, to);
  (void)::close(from);
}

[[noreturn]] void PassChild(int channel, int stderrPipe, pid_t launcher, const LauncherOptions& options) {
  // Dies with the launcher, which dies with the resident process.
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != launcher) ::_exit(1);
  (void)::prctl(PR_SET_NAME, "hwd-pass");
  // The received descriptors are above the launcher's 0..3.
  Place(channel, kChannelFd);
  Place(stderrPipe, STDERR_FILENO);
  (void)::close_range(kChannelFd + 1, ~0U, 0);
  options.passMain(options.identity);
  ::_exit(0);
}

struct Child {
  pid_t pid;
  int pidfd;
  int channel;  // the launcher's copy of the pass's end: hang-up shows here
  bool killed = false;
  bool ended = false;  // its process descriptor became readable
};

[[noreturn]] void KillAllAndExit(std::vector<Child>& children) {
  for (const Child& c : children) PidfdKill(c.pidfd);
  ::_exit(0);
}

void StartChild(std::vector<Child>& children, int channel, int stderrPipe, const LauncherOptions& options) {
  if (children.size() >= options.maxPasses) {
    SendFrameNow(channel, kEndedFrame, "could not start: too many pass processes at once");
    return;
  }
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) PassChild(channel, stderrPipe, self, options);
  if (pid < 0) {
    SendFrameNow(channel, kEndedFrame, "could not start: " + ErrnoText(errno));
    return;
  }
  const int pidfd = PidfdOpen(pid);
  if (pidfd < 0) {
    // Not ours to end, nor to see end: its channel closes with it, and its
    // zombie stays until the launcher ends. Only where the kernel has no
    // process descriptors (before Linux 5.3).
    SendFrameNow(channel, kEndedFrame, "could not be watched: " + ErrnoText(errno));
    return;
  }
  children.push_back(Child{.pid = pid, .pidfd = pidfd, .channel = ::dup(channel)});
}

// Reads one request; false when the agent closed its end or is gone.
bool TakeRequest(std::vector<Child>& children, const LauncherOptions& options) {
  ControlMessage request(0);
  msghdr& msg = request.msg;
  const ssize_t n = ::recvmsg(kControlFd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  std::vector<int> got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t k = 0; k < count; ++k) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof fd);
      got.push_back(fd);
    }
  }
  if (got.size() == kSpawnDescriptors && (msg.msg_flags & MSG_CTRUNC) == 0) {
    StartChild(children, got[0], got[1], options);
  }
  for (const int fd : got) ::close(fd);
  return true;
}

}  // namespace

[[noreturn]] void LauncherMain(int control, pid_t resident, const LauncherOptions& options) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != resident) ::_exit(0);
  // Its own children are waited for (the resident lets the kernel reap).
  SetDefault(SIGCHLD);
  // Still root, with every descriptor, and not yet named: the helper that
  // needs that starts here, off the resident's way.
  const pid_t helper = options.forkFirst ? options.forkFirst() : -1;
  (void)::prctl(PR_SET_NAME, "hwd-launcher");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);

  // Only the control socket and /dev/null: not the parent's link, not the
  // resident's log.
  const int high = ::fcntl(control, F_DUPFD, 64);
  const int null = ::open("/dev/null", O_RDWR);
  if (high < 0 || null < 0) ::_exit(1);
  for (int fd = 0; fd <= 2; ++fd) (void)::dup2(null, fd);
  (void)::dup2(high, kControlFd);
  (void)::close_range(kControlFd + 1, ~0U, 0);
  // Reaped when it ends, like a pass; without a descriptor its zombie stays.
  int helperFd = helper > 0 ? PidfdOpen(helper) : -1;
  if (options.confine) {
    (void)confine::Apply(confine::LauncherProfile(), options.identity);
    // A change of user clears the parent-death signal: set again, and the
    // resident checked again, which may have ended in between.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != resident) ::_exit(0);
    // The confinement built its filter on the heap: the pages it touched go
    // back, so the launcher holds no more than the agent's copy-on-write pages.
    (void)::malloc_trim(0);
  }

  std::vector<Child> children;
  // Rebuilt for each poll. Descriptors are unique among those open, so each
  // entry is known by its descriptor: the control socket, the helper's
  // process descriptor, or a child's process descriptor or channel.
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({kControlFd, POLLIN, 0});
    if (helperFd >= 0) fds.push_back({helperFd, POLLIN, 0});
    for (const Child& c : children) {
      fds.push_back({c.pidfd, POLLIN, 0});
      // Events 0: only a hang-up (or error) is reported, not the input
      // waiting for the pass process.
      if (!c.killed) fds.push_back({c.channel, 0, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      KillAllAndExit(children);
    }
    bool request = false;
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == kControlFd) {
        request = true;
      } else if (p.fd == helperFd) {
        siginfo_t info{};
        (void)::waitid(P_PIDFD, static_cast<id_t>(helperFd), &info, WEXITED);
        ::close(helperFd);
        helperFd = -1;
      } else {
        const auto c = std::ranges::find_if(
            children, [&p](const Child& each) { return each.pidfd == p.fd || each.channel == p.fd; });
        if (c == children.end()) continue;
        if (p.fd == c->pidfd) {
          c->ended = (p.revents & POLLIN) != 0;
        } else if ((p.revents & (POLLHUP | POLLERR)) != 0) {
          PidfdKill(c->pidfd);
          c->killed = true;
        }
      }
    }
    std::erase_if(children, [](const Child& c) {
      if (!c.ended) return false;
      siginfo_t info{};
      if (::waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED) == 0) {
        SendFrameNow(c.channel, kEndedFrame, EndText(info));
      }
      ::close(c.pidfd);
      ::close(c.channel);
      return true;
    });
    // The resident closed its end or is gone: every pass ends with it.
    if (request && !TakeRequest(children, options)) KillAllAndExit(children);
  }
}

}  // namespace tessaryn::launcher
