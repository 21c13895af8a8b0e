#include "cmd/tessaryn-hwd/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "cmd/tessaryn-hwd/constants.h"
#include "lib/fd/fd.h"
#include "lib/sync/thread_name.h"
#include "pkg/g/device_infos.h"
#include "pkg/log/log.h"

namespace tessaryn::entry {
namespace {

// The capture file handle; -1 when none is held. Taken by exchange so that
// concurrent stops close it once.
std::atomic<int> gCaptureFd{-1};

// Write end of the signal pipe, read by the handler; -1 when none is
// installed. Lock-free, so the handler may read it.
std::atomic<int> gSignalWriteFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// The process logger as the level signals' handler reaches it: set once the
// log is set up, and kept alive from then on. A level signal takes effect in
// the handler, when it is delivered, so that a record the parent sends after
// it is logged at the new level whichever thread handles the record first.
std::atomic<logformat::Logger*> gLevelLogger{nullptr};
static_assert(std::atomic<logformat::Logger*>::is_always_lock_free);
// The level SIGUSR2 goes back to.
std::atomic<logformat::Level> gDefaultLevel{logformat::Level::kInfo};

// A level signal's level, from the handler or a thread that took it: one
// atomic store.
void ApplyLevelSignal(int sig) {
  if (logformat::Logger* logger = gLevelLogger.load(std::memory_order_acquire)) {
    logger->SetLevel(sig == SIGUSR1 ? logformat::Level::kDebug : gDefaultLevel.load(std::memory_order_relaxed));
  }
}

// The handler: a level signal's level and the number for the loop, nothing
// else. errno is preserved for the interrupted code.
extern "C" void RecordSignal(int sig) {
  const int savedErrno = errno;
  if (sig == SIGUSR1 || sig == SIGUSR2) ApplyLevelSignal(sig);
  const int fd = gSignalWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    // Non-blocking: with the pipe full the signal is dropped, not waited on.
    while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
    }
  }
  errno = savedErrno;
}

}  // namespace

errs::Result<int> OpenCaptureFile(const std::string& path) {
  auto file = fd::Open(path, O_RDWR | O_APPEND | O_CREAT, kCaptureFileMode,
                       {.noFollow = true, .nonBlocking = true, .regularOnly = true});
  if (!file) return errs::Fail(file.error());
  return file->Release();
}

errs::Status RedirectStdErr(const std::string& path) {
  log::Default().Info("set log level: debug");
  log::SetLevel(log::Level::kDebug);
  auto fd = OpenCaptureFile(path);
  if (!fd) return errs::Fail(fd.error());
  gCaptureFd.store(*fd);
  int r;
  do {
    r = ::dup2(*fd, STDERR_FILENO);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errs::Fail(errs::FromErrno(errno));
  return {};
}

int CaptureFileHandle() { return gCaptureFd.load(); }

void CloseCaptureFile() {
  const int fd = gCaptureFd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

errs::Status Setup(const SetupConfig& config) {
  if (auto s = RedirectStdErr(config.stdErrCapturePath); !s) return s;
  log::Cfg cfg;
  cfg.Path = config.logPath;
  cfg.Level = config.logLevel;
  if (auto s = log::Init(std::move(cfg), config.logHealth); !s) {
    log::Default().WithError(s.error()).Error("failed to set up logger");
    return s;
  }
  gDefaultLevel.store(log::ParseLevel(kLogLevelName).value_or(log::Level::kInfo));
  // Never released: the handler may hold the pointer at any moment.
  static std::vector<std::shared_ptr<logformat::Logger>> kept;
  kept.push_back(log::Current());
  gLevelLogger.store(kept.back().get(), std::memory_order_release);
  return {};
}

void OrderlyStop(jobmng::JobManager& jobs, int status) {
  // A pass still waiting for the host facts must not hold the stop.
  g::AbandonPendingHostFacts();
  jobs.StopCronJobSchedule();
  jobs.StopAllDaemonJob();
  // The tasks log their stopped lines after the jobs have ended; _exit would
  // cut them off. Bounded: a task that hangs does not hold the stop.
  (void)jobs.WaitDaemonJobTasks(kStopLinesWait);
  CloseCaptureFile();
  ::_exit(status);
}

std::string_view SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGPIPE:
      return "broken pipe";
    default:
      return "unknown signal";
  }
}

void TakeLevelSignals() {
  sigset_t level;
  sigemptyset(&level);
  sigaddset(&level, SIGUSR1);
  sigaddset(&level, SIGUSR2);
  (void)::pthread_sigmask(SIG_BLOCK, &level, nullptr);
  const timespec now{};
  // Each signal is pending at most once: two rounds and the empty answer.
  for (int round = 0; round < 4; ++round) {
    const int sig = ::sigtimedwait(&level, nullptr, &now);
    if (sig > 0) {
      ApplyLevelSignal(sig);
    } else if (errno != EINTR) {
      return;
    }
  }
}

