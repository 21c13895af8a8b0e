/*
 * Checks the start and stop steps of the agent against real descriptors, signals and processes.
 * Steps that move descriptor 2, set up the log or end the process run in a forked child, which
 * reports through its exit status and through files in a temporary directory that the test then
 * reads. The signal pipe tests raise real signals in the test process itself and put its signal
 * state back. The watchdog tests feed scripted parent ids through FakeParent and count losses in
 * LostFlag, both shared with the watchdog's thread under a mutex. ReportingJob shows whether the
 * stop sequence reached a running job.
 */
#include "cmd/tessaryn-hwd/entry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/tessaryn-hwd/constants.h"
#include "lib/fd/testing/temp_dir.h"
#include "lib/sync/mutex.h"
#include "pkg/jobmng/jobmng.h"
#include "pkg/log/log.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::entry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty one. A check that
// some text is absent therefore needs another check beside it that the file holds what it should.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

using fd::testing::TempDir;

// Runs `body` in a child process and returns its exit status (or -1 when it
// did not exit normally). For steps that change descriptor 2 or end the process.
template <typename F>
int RunInChild(F body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // A gtest expectation failing in here would be recorded only in the child's memory and lost.
    // Bodies therefore leave with a distinct status per failed step (10, 11, ...), and one that
    // simply returns counts as 0. Leaving by _exit keeps the child out of the test runner's own
    // exit handlers and static destructors.
    body();
    ::_exit(0);
  }
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal gives -1, which no exit status can equal, since those are 0 to 255.
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
}

TEST(OpenCaptureFileTest, OpensHighCloseOnExecAppendingWithMode0644) {
  TempDir dir;
  const fs::path file = dir.Path() / "hwd.stderr.log";
  { std::ofstream(file) << "kept\n"; }
  // The file is gone again before the open, so the call under test has to create it and the mode
  // checked below is the one it asked for.
  fs::remove(file);
  // A fixed mask makes the expected mode independent of the caller's: 0644 with the bits of 022
  // removed is still 0644. It is put back before the first assertion, because a failing ASSERT
  // returns from the test.
  const mode_t oldMask = ::umask(022);
  auto fd = OpenCaptureFile(file.string());
  ::umask(oldMask);
  ASSERT_TRUE(fd) << fd.error().Text();
  EXPECT_GE(*fd, 10) << "the capture file must never take the parent's descriptors 3 or 4";
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  const int flags = ::fcntl(*fd, F_GETFL);
  // The access mode is a small number, not a set of flags, so it is masked out and compared whole.
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(flags & O_APPEND);
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::close(*fd);

  // An existing file is appended to, never truncated.
  { std::ofstream(file) << "earlier\n"; }
  auto again = OpenCaptureFile(file.string());
  ASSERT_TRUE(again);
  // A fresh open starts at offset 0, so only append mode puts this at the end. Without it the six
  // bytes would overwrite the start and leave "later\nr\n".
  ASSERT_EQ(::write(*again, "later\n", 6), 6);
  ::close(*again);
  EXPECT_EQ(ReadFile(file), "earlier\nlater\n");
}

