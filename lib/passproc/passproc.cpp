#include "lib/passproc/passproc.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace tessaryn::passproc {
namespace {

// The launcher's control socket, in the launcher.
constexpr int kControlFd = 3;

#ifndef P_PIDFD
constexpr idtype_t P_PIDFD = static_cast<idtype_t>(3);
#endif

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void PidfdKill(int pidfd) { (void)::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0); }

std::string ErrnoText(int err) { return errs::FromErrno(err).Text(); }

// A whole frame on a socket without waiting: the launcher never blocks on
// one requester. Small frames fit any socket buffer.
void SendFrameNow(int fd, char kind, std::string_view payload) {
  const std::string frame = EncodeFrame(kind, payload);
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

// One request to the launcher: a byte, with room for the pass's two
// descriptors.
struct ControlMessage {
  explicit ControlMessage(char b) : byte(b) {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
  }
  ControlMessage(const ControlMessage&) = delete;
  ControlMessage& operator=(const ControlMessage&) = delete;

  char byte;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr msg{};
};

struct Child {
  pid_t pid;
  int pidfd;
  int channel;  // the launcher's copy of the pass's end: hang-up shows here
  bool killed;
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
  children.push_back(Child{pid, pidfd, ::dup(channel), false});
}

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
  const int helperFd = helper > 0 ? PidfdOpen(helper) : -1;
  if (options.confineLauncher != nullptr) {
    options.confineLauncher(options.identity);
    // A change of user clears the parent-death signal: set again, and the
    // resident checked again, which may have ended in between.
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != resident) ::_exit(0);
    // The confinement built its filter on the heap: the pages it touched go
    // back, so the launcher holds no more than the agent's copy-on-write pages.
    (void)::malloc_trim(0);
  }

  std::vector<Child> children;
  std::vector<pollfd> fds;
  // The control socket and the helper come first, then two per pass.
  constexpr std::size_t kFixed = 2;
  int helperWatch = helperFd;
  for (;;) {
    fds.clear();
    fds.push_back({kControlFd, POLLIN, 0});
    // A negative descriptor is skipped by poll.
    fds.push_back({helperWatch, POLLIN, 0});
    for (const Child& c : children) {
      fds.push_back({c.pidfd, POLLIN, 0});
      // Events 0: only a hang-up (or error) is reported, not the input
      // waiting for the pass process.
      fds.push_back({c.killed ? -1 : c.channel, 0, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      KillAllAndExit(children);
    }
    if ((fds[1].revents & POLLIN) != 0) {
      siginfo_t info{};
      (void)::waitid(P_PIDFD, static_cast<id_t>(helperWatch), &info, WEXITED);
      ::close(helperWatch);
      helperWatch = -1;
    }
    for (std::size_t i = 0; i < children.size();) {
      Child& c = children[i];
      const pollfd& ended = fds[kFixed + 2 * i];
      const pollfd& hangup = fds[kFixed + 1 + 2 * i];
      if ((hangup.revents & (POLLHUP | POLLERR)) != 0 && !c.killed) {
        PidfdKill(c.pidfd);
        c.killed = true;
      }
      if ((ended.revents & POLLIN) != 0) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(c.pidfd), &info, WEXITED) == 0) {
          SendFrameNow(c.channel, kEndedFrame, EndText(info));
        }
        ::close(c.pidfd);
        ::close(c.channel);
        children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
        fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(kFixed + 2 * i),
                  fds.begin() + static_cast<std::ptrdiff_t>(kFixed + 2 + 2 * i));
        continue;
      }
      ++i;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;

    ControlMessage request(0);
    msghdr& msg = request.msg;
    const ssize_t n = ::recvmsg(kControlFd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    // The resident closed its end or is gone: every pass ends with it.
    if (n <= 0) KillAllAndExit(children);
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
    if (got.size() == 2 && (msg.msg_flags & MSG_CTRUNC) == 0) StartChild(children, got[0], got[1], options);
    for (const int fd : got) ::close(fd);
  }
}

errs::Result<fd::UniqueFd> High(int raw) { return fd::MoveHigh(fd::UniqueFd(raw)); }

}  // namespace

