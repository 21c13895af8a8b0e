// Short-lived processes for work the resident process should not hold: a
// launcher, forked while the process still has one thread, forks one pass
// process per request and ends each when its requester hangs up. The
// resident process never maps what a pass loads, a crash or hang there ends
// only that pass, and nothing runs a program: each pass process is a fork
// of the small launcher, not of the threaded resident.
//
// A pass process starts with its channel (a stream socket to the resident,
// frames both ways, wire.h) on kChannelFd, its standard error a pipe whose
// lines the resident hands to a sink (bounded), standard input and output on
// /dev/null, every other descriptor closed. It dies with the launcher, and
// the launcher dies with the process that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "lib/confine/identity.h"
#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/sync/mutex.h"
#include "lib/wire/wire.h"
#include "pkg/launcher/control.h"

namespace tessaryn::launcher {

using wire::EncodeFrame;
using wire::Frame;
using wire::FrameReader;

// What a pass process may write to standard error, in bytes and in lines;
// the rest is dropped and counted.
inline constexpr std::size_t kStderrLimit = 64 * 1024;
inline constexpr std::size_t kStderrLines = 256;
// Longest line of standard error kept; the rest of it, up to its line feed,
// is dropped.
inline constexpr std::size_t kStderrLineLimit = 1024;

// Receives a pass process's standard error a line at a time, on the thread
// in PassProcess's Send, Next or destructor. `line` is the pass's text as it
// wrote it, without its line feed: outside text, for the receiver to
// contain. `cut` says bytes of the line were dropped after it (past
// kStderrLineLimit or kStderrLimit), so its end may be the start of
// anything. Last, once, when bytes were dropped past kStderrLimit or
// kStderrLines: "N more bytes of standard error dropped". Empty: dropped.
using StderrSink = std::function<void(std::string_view line, bool cut)>;

// Splits standard error into lines for a StderrSink within the bounds above.
// Not synchronized: its PassProcess calls it.
class StderrLines {
 public:
  explicit StderrLines(StderrSink sink) : sink_(std::move(sink)) {}

  // Bytes as they were read, in order.
  void Take(std::string_view bytes);
  // At the pipe's end (or when it is given up): the last line, though it has
  // no line feed, then the count of what was dropped. Once; Take after it
  // does nothing.
  void End();

 private:
  void Emit(bool cut);

  StderrSink sink_;
  std::string line_;         // the line so far, at most kStderrLineLimit bytes
  bool lineCut_ = false;     // bytes of line_'s line were dropped
  std::size_t taken_ = 0;    // bytes read, up to kStderrLimit
  std::size_t lines_ = 0;    // lines handed to sink_
  std::size_t dropped_ = 0;  // bytes past kStderrLimit or kStderrLines
  bool ended_ = false;
};

struct LauncherOptions {
  // Runs in each pass process, single-threaded, given `identity`; the
  // process ends with status 0 when it returns.
  void (*passMain)(const confine::Identity& identity) = nullptr;
  // The launcher takes its profile (profile.h), and with it `identity`, once
  // it holds only its own descriptors, before it reads a request. Off in
  // tests that run the launcher as themselves.
  bool confine = false;
  // Runs in the launcher first, still root, with the resident's descriptors
  // and before the launcher names itself: forks a helper that needs that
  // (the host facts' gatherer) and returns its pid, or -1. The launcher
  // reaps it when it ends.
  std::function<pid_t()> forkFirst = nullptr;
  // The unprivileged identity of the launcher and its passes.
  confine::Identity identity = {};
  // Pass processes alive at once; a request beyond gets an ended frame.
  std::size_t maxPasses = 4;
};

using Clock = std::chrono::steady_clock;

// The resident's side of one pass process. Dropping it hangs up the
// channel: the launcher then kills the process if it still runs, and
// nothing waits for that; what its standard error holds then is read, and
// the last line and the count of what was dropped go to the sink.
class PassProcess {
 public:
  PassProcess(fd::UniqueFd channel, fd::UniqueFd stderrPipe, fd::UniqueFd wake, StderrSink stderrSink,
              std::size_t maxPayload);
  ~PassProcess();
  PassProcess(const PassProcess&) = delete;
  PassProcess& operator=(const PassProcess&) = delete;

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
  // waiting, hands what the process writes to standard error to the sink.
  // A frame longer than the maximum is an error.
  [[nodiscard]] errs::Result<Event> Next(Frame& out, Clock::time_point deadline, const std::stop_token& stop);

 private:
  // Takes what is there on the stderr pipe, a bounded amount per call (the
  // poll that called it comes back for the rest); closes it at its end.
  void DrainStderr();

  fd::UniqueFd channel_;
  fd::UniqueFd stderr_;
  fd::UniqueFd wake_;  // an eventfd, written when a stop is requested
  StderrLines stderrLines_;
  FrameReader reader_;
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
  // whose standard error goes to `stderrSink` a line at a time. Any thread.
  // Error texts: "the pass launcher is gone: ...", or a system call's.
  [[nodiscard]] errs::Result<std::unique_ptr<PassProcess>> Spawn(std::size_t maxPayload, StderrSink stderrSink = {});

  [[nodiscard]] pid_t Pid() const { return pid_; }

 private:
  sync::Mutex controlMu_;
  fd::UniqueFd control_ GUARDED_BY(controlMu_);
  const pid_t pid_;
};

}  // namespace tessaryn::launcher