TEST(OpenCaptureFileTest, MissingDirectoryIsNotCreated) {
  TempDir dir;
  const std::string path = (dir.Path() / "logs" / "hwd.stderr.log").string();
  auto fd = OpenCaptureFile(path);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().Text(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(fs::exists(dir.Path() / "logs"));
}

// The first line goes to the inherited standard error, everything after the
// capture to the file; the early logger is left at debug.
TEST(RedirectStdErrTest, CapturesStandardErrorAfterTheFirstLine) {
  TempDir dir;
  const fs::path inherited = dir.Path() / "inherited.txt";
  const fs::path capture = dir.Path() / "hwd.stderr.log";
  int status = RunInChild([&] {
    // This file takes the place of the standard error a parent would hand down, so the line logged
    // before the switch can be read back.
    int fd = ::open(inherited.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
    if (!RedirectStdErr(capture.string())) ::_exit(10);
    if (!log::Default().IsLevelEnabled(log::Level::kDebug)) ::_exit(11);
    if (CaptureFileHandle() < 10) ::_exit(12);
    log::Default().Debug("after the capture");
    // A write straight to descriptor 2, past the logger, shows that the descriptor itself was
    // switched and not just the logger's output.
    if (::write(2, "raw\n", 4) != 4) ::_exit(13);
  });
  ASSERT_EQ(status, 0);
  EXPECT_THAT(ReadFile(inherited), HasSubstr(R"(level=info msg="set log level: debug" module=DEFAULT)"));
  EXPECT_THAT(ReadFile(inherited), Not(HasSubstr("after the capture")));
  const std::string captured = ReadFile(capture);
  EXPECT_THAT(captured, Not(HasSubstr("set log level")));
  EXPECT_THAT(captured, HasSubstr(R"(level=debug msg="after the capture" module=DEFAULT)"));
  EXPECT_THAT(captured, HasSubstr("raw\n"));
}

TEST(SetupTest, LoggerFailureIsLoggedInTheCaptureFileAndReturned) {
  TempDir dir;
  const fs::path capture = dir.Path() / "hwd.stderr.log";
  const fs::path result = dir.Path() / "result.txt";
  int status = RunInChild([&] {
    // "loud" is not a log level, so Init fails after the capture is already in place, which is why
    // the error line is looked for in the capture file.
    auto s = entry::Setup({capture.string(), (dir.Path() / "hwd.log").string(), "loud", nullptr});
    // The error text goes through a file because an exit status carries only a small number. The
    // temporary stream is destroyed, and so flushed, at the end of this statement; the _exit that
    // follows would drop buffered text.
    std::ofstream(result) << (s ? std::string("ok") : s.error().Text());
  });
  ASSERT_EQ(status, 0);
  EXPECT_THAT(ReadFile(result), ::testing::StartsWith("failed to init log package: "));
  EXPECT_THAT(ReadFile(result), ::testing::EndsWith(": invalid configuration"));
  const std::string captured = ReadFile(capture);
  EXPECT_THAT(captured, HasSubstr(R"(level=error msg="failed to set up logger" error="failed to init log package: )"));
  EXPECT_THAT(captured, HasSubstr(R"(: invalid configuration" module=DEFAULT)"));
  EXPECT_FALSE(fs::exists(dir.Path() / "hwd.log"));
}

TEST(SetupTest, ConfiguredLoggerWritesTheLogFileAtInfo) {
  TempDir dir;
  const fs::path log = dir.Path() / "hwd.log";
  int status = RunInChild([&] {
    // RedirectStdErr leaves the early logger at debug, so the debug line missing from the log
    // shows that Init then applied the configured level.
    if (!entry::Setup({(dir.Path() / "hwd.stderr.log").string(), log.string(), std::string(kLogLevelName), nullptr}))
      ::_exit(10);
    log::Default().Debug("hidden at info");
    log::Default().Info("shown at info");
  });
  ASSERT_EQ(status, 0);
  EXPECT_THAT(ReadFile(log), HasSubstr("[INFO] [DEFAULT] shown at info\n"));
  EXPECT_THAT(ReadFile(log), Not(HasSubstr("hidden at info")));
}

TEST(HandleSignalTest, LevelSignalsAndStopSignals) {
  log::testing::ScopedLogCapture cap(log::Level::kInfo);
  // The rows run in order and each starts from the level the row before it left. SIGTERM expects
  // debug on because SIGUSR1 came just before, SIGINT expects it off after SIGUSR2, and the
  // repeated SIGUSR1 shows that raising twice changes nothing. Reordering rows means working out
  // debugAfter again.
  struct Case {
    int sig;
    SignalAction action;
    bool debugAfter;
    const char* logged;  // info line, or nullptr
  } cases[] = {
      {SIGUSR1, SignalAction::kContinue, true, nullptr},
      {SIGUSR1, SignalAction::kContinue, true, nullptr},
      {SIGUSR2, SignalAction::kContinue, false, nullptr},
      {SIGUSR1, SignalAction::kContinue, true, nullptr},
      {SIGTERM, SignalAction::kStop, true, "received signal: terminated"},
      {SIGUSR2, SignalAction::kContinue, false, nullptr},
      {SIGINT, SignalAction::kStop, false, "received signal: interrupt"},
      {SIGHUP, SignalAction::kPassNow, false, "received signal: hangup, a token pass runs now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(SignalName(c.sig));
    cap->Clear();
    EXPECT_EQ(HandleSignal(c.sig), c.action);
    EXPECT_EQ(log::Default().IsLevelEnabled(log::Level::kDebug), c.debugAfter);
    if (c.logged != nullptr) {
      auto lines = cap->Find(c.logged);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::kInfo);
      EXPECT_EQ(lines[0].module, "DEFAULT");
    } else {
      EXPECT_TRUE(cap->Lines().empty());
    }
  }
}

// A level signal sent but not yet handled (here: blocked, so pending) is
// taken by the thread that asks, applied there, and gone from the pending
// set; with none pending the call changes nothing. SIGUSR2 goes back to the
// configured level.
TEST(TakeLevelSignalsTest, PendingLevelSignalsTakeEffectInTheCaller) {
  TempDir dir;
  const fs::path log = dir.Path() / "hwd.log";
  // A child keeps the blocked signals and the changed logger out of the tests that follow.
  int status = RunInChild([&] {
    if (!entry::Setup({(dir.Path() / "hwd.stderr.log").string(), log.string(), std::string(kLogLevelName), nullptr}))
      ::_exit(10);
    sigset_t level;
    sigemptyset(&level);
    sigaddset(&level, SIGUSR1);
    sigaddset(&level, SIGUSR2);
    // Blocking comes before the first kill, so that the signal stays pending. Unblocked and
    // without a handler, SIGUSR1 would end the process by its default action.
    if (::pthread_sigmask(SIG_BLOCK, &level, nullptr) != 0) ::_exit(11);
    entry::TakeLevelSignals();  // none pending
    if (log::Default().IsLevelEnabled(log::Level::kDebug)) ::_exit(12);
    if (::kill(::getpid(), SIGUSR1) != 0) ::_exit(13);
    entry::TakeLevelSignals();
    if (!log::Default().IsLevelEnabled(log::Level::kDebug)) ::_exit(14);
    sigset_t pending;
    // The level alone could change while the signal stayed queued, to be applied a second time
    // later; this checks that it was consumed.
    if (::sigpending(&pending) != 0 || sigismember(&pending, SIGUSR1)) ::_exit(15);
    if (::kill(::getpid(), SIGUSR2) != 0) ::_exit(16);
    entry::TakeLevelSignals();
    if (log::Default().IsLevelEnabled(log::Level::kDebug)) ::_exit(17);
  });
  EXPECT_EQ(status, 0);
}

TEST(SignalPipeTest, DeliversSignalsInOrderFromAnyThread) {
  auto sp = SignalPipe::Install({SIGUSR1, SIGUSR2});
  ASSERT_TRUE(sp) << sp.error().Text();
  ASSERT_EQ(::raise(SIGUSR1), 0);
  // raise() directs the signal at the calling thread: the handler runs there
  // and the main thread still gets it through the pipe.
  std::thread([] { ::raise(SIGUSR2); }).join();
  // raise returns only after the handler has run, and the thread above was joined, so the three
  // pipe writes happen one after another. The second SIGUSR1 is an entry of its own, as the first
  // was handled and not left pending, where the two would merge.
  ASSERT_EQ(::raise(SIGUSR1), 0);
  for (int want : {SIGUSR1, SIGUSR2, SIGUSR1}) {
    auto got = (*sp)->Next();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
}

TEST(SignalPipeTest, RestoresDispositionsOnDestruction) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  // Ignoring the signal first gives the destructor something distinctive to restore: a reset to
  // the default action would not pass the check at the end.
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &before), 0);
  {
    auto sp = SignalPipe::Install({SIGUSR2});
    ASSERT_TRUE(sp);
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &during), 0);
    EXPECT_NE(during.sa_handler, SIG_IGN);
    // With SA_RESTART, many blocking system calls that the handler interrupts carry on instead of
    // failing with EINTR, which matters as any thread may take the signal.
    EXPECT_TRUE(during.sa_flags & SA_RESTART);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGUSR2, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGUSR2, &before, nullptr);
}

