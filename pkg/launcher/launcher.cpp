/*
 * Runs the resident's half of pass launching: it forks the launcher, asks it for pass processes
 * over the control socket, and carries frames and standard error for each one. Start must come
 * first; Spawn then makes a channel, a pipe and an eventfd, sends the far ends away and wraps the
 * near ends in a PassProcess. Send and Next share one pattern: try the channel, then poll it
 * together with the eventfd and the pipe. Text read from the pipe goes through StderrLines, which
 * cuts it into bounded lines for the sink.
 */
#include "pkg/launcher/launcher.h"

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

#include "pkg/launcher/main.h"

namespace tessaryn::launcher {
namespace {

errs::Result<fd::UniqueFd> High(int raw) { return fd::MoveHigh(fd::UniqueFd(raw)); }

}  // namespace

void StderrLines::Take(std::string_view bytes) {
  if (ended_) return;
  // taken_ never passes kStderrLimit, so the subtraction cannot wrap. With 65530 bytes taken and
  // 10 arriving, 6 are within and 4 beyond.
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
    // With 1000 bytes in line_ and a part of 100, 24 are kept and the line is marked cut. The
    // other 76 are not added to dropped_, since the cut flag already tells of them.
    const std::size_t keep = std::min(part.size(), kStderrLineLimit - line_.size());
    line_.append(part.substr(0, keep));
    if (keep < part.size()) lineCut_ = true;
    // An unfinished line stays in line_ for the next Take, or for End.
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

// Lines count even without a sink, and line_ and lineCut_ must be reset together or the next line
// would be reported as cut.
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
  // Does nothing if DrainStderr already met the pipe's end. The sink may run here, inside a
  // destructor, so it must not throw.
  stderrLines_.End();
}

namespace {

// Rounds up, so 0.3 ms left gives 1 and not 0: callers take 0 to mean that the deadline has
// passed. A wait too long for an int is clamped, and the callers' loops work it out again.
int PollTimeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Adds one to the eventfd's counter. Nothing in PassProcess reads it back, so once a stop is
// signalled each later poll finds it readable.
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
    // Relies on the O_NONBLOCK that Spawn sets; on a blocking pipe this would wait for the pass to
    // write.
    const ssize_t n = ::read(stderr_.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    ++reads;
    if (n < 0) return;  // nothing more now
    if (n == 0) {
      // Closing it makes Valid() false, which leaves the pipe out of later polls. Kept open, its
      // POLLHUP would end each poll at once and spin the loop.
      stderr_.Reset();
      stderrLines_.End();
      return;
    }
    stderrLines_.Take(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

// kFrame here means that the whole frame was written. After kStopped or kTimedOut part of it may
// already be on the channel, so another frame sent then would land in the middle of this one.
errs::Result<PassProcess::Event> PassProcess::Send(char kind, std::string_view payload, Clock::time_point deadline,
                                                   const std::stop_token& stop) {
  const std::string frame = EncodeFrame(kind, payload);
  // If stop was already requested, the callback runs right here. Its destructor waits for a
  // running callback, so wake_ is not used after the return.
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
    // Standard error is watched while sending too: a pass blocked on a full pipe would not get
    // round to reading its channel, and both sides would wait. It comes last so that the count can
    // leave it out.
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
    // One recv may bring several frames, so buffered ones go out first, without a look at the
    // deadline or the stop.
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
        // Only noted here: the loop first hands out what the reader still holds, such as the
        // launcher's ended frame, and reports kEnded after that.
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
  // Taken before the fork, so the child has the right pid even if its parent has already ended.
  const pid_t resident = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    // The child must not come back from this call, or it would run the parent's code below.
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
    ControlMessage request(kSpawnRequest);
    msghdr& msg = request.msg;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(kSpawnDescriptors * sizeof(int));
    // The receiver gets bare descriptor numbers, so their order is what tells the channel from the
    // pipe.
    const int fds[kSpawnDescriptors] = {theirs.Get(), stderrWrite.Get()};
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
  // Set on the near ends alone, because SOCK_NONBLOCK or O_NONBLOCK at creation would make the
  // pass's ends non-blocking as well.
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

}  // namespace tessaryn::launcher
