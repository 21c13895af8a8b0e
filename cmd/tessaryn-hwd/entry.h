// The parts of the entry that stand on their own: standard-error capture and
// log set-up, the signal self-pipe and what each signal does, the parent
// watchdog and the orderly stop. main.cpp strings them together.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"
#include "pkg/jobmng/jobmng.h"

namespace tessaryn::entry {

// Opens the capture file for reading and appending, creating it with mode
// 0644 (umask applies) but never its directory; close-on-exec and at a
// descriptor >= fd::kMinOwnFd, clear of the parent's 3 and 4. A link, a FIFO
// or anything but a regular file at the path is an error, never followed or
// waited on. Error text: "open <path>: <system text>".
[[nodiscard]] errs::Result<int> OpenCaptureFile(const std::string& path);

// The capture itself: logs "set log level: debug" on the standard error the
// process inherited, raises the early logger to debug, opens the capture file
// and duplicates it onto descriptor 2. The descriptor is kept as the capture
// file handle. Main thread only, before other threads exist.
[[nodiscard]] errs::Status RedirectStdErr(const std::string& path);

// The capture file handle, or -1 when none is held.
[[nodiscard]] int CaptureFileHandle();
// Closes the capture file handle if one is held. Safe from several threads
// at once: exactly one of them closes it.
void CloseCaptureFile();

struct SetupConfig {
  std::string stdErrCapturePath;
  std::string logPath;
  std::string logLevel;
  // Hears when the log's lines start failing and when they come through again.
  std::shared_ptr<logformat::WriteHealthSink> logHealth;
};

// RedirectStdErr, then log::Init. An Init failure is logged ("failed to set
// up logger" with the error) before it is returned.
[[nodiscard]] errs::Status Setup(const SetupConfig& config);

// The one stop sequence, for every stop (SIGINT or SIGTERM, a lost parent,
// the parent's quit): abandon a pending host facts read, stop the periodic
// schedule, stop every long-running job, wait (at most kStopLinesWait) until
// their tasks have logged their stopped lines, close the capture file, then
// end the process at once with `status`. Several stops may run at the same
// time; the first to end the process wins.
[[noreturn]] void OrderlyStop(jobmng::JobManager& jobs, int status);

// The signal's name in log lines: "interrupt", "terminated",
// "user defined signal 1", ...
[[nodiscard]] std::string_view SignalName(int sig);

enum class SignalAction { kContinue, kStop, kPassNow };

// What a signal does: SIGUSR1 raises the log level to debug, SIGUSR2 sets it
// to kLogLevelName's level; SIGINT and SIGTERM log "received signal: <name>"
// and ask for the orderly stop; SIGHUP logs "received signal: hangup, a
// token pass runs now" and asks for a pass out of turn (an administrator's
// way to try again at once after a fix).
[[nodiscard]] SignalAction HandleSignal(int sig);

// Takes the level signals (SIGUSR1, SIGUSR2) sent to the process and not yet
// handled by any thread, and applies them here; the calling thread blocks
// them from then on. Called before each record is handled: a record the
// parent sent after a level signal is then handled at the new level,
// whichever thread the kernel chose to run the signal's handler, and however
// late that thread runs.
void TakeLevelSignals();

// Signal delivery through a self-pipe. The handlers, installed with
// sigaction for the whole process, only write the signal number into the
// pipe, so any thread may take the signal (library threads included) and all
// work happens on the thread that calls Next. One instance per process.
class SignalPipe {
 public:
  // Installs the handlers, then unblocks the signals on the calling thread
  // (inherited masks are not trusted, and a signal held until now is taken
  // at once); the pipe's ends are close-on-exec and at descriptors >=
  // fd::kMinOwnFd, the write end non-blocking.
  [[nodiscard]] static errs::Result<std::unique_ptr<SignalPipe>> Install(std::initializer_list<int> signals);
  // Puts back the mask and the dispositions found at Install and closes the pipe.
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Blocks until a signal has arrived and returns its number (EINTR retried).
  [[nodiscard]] errs::Result<int> Next();

 private:
  struct Saved;
  SignalPipe() = default;
  int readFd_ = -1;
  int writeFd_ = -1;
  std::unique_ptr<Saved> saved_;
};

// Watches the parent process: every `period` (the first time one period after
// construction) it reads the parent id and logs "ppid of tessaryn-hwd:<id>" at
// debug. An id of kLostParentPid, or any id other than `initialParent` (the
// orphan may go to a child sub-reaper rather than to init), means the parent
// is gone: it logs "lose parent process" at error, calls `onLost` once and
// watches no more. Owns its thread; the destructor stops and joins it.
class ParentWatchdog {
 public:
  using ReadParentPid = std::function<pid_t()>;
  using OnLost = std::function<void()>;

  ParentWatchdog(
      std::chrono::nanoseconds period, pid_t initialParent, OnLost onLost,
      ReadParentPid readParentPid = [] { return ::getppid(); });
  ~ParentWatchdog() = default;  // the jthread stops and joins
  ParentWatchdog(const ParentWatchdog&) = delete;
  ParentWatchdog& operator=(const ParentWatchdog&) = delete;

 private:
  void Run(const std::stop_token& stop);

  std::mutex waitMu_;  // only for waking on stop
  std::condition_variable_any wake_;

  const std::chrono::nanoseconds period_;
  const pid_t initialParent_;
  const OnLost onLost_;
  const ReadParentPid readParentPid_;
  std::jthread thread_;  // last: starts after the fields above are set
};

}  // namespace tessaryn::entry