// A signal blocked (by an inherited mask, or held since the start) and sent
// before Install is delivered once handling starts, not lost; the mask is
// put back afterwards.
TEST(SignalPipeTest, SignalHeldBeforeInstallIsTakenAtInstall) {
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);  // pending: the default action would end the test
  {
    auto sp = SignalPipe::Install({SIGUSR1});
    ASSERT_TRUE(sp) << sp.error().Text();
    sigset_t during;
    // A null new set makes this a pure read of the mask; the SIG_BLOCK argument is then ignored.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &during), 0);
    EXPECT_FALSE(sigismember(&during, SIGUSR1));
    auto got = (*sp)->Next();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, SIGUSR1);
  }
  sigset_t after;
  // One call does both jobs: it reads the mask the destructor left and puts back the one from
  // before the test.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, &after), 0);
  EXPECT_TRUE(sigismember(&after, SIGUSR1)) << "the mask found at Install is put back";
}

// Parent ids read by the watchdog, one per check; the last repeats.
class FakeParent {
 public:
  explicit FakeParent(std::vector<pid_t> ids) : ids_(std::move(ids)) {}
  pid_t Read() {
    sync::MutexLock lock(mu_);
    // The index stops at the last id: with {4711, 2345} the reads give 4711, 2345, 2345 and so on.
    // The list must not be empty, or size() - 1 would wrap round.
    pid_t id = ids_[std::min(reads_, ids_.size() - 1)];
    ++reads_;
    cv_.notify_all();
    return id;
  }
  // Waits until at least n reads happened; false after a generous timeout.
  bool WaitReads(std::size_t n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&]() REQUIRES(mu_) { return reads_ >= n; });
  }
  std::size_t Reads() {
    sync::MutexLock lock(mu_);
    return reads_;
  }

 private:
  sync::Mutex mu_;
  // The _any variant is needed because the lock is a sync::MutexLock; std::condition_variable
  // accepts only std::unique_lock<std::mutex>.
  std::condition_variable_any cv_;
  std::vector<pid_t> ids_ GUARDED_BY(mu_);
  std::size_t reads_ GUARDED_BY(mu_) = 0;
};