void StderrLines::Take(std::string_view bytes) {
  if (ended_) return;
  const std::string_view within = bytes.substr(0, kStderrLimit - taken_);
  const std::string_view beyond = bytes.substr(within.size());
  taken_ += within.size();
  std::string_view rest = within;
  while (!rest.empty()) {
    if (lines_ == kStderrLines) {
      dropped_ += rest.size();
      break;
    }
    const std::size_t feed = rest.find('\n');
    const std::string_view part = rest.substr(0, feed);
    const std::size_t keep = std::min(part.size(), kStderrLineLimit - line_.size());
    line_.append(part.substr(0, keep));
    if (keep < part.size()) lineCut_ = true;
    if (feed == std::string_view::npos) break;
    Emit(lineCut_);
    rest.remove_prefix(feed + 1);
  }
  if (beyond.empty()) return;
  // The line the budget ended in: whole only if the budget ended at its
  // line feed.
  if (!line_.empty() || lineCut_) Emit(lineCut_ || beyond.front() != '\n');
  dropped_ += beyond.size();
}

void StderrLines::End() {
  if (ended_) return;
  if (!line_.empty() || lineCut_) Emit(lineCut_);
  ended_ = true;
  if (dropped_ > 0 && sink_) {
    sink_(std::to_string(dropped_) + (dropped_ == 1 ? " more byte" : " more bytes") + " of standard error dropped",
          false);
  }
}

void StderrLines::Emit(bool cut) {
  if (sink_) sink_(line_, cut);
  ++lines_;
  line_.clear();
  lineCut_ = false;
}

PassProcess::PassProcess(fd::UniqueFd channel, fd::UniqueFd stderrPipe, fd::UniqueFd wake, StderrSink stderrSink,
                         std::size_t maxPayload)
    : channel_(std::move(channel)),
      stderr_(std::move(stderrPipe)),
      wake_(std::move(wake)),
      stderrLines_(std::move(stderrSink)),
      reader_(maxPayload) {}

PassProcess::~PassProcess() {
  // What the pass wrote before it was given up; nothing waits for more.
  if (stderr_.Valid()) DrainStderr();
  stderrLines_.End();
}

