// Short-lived processes for work the resident process should not hold: a
// launcher, forked while the process still has one thread, forks one pass
// process per request and ends each when its requester hangs up. The
// resident process never maps what a pass loads, a crash or hang there ends
// only that pass, and nothing runs a program: each pass process is a fork
// of the small launcher, not of the threaded resident.
//
// A pass process starts with its channel (a stream socket to the resident,
// frames both ways, wire.h) on kChannelFd, its standard error a pipe that
// the resident copies to its own (bounded), standard input and output on
// /dev/null, every other descriptor closed. It dies with the launcher, and
// the launcher dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/passproc/wire.h"
#include "lib/sync/mutex.h"

namespace tessaryn::passproc {

// The channel's descriptor in a pass process.
inline constexpr int kChannelFd = 3;
// The kind of the last frame on a channel, written by the launcher once the
// pass process has ended (payload: "exited with status N", "was killed by
// signal N (name)") or could not be started (payload: why).
inline constexpr char kEndedFrame = 'X';
// What a pass process may write to standard error; the rest is dropped.
inline constexpr std::size_t kStderrLimit = 64 * 1024;

struct LauncherOptions {
  // Runs in each pass process, single-threaded; the process ends with
  // status 0 when it returns.
  void (*passMain)() = nullptr;
  // Runs in the launcher once it holds only its own descriptors: its
  // confinement. It must leave the launcher able to fork and to signal its
  // children through their process descriptors.
  void (*confineLauncher)() = nullptr;
  // Pass processes alive at once; a request beyond gets an ended frame.
  std::size_t maxPasses = 4;
  // RLIMIT_AS of each pass process; 0 leaves it as inherited.
  std::size_t memoryLimit = 0;
};

using Clock = std::chrono::steady_clock;

// The resident's side of one pass process. Dropping it hangs up the
// channel: the launcher then kills the process if it still runs, and
// nothing waits for that.
class PassProcess {
 public:
  PassProcess(fd::UniqueFd channel, fd::UniqueFd stderrPipe, fd::UniqueFd wake, int stderrOut, std::size_t maxPayload);

  enum class Event {
    kFrame,     // `out` holds the next frame
    kEnded,     // the channel closed
    kStopped,   // `stop` was requested
    kTimedOut,  // `deadline` passed
  };

  // Writes one frame, waiting for room at most until `deadline` or `stop`.
  [[nodiscard]] errs::Result<Event> Send(char kind, std::string_view payload, Clock::time_point deadline,
                                         const std::stop_token& stop);
  // The next frame from the process (or the launcher's ended frame). While
  // waiting, copies what the process writes to standard error to the
  // resident's, at most kStderrLimit bytes. A frame longer than the
  // maximum is an error.
  [[nodiscard]] errs::Result<Event> Next(Frame& out, Clock::time_point deadline, const std::stop_token& stop);

 private:
  // Copies what is there on the stderr pipe; closes it at its end.
  void DrainStderr();

  fd::UniqueFd channel_;
  fd::UniqueFd stderr_;
  fd::UniqueFd wake_;  // an eventfd, written when a stop is requested
  int stderrOut_;
  FrameReader reader_;
  std::size_t stderrCopied_ = 0;
  bool channelEnded_ = false;
};

class Launcher {
 public:
  // Forks the launcher. Call only while the process has a single thread
  // (the launcher is a copy of it, and forks its copies). The launcher ends
  // when this object is destroyed or its process ends, and kills its pass
  // processes then.
  [[nodiscard]] static errs::Result<std::unique_ptr<Launcher>> Start(const LauncherOptions& options);

  Launcher(fd::UniqueFd control, pid_t pid) : control_(std::move(control)), pid_(pid) {}

  // Starts one pass process whose frames may be up to `maxPayload` bytes and
  // whose standard error goes to `stderrOut`. Any thread. Error texts: "the
  // pass launcher is gone: ...", or a system call's.
  [[nodiscard]] errs::Result<std::unique_ptr<PassProcess>> Spawn(std::size_t maxPayload, int stderrOut = 2);

  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  sync::Mutex controlMu_;
  fd::UniqueFd control_ GUARDED_BY(controlMu_);
  const pid_t pid_;
};

}  // namespace tessaryn::passproc