SignalAction HandleSignal(int sig) {
  switch (sig) {
    case SIGUSR1:
      log::SetLevel(log::Level::kDebug);
      return SignalAction::kContinue;
    case SIGUSR2:
      // The fixed name always parses; info is its level.
      log::SetLevel(log::ParseLevel(kLogLevelName).value_or(log::Level::kInfo));
      return SignalAction::kContinue;
    case SIGINT:
    case SIGTERM:
      log::Default().Infof("received signal: {}", SignalName(sig));
      return SignalAction::kStop;
    case SIGHUP:
      log::Default().Infof("received signal: {}, a token pass runs now", SignalName(sig));
      return SignalAction::kPassNow;
    default:
      return SignalAction::kContinue;
  }
}

struct SignalPipe::Saved {
  std::vector<std::pair<int, struct sigaction>> dispositions;
  sigset_t mask{};  // the installing thread's mask before Install
  bool maskSaved = false;
};

errs::Result<std::unique_ptr<SignalPipe>> SignalPipe::Install(std::initializer_list<int> signals) {
  std::unique_ptr<SignalPipe> sp(new SignalPipe());
  sp->saved_ = std::make_unique<Saved>();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe2"));
  auto readFd = fd::MoveHigh(fd::UniqueFd(fds[0]));
  auto writeFd = fd::MoveHigh(fd::UniqueFd(fds[1]));
  if (readFd) sp->readFd_ = readFd->Release();
  if (writeFd) sp->writeFd_ = writeFd->Release();
  if (!readFd) return errs::Fail(readFd.error());
  if (!writeFd) return errs::Fail(writeFd.error());
  const int flags = ::fcntl(sp->writeFd_, F_GETFL);
  if (flags < 0 || ::fcntl(sp->writeFd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errs::Fail(errs::FromErrno(errno, "fcntl O_NONBLOCK"));
  }
  gSignalWriteFd.store(sp->writeFd_);

  struct sigaction sa {};
  sa.sa_handler = RecordSignal;
  sigemptyset(&sa.sa_mask);
  // Restart interrupted calls so library threads that take a signal see no EINTR.
  sa.sa_flags = SA_RESTART;
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : signals) {
    struct sigaction old {};
    if (::sigaction(sig, &sa, &old) != 0) return errs::Fail(errs::FromErrno(errno, "sigaction"));
    sp->saved_->dispositions.emplace_back(sig, old);
    sigaddset(&handled, sig);
  }
  // Whatever the parent blocked, or the process held until now, is taken
  // from here on; a signal held meanwhile is delivered at once.
  if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &handled, &sp->saved_->mask); rc != 0) {
    return errs::Fail(errs::FromErrno(rc, "pthread_sigmask"));
  }
  sp->saved_->maskSaved = true;
  return sp;
}

SignalPipe::~SignalPipe() {
  if (saved_->maskSaved) (void)::pthread_sigmask(SIG_SETMASK, &saved_->mask, nullptr);
  for (const auto& [sig, old] : saved_->dispositions) ::sigaction(sig, &old, nullptr);
  int expected = writeFd_;
  gSignalWriteFd.compare_exchange_strong(expected, -1);
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

errs::Result<int> SignalPipe::Next() {
  unsigned char byte = 0;
  for (;;) {
    // Wait in poll, then read what is there: a thread blocked in poll counts
    // as blocked for ThreadSanitizer, which then runs the handler at once
    // instead of deferring it until the blocked call returns (a read that
    // waits for the handler's own byte would never return).
    pollfd pfd{readFd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, -1);
    if (ready < 0 && errno != EINTR) return errs::Fail(errs::FromErrno(errno, "poll signal pipe"));
    if (ready <= 0) continue;
    const ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return errs::Fail(errs::EOFError());
    return errs::Fail(errs::FromErrno(errno, "read signal pipe"));
  }
}

ParentWatchdog::ParentWatchdog(std::chrono::nanoseconds period, pid_t initialParent, OnLost onLost,
                               ReadParentPid readParentPid)
    : period_(period),
      initialParent_(initialParent),
      onLost_(std::move(onLost)),
      readParentPid_(std::move(readParentPid)),
      thread_([this](const std::stop_token& stop) {
        sync::NameThisThread("hwd-watchdog");
        Run(stop);
      }) {}

void ParentWatchdog::Run(const std::stop_token& stop) {
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    {
      std::unique_lock lock(waitMu_);
      // Returns early only on a stop request.
      if (wake_.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
    }
    next += period_;
    const pid_t ppid = readParentPid_();
    log::Default().Debug("ppid of tessaryn-hwd:", ppid);
    if (ppid == kLostParentPid || ppid != initialParent_) {
      log::Default().Error("lose parent process");
      onLost_();
      return;
    }
  }
}

}  // namespace tessaryn::entry