namespace {

int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

void Wake(int fd) {
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

void PassProcess::DrainStderr() {
  // A pass that writes without pause cannot hold the caller past its
  // deadline: a pipe's worth per call.
  constexpr int kReadsPerCall = 16;
  char buf[4096];
  for (int reads = 0; reads < kReadsPerCall;) {
    const ssize_t n = ::read(stderr_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ++reads;
    if (n < 0) return;  // nothing more now
    if (n == 0) {
      stderr_.Reset();
      stderrLines_.End();
      return;
    }
    stderrLines_.Take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

errs::Result<PassProcess::Event> PassProcess::Send(char kind, std::string_view payload, Clock::time_point deadline,
                                                   const std::stop_token& stop) {
  const std::string frame = EncodeFrame(kind, payload);
  std::stop_callback onStop(stop, [this] { Wake(wake_.Get()); });
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::send(channel_.Get(), frame.data() + done, frame.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      // The process is gone (or never came): its ended frame tells why.
      if (errno == EPIPE || errno == ECONNRESET) return Event::kEnded;
      return errs::Fail(errs::FromErrno(errno, "send"));
    }
    pollfd fds[3] = {{channel_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}, {stderr_.Get(), POLLIN, 0}};
    const int timeout = PollTimeout(deadline);
    const int rc = ::poll(fds, stderr_.Valid() ? 3 : 2, timeout);
    if (rc < 0 && errno != EINTR) return errs::Fail(errs::FromErrno(errno, "poll"));
    if ((fds[1].revents & POLLIN) != 0) return Event::kStopped;
    if (stderr_.Valid() && (fds[2].revents & (POLLIN | POLLHUP)) != 0) DrainStderr();
    // Past the deadline even while standard error keeps the poll busy.
    if (timeout == 0 && (fds[0].revents & (POLLOUT | POLLHUP | POLLERR)) == 0) return Event::kTimedOut;
  }
  return Event::kFrame;
}

errs::Result<PassProcess::Event> PassProcess::Next(Frame& out, Clock::time_point deadline,
                                                   const std::stop_token& stop) {
  std::stop_callback onStop(stop, [this] { Wake(wake_.Get()); });
  for (;;) {
    auto got = reader_.Next(out);
    if (!got) return errs::Fail(got.error());
    if (*got) return Event::kFrame;
    if (channelEnded_) {
      // Whatever the process wrote to standard error before its end.
      if (stderr_.Valid()) DrainStderr();
      return Event::kEnded;
    }

    pollfd fds[3] = {{channel_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}, {stderr_.Get(), POLLIN, 0}};
    const int timeout = PollTimeout(deadline);
    const int rc = ::poll(fds, stderr_.Valid() ? 3 : 2, timeout);
    if (rc < 0 && errno != EINTR) return errs::Fail(errs::FromErrno(errno, "poll"));
    if ((fds[1].revents & POLLIN) != 0) return Event::kStopped;
    if (stderr_.Valid() && (fds[2].revents & (POLLIN | POLLHUP)) != 0) DrainStderr();
    // Past the deadline even while standard error keeps the poll busy.
    if (timeout == 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return Event::kTimedOut;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[16384];
      const ssize_t n = ::recv(channel_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        reader_.Append(std::string_view(buf, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        channelEnded_ = true;
      }
    }
  }
}

errs::Result<std::unique_ptr<Launcher>> Launcher::Start(const LauncherOptions& options) {
  if (options.passMain == nullptr) return errs::Fail(errs::Error::New("no pass to launch"));
  int sv[2];
  // Sequenced packets: one request and its descriptors arrive together.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return errs::Fail(errs::FromErrno(errno, "socketpair"));
  }
  const pid_t resident = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    LauncherMain(sv[1], resident, options);
  }
  const int err = errno;
  ::close(sv[1]);
  if (pid < 0) {
    ::close(sv[0]);
    return errs::Fail(errs::FromErrno(err, "fork"));
  }
  auto control = High(sv[0]);
  if (!control) return errs::Fail(control.error());
  return std::make_unique<Launcher>(std::move(*control), pid);
}

errs::Result<std::unique_ptr<PassProcess>> Launcher::Spawn(std::size_t maxPayload, StderrSink stderrSink) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errs::Fail(errs::FromErrno(errno, "socketpair"));
  }
  fd::UniqueFd mine(sv[0]);
  fd::UniqueFd theirs(sv[1]);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe"));
  fd::UniqueFd stderrRead(pipeFds[0]);
  fd::UniqueFd stderrWrite(pipeFds[1]);
  const int wakeRaw = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeRaw < 0) return errs::Fail(errs::FromErrno(errno, "eventfd"));
  fd::UniqueFd wake(wakeRaw);

  {
    ControlMessage request('S');
    msghdr& msg = request.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {theirs.Get(), stderrWrite.Get()};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    sync::MutexLock lock(controlMu_);
    ssize_t n;
    do {
      n = ::sendmsg(control_.Get(), &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) return errs::Fail(errs::FromErrno(errno, "the pass launcher is gone: send"));
  }
  // Only the pass process (and the launcher's watch) hold the other ends
  // from here: their end is the channel's end.
  theirs.Reset();
  stderrWrite.Reset();
  for (const int fd : {mine.Get(), stderrRead.Get()}) {
    if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return errs::Fail(errs::FromErrno(errno, "fcntl"));
  }
  auto channel = fd::MoveHigh(std::move(mine));
  if (!channel) return errs::Fail(channel.error());
  auto stderrPipe = fd::MoveHigh(std::move(stderrRead));
  if (!stderrPipe) return errs::Fail(stderrPipe.error());
  auto wakeHigh = fd::MoveHigh(std::move(wake));
  if (!wakeHigh) return errs::Fail(wakeHigh.error());
  return std::make_unique<PassProcess>(std::move(*channel), std::move(*stderrPipe), std::move(*wakeHigh),
                                       std::move(stderrSink), maxPayload);
}

}  // namespace tessaryn::passproc