// Records calls of the watchdog's loss callback from its thread. It keeps a count and not a flag,
// so that a second call would show; Wait gives up with false after 30 seconds.
class LostFlag {
 public:
  void Set() {
    sync::MutexLock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool Wait() {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, seconds(30), [&]() REQUIRES(mu_) { return count_ > 0; });
  }
  int Count() {
    sync::MutexLock lock(mu_);
    return count_;
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(ParentWatchdogTest, LostParentIsInitOrAnyOtherId) {
  struct Case {
    const char* name;
    std::vector<pid_t> ids;
    std::size_t readsUntilLost;
  } cases[] = {
      {"handed to init", {4711, 4711, 1}, 3},
      {"handed to a sub-reaper", {4711, 2345}, 2},
      {"lost before the first check", {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::ScopedLogCapture cap;
    // Declared before the watchdog, whose callbacks hold references to both, so that they outlive
    // its thread.
    FakeParent parent(c.ids);
    LostFlag lost;
    {
      ParentWatchdog dog(
          milliseconds(5), 4711, [&] { lost.Set(); }, [&] { return parent.Read(); });
      ASSERT_TRUE(lost.Wait());
    }
    EXPECT_EQ(lost.Count(), 1);
    // The block above has joined the watchdog, so the count is final. For {4711, 4711, 1} the
    // first two reads match the initial parent and the third is the loss, which makes 3.
    EXPECT_EQ(parent.Reads(), c.readsUntilLost) << "the watchdog must stop watching after a loss";
    auto lose = cap->Find("lose parent process");
    ASSERT_EQ(lose.size(), 1u);
    EXPECT_EQ(lose[0].level, log::Level::kError);
    EXPECT_EQ(lose[0].module, "DEFAULT");
    auto firstCheck = cap->Find("ppid of tessaryn-hwd:" + std::to_string(c.ids[0]));
    ASSERT_FALSE(firstCheck.empty());
    EXPECT_EQ(firstCheck[0].level, log::Level::kDebug);
  }
}

TEST(ParentWatchdogTest, SameParentKeepsRunning) {
  log::testing::ScopedLogCapture cap;
  FakeParent parent({4711});
  LostFlag lost;
  {
    ParentWatchdog dog(
        milliseconds(2), 4711, [&] { lost.Set(); }, [&] { return parent.Read(); });
    ASSERT_TRUE(parent.WaitReads(5));
  }
  EXPECT_EQ(lost.Count(), 0);
  // WaitReads can return before the fifth read has been logged. Leaving the block joins the
  // thread, so that line is in by now; further checks may have run meanwhile, hence "at least".
  EXPECT_GE(cap->Find("ppid of tessaryn-hwd:4711").size(), 5u);
  EXPECT_TRUE(cap->Find("lose parent process").empty());
}

TEST(ParentWatchdogTest, DestructionWakesAWaitingWatchdog) {
  FakeParent parent({4711});
  {
    // With a period of an hour, the test ends promptly only if the destructor wakes the waiting
    // thread; a plain sleep would hold the join for the whole hour.
    ParentWatchdog dog(
        std::chrono::hours(1), 4711, [] {}, [&] { return parent.Read(); });
  }
  EXPECT_EQ(parent.Reads(), 0u);  // no check before the first period has passed
}

// A job that runs until stopped and reports its stop on a descriptor.
class ReportingJob final : public jobmng::BaseDaemonJob {
 public:
  explicit ReportingJob(int reportFd) : BaseDaemonJob("TEST_DAEMONJOB", 1), reportFd_(reportFd) {}
  void Start(std::stop_token ctx) override {
    if (!CASToRunningTrue()) return;
    sync::MutexLock lock(mu_);
    // Ends on Stop or on a stop request through the token, whichever comes first.
    cv_.wait(lock, ctx, [&]() REQUIRES(mu_) { return stopped_; });
    (void)CASToRunningFalse();
  }
  void Stop() override {
    {
      // Setting the flag under the lock closes the gap between Start's test of it and its going to
      // sleep, where the notification would otherwise be missed.
      sync::MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    (void)!::write(reportFd_, "stopped\n", 8);
  }
  // Nothing to wait for: Stop has written its report by the time it returns.
  void Wait() override {}

 private:
  const int reportFd_;
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

TEST(OrderlyStopTest, StopsJobsClosesCaptureAndExitsWithStatus) {
  TempDir dir;
  const fs::path report = dir.Path() / "report.txt";
  int status = RunInChild([&] {
    if (!RedirectStdErr((dir.Path() / "hwd.stderr.log").string())) ::_exit(10);
    int fd = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    auto jobs = jobmng::NewJobManager(std::chrono::hours(1));
    auto job = std::make_shared<ReportingJob>(fd);
    if (!jobs->RegisterDaemonJob(job)) ::_exit(11);
    jobs->StartAllDaemonJob();
    while (!job->IsRunning()) std::this_thread::sleep_for(milliseconds(1));
    // The number is saved because the handle reads -1 once closed, and the check below needs it to
    // see that the descriptor itself is gone, not merely forgotten.
    const int captureFd = CaptureFileHandle();
    // Another stop path got to the capture file first: it is closed once, and
    // this stop closes nothing twice.
    std::thread([] { CloseCaptureFile(); }).join();
    if (::fcntl(captureFd, F_GETFD) != -1 || CaptureFileHandle() != -1) ::_exit(12);
    // Does not return, so the child's usual exit with 0 is never reached and a status of 7 can
    // only come from here.
    OrderlyStop(*jobs, 7);
  });
  EXPECT_EQ(status, 7);
  // An exact match, so a job that was stopped twice would fail the test as well as one that was
  // never stopped.
  EXPECT_EQ(ReadFile(report), "stopped\n");
}

}  // namespace
}  // namespace tessaryn::entry
