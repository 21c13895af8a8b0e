#include "pkg/ipc/event_handler.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/ipc/node.h"
#include "lib/ipc/records.h"
#include "lib/ipc/testing/fake_parent.h"
#include "pkg/device_token/constants.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/ipc/constants.h"
#include "pkg/ipc/descriptors.h"
#include "pkg/jobmng/jobmng.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::ipcjob {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Generous bound for waiting on something the job does on its own threads.
constexpr auto kEventWait = 20s;
// A heartbeat period that never elapses within a test.
constexpr jobmng::Duration kNoHeartbeats = std::chrono::hours(1);

// Polls `done` until it holds or kEventWait has passed; true when it held.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using ipc::testing::FakeParent;
using ipc::testing::Frame;
using ipc::testing::MakeHighPipe;
using ipc::testing::MoveHigh;
using ipc::testing::PipeFds;

// The fake parent's ends for the agent as the link takes them.
ipc::Handle HandleOf(PipeFds agentEnds) {
  ipc::Handle handle;
  handle.emplace_back(agentEnds.readFd, "agent read end");
  handle.emplace_back(agentEnds.writeFd, "agent write end");
  return handle;
}

// The same ends as a start-time note that finds both open; the job takes
// them over.
InheritedDescriptors NoteOf(PipeFds agentEnds) {
  return InheritedDescriptors{.read = {.fd = agentEnds.readFd, .open = true},
                              .write = {.fd = agentEnds.writeFd, .open = true}};
}

std::vector<std::uint16_t> EventTypes(const std::vector<Frame>& frames) {
  std::vector<std::uint16_t> out;
  for (const auto& f : frames) out.push_back(f.eventType);
  return out;
}

// Stands in for the token sync job: counts its passes and the threads they
// ran on.
class FakeTokenSync final : public jobmng::BaseCronJob {
 public:
  explicit FakeTokenSync(std::string name = std::string(device_token::kJobName))
      : BaseCronJob(std::move(name), std::chrono::hours(1), jobmng::Clock::now()) {}
  void Do(std::stop_token ctx) override {
    sync::MutexLock lock(mu_);
    threads_.push_back(std::this_thread::get_id());
    cv_.notify_all();
    // A pass on a silent server: held until its context is cancelled.
    if (hang_) cv_.wait(lock, ctx, [] { return false; });
  }
  void Hang() {
    sync::MutexLock lock(mu_);
    hang_ = true;
  }
  int Passes() {
    sync::MutexLock lock(mu_);
    return static_cast<int>(threads_.size());
  }
  std::vector<std::thread::id> Threads() {
    sync::MutexLock lock(mu_);
    return threads_;
  }
  bool WaitForPasses(int n) {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&]() REQUIRES(mu_) { return static_cast<int>(threads_.size()) >= n; });
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::thread::id> threads_ GUARDED_BY(mu_);
  bool hang_ GUARDED_BY(mu_) = false;
};

// A periodic pass that stays under way until its context is cancelled.
class BlockingCronJob final : public jobmng::BaseCronJob {
 public:
  BlockingCronJob() : BaseCronJob("BLOCKING_CRONJOB", std::chrono::hours(1), jobmng::Clock::now() - 1h) {}
  void Do(std::stop_token ctx) override {
    sync::MutexLock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, ctx, [] { return false; });
    returned_ = true;
  }
  bool WaitEntered() {
    sync::MutexLock lock(mu_);
    return cv_.wait_for(lock, kEventWait, [&]() REQUIRES(mu_) { return entered_; });
  }
  bool Returned() {
    sync::MutexLock lock(mu_);
    return returned_;
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool entered_ GUARDED_BY(mu_) = false;
  bool returned_ GUARDED_BY(mu_) = false;
};

class FakeDaemonJob final : public jobmng::BaseDaemonJob {
 public:
  explicit FakeDaemonJob(std::string name) : BaseDaemonJob(std::move(name), 10) {}
  void Start(std::stop_token /*ctx*/) override {}
  void Stop() override { stops_.fetch_add(1); }
  void Wait() override {}
  int Stops() const { return stops_.load(); }

 private:
  std::atomic<int> stops_{0};
};

// One job under test with everything around it: a capturing logger, the
// fake parent on real pipes, a job manager of its own with a fake token sync
// job, and recorders for the stop and trust calls. Teardown order matters:
// the run ends, the parent closes its write end (ending the link's pending
// read), the job goes (closing the link), then the parent reads to the end.
class Harness {
 public:
  struct Options {
    jobmng::Duration heartbeatPeriod = kNoHeartbeats;
    jobmng::Duration scheduleInterval = std::chrono::hours(1);
    log::Level logLevel = log::Level::kDebug;
    bool viaNote = false;  // hand the pipes over as a start-time note
    bool announceWhenMade = false;
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options options) : capture_(options.logLevel) {
    g::ResetStoreForTest();
    manager_ = std::make_unique<jobmng::JobManager>(options.scheduleInterval);
    EXPECT_TRUE(manager_->RegisterCronJob(sync).has_value());

    Settings settings{
        .heartbeatPeriod = options.heartbeatPeriod,
        .stop = [this](int status) { StopAsTheAgentDoes(status); },
        .setTrustedCA = [this](const std::vector<std::string>& ca) { RecordTrust(ca); },
        .announceWhenMade = options.announceWhenMade,
    };
    auto made = options.viaNote
                    ? NewEventHandlerDaemonJob(NoteOf(parent.TakeAgentEnds()), *manager_, std::move(settings))
                    : NewEventHandlerDaemonJob(HandleOf(parent.TakeAgentEnds()), *manager_, std::move(settings));
    EXPECT_TRUE(made.has_value()) << made.error().Text();
    if (made) job = std::move(*made);

    // Handlers ignore the node they are given; direct calls pass this one.
    auto spare = ipc::CreateNode(std::nullopt, false);
    EXPECT_TRUE(spare.has_value());
    if (spare) spareNode_ = std::move(*spare);
  }
  ~Harness() { (void)Finish(); }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Starts a run on a thread of the test's own, as the job manager would
  // (Start, then Wait), and waits for its start event.
  void StartRun() {
    if (runner_.joinable()) runner_.join();
    EventHandlerDaemonJob* j = job.get();
    ++runs_;
    runner_ = std::jthread([j](std::stop_token ctx) {
      j->Start(ctx);
      j->Wait();
    });
    const auto frames = parent.WaitForEvents(ipc::Event_ChildToParent_Start, runs_);
    ASSERT_EQ(std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.eventType == 2; }), runs_)
        << "no start event";
  }
  // One quit event fewer will reach the parent.
  void ExpectLostQuit() { ++lostQuits_; }
  // Cancels the context the run was started with.
  void CancelRunContext() {
    runner_.request_stop();
    if (runner_.joinable()) runner_.join();
  }

  // Calls the handler directly, on this thread, with `json` decoded as the
  // link would decode it.
  void Deliver(std::uint16_t eventType, const std::string& json) {
    auto record = ipc::DecodeRecord(eventType, json);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    DeliverRecord(eventType, std::move(*record));
  }
  void DeliverRecord(std::uint16_t eventType, std::optional<ipc::Record> record) {
    auto result = job->OnEventIPCJson(*spareNode_, ipc::DataJson{.EventType = eventType, .Data = std::move(record)});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value()) << "the handler never replies";
  }

  // Ends everything and returns every frame the agent sent. Each run's quit
  // event is awaited first: closing the link drops frames still queued.
  std::vector<Frame> Finish() {
    if (job) job->Stop();
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
    parent.Resume();
    (void)parent.WaitForEvents(ipc::Event_ChildToParent_Quit, runs_ - lostQuits_);
    parent.CloseToAgent();
    job.reset();
    manager_.reset();  // the registry may hold the job too
    if (spareNode_) {
      (void)spareNode_->Close();
      spareNode_.reset();
    }
    return parent.AllFrames();
  }

  std::vector<int> ExitStatuses() {
    sync::MutexLock lock(recordMu_);
    return exits_;
  }
  bool WaitForExit() {
    sync::MutexLock lock(recordMu_);
    return recordCv_.wait_for(lock, kEventWait, [&]() REQUIRES(recordMu_) { return !exits_.empty(); });
  }
  // Runs at the moment the handler ends the process.
  void OnExit(std::function<void()> probe) {
    sync::MutexLock lock(recordMu_);
    exitProbe_ = std::move(probe);
  }
  std::vector<std::vector<std::string>> TrustCalls() {
    sync::MutexLock lock(recordMu_);
    return trustCalls_;
  }

  jobmng::JobManager& Manager() { return *manager_; }
  // Returns once every out-of-turn pass asked for so far has run: they run
  // one after the other, so a probe asked for now runs after all of them.
  void SettlePasses() {
    if (!probe_) {
      probe_ = std::make_shared<FakeTokenSync>("PROBE_CRONJOB");
      EXPECT_TRUE(manager_->RegisterCronJob(probe_).has_value());
    }
    const int before = probe_->Passes();
    manager_->RequestCronJobOnce("PROBE_CRONJOB");
    ASSERT_TRUE(probe_->WaitForPasses(before + 1));
  }
  log::testing::CaptureLogger& Log() { return *capture_; }
  // Captured lines of the module "IPC".
  std::vector<log::testing::CapturedLine> IpcLines() {
    std::vector<log::testing::CapturedLine> out;
    for (auto& line : capture_->Lines()) {
      if (line.module == "IPC") out.push_back(std::move(line));
    }
    return out;
  }

  // Members in construction order; the capture outlives every thread.
 private:
  log::testing::ScopedLogCapture capture_;

 public:
  FakeParent parent{kEventWait};
  std::shared_ptr<FakeTokenSync> sync = std::make_shared<FakeTokenSync>();
  std::shared_ptr<EventHandlerDaemonJob> job;

 private:
  // What the agent's stop sequence (entry::OrderlyStop, tested with the
  // entry) does to the jobs, then the status it would end with, recorded.
  void StopAsTheAgentDoes(int status) {
    manager_->StopCronJobSchedule();
    manager_->StopAllDaemonJob();
    RecordExit(status);
  }
  void RecordExit(int status) {
    sync::MutexLock lock(recordMu_);
    if (exitProbe_) exitProbe_();
    exits_.push_back(status);
    recordCv_.notify_all();
  }
  void RecordTrust(const std::vector<std::string>& ca) {
    sync::MutexLock lock(recordMu_);
    trustCalls_.push_back(ca);
  }

  std::unique_ptr<jobmng::JobManager> manager_;
  std::shared_ptr<FakeTokenSync> probe_;  // see SettlePasses
  std::unique_ptr<ipc::Node> spareNode_;
  std::jthread runner_;
  std::size_t runs_ = 0;       // runs started by StartRun
  std::size_t lostQuits_ = 0;  // quit events the test made fail
  sync::Mutex recordMu_;
  std::condition_variable_any recordCv_;
  std::vector<int> exits_ GUARDED_BY(recordMu_);
  std::function<void()> exitProbe_ GUARDED_BY(recordMu_);
  std::vector<std::vector<std::string>> trustCalls_ GUARDED_BY(recordMu_);
};

class EventHandlerTest : public ::testing::Test {
 protected:
  // Writes to a pipe whose reader is gone must fail, not end the test.
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

constexpr std::string_view kEmptyJson = R"({"Placeholder":0})";

// --- Creation ---------------------------------------------------------------

TEST_F(EventHandlerTest, NameAndPriority) {
  Harness h;
  ASSERT_NE(h.job, nullptr);
  EXPECT_EQ(h.job->DaemonJobName(), "IPC_EVENT_HANDLER_DAEMONJOB");
  EXPECT_EQ(h.job->Priority(), 97);
  EXPECT_FALSE(h.job->IsRunning());
}

TEST_F(EventHandlerTest, DescriptorNotOpenAtStartFailsCreation) {
  struct Case {
    const char* name;
    bool readOpen;
    bool writeOpen;
    std::string want;
  };
  const Case cases[] = {
      {"descriptor 3 missing", false, true, "failed to open /proc/self/fd/3: failed to create ipc daemon job"},
      {"descriptor 4 missing", true, false, "failed to open /proc/self/fd/4: failed to create ipc daemon job"},
      {"both missing", false, false, "failed to open /proc/self/fd/3: failed to create ipc daemon job"},
  };
  jobmng::JobManager manager(std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InheritedDescriptors note{.read = {.fd = kParentReadFd, .open = c.readOpen},
                                    .write = {.fd = kParentWriteFd, .open = c.writeOpen}};
    auto made = NewEventHandlerDaemonJob(note, manager, Settings{});
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Text(), c.want);
    EXPECT_TRUE(made.error().Is(ErrCreateJob()));
  }
}

TEST_F(EventHandlerTest, LinkFailureIsWrapped) {
  jobmng::JobManager manager(std::chrono::hours(1));
  const PipeFds p = MakeHighPipe();
  ipc::Handle oneFile;
  oneFile.emplace_back(p.readFd, "only one");
  ::close(p.writeFd);
  auto made = NewEventHandlerDaemonJob(std::move(oneFile), manager, Settings{});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Text(), "handle not support: failed to create ipc daemon job");
  EXPECT_TRUE(made.error().Is(ErrCreateJob()));
}

TEST_F(EventHandlerTest, DescriptorsNotedOpenCarryTheLink) {
  Harness h(Harness::Options{.viaNote = true});
  ASSERT_NE(h.job, nullptr);
  h.StartRun();
  EXPECT_THAT(EventTypes(h.Finish()), ElementsAre(2, 4));
}

// The production factory in a child process whose descriptors 3 and 4 are
// set up per case before the start-time note is taken.
TEST_F(EventHandlerTest, ProductionFactoryUsesTheStartTimeNote) {
  struct Case {
    const char* name;
    bool fd3Open;
    bool fd4Open;
    std::string want;
  };
  const Case cases[] = {
      {"no descriptors", false, false, "failed to open /proc/self/fd/3: failed to create ipc daemon job"},
      {"only descriptor 3", true, false, "failed to open /proc/self/fd/4: failed to create ipc daemon job"},
      {"only descriptor 4", false, true, "failed to open /proc/self/fd/3: failed to create ipc daemon job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PipeFds result = MakeHighPipe();
    const int devNull = MoveHigh(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_GE(devNull, 10);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Child: only async-signal-safe steps until the note; the parent test
      // process has no other thread at this point.
      ::close(result.readFd);
      if (c.fd3Open)
        ::dup2(devNull, kParentReadFd);
      else
        ::close(kParentReadFd);
      if (c.fd4Open)
        ::dup2(devNull, kParentWriteFd);
      else
        ::close(kParentWriteFd);
      const InheritedDescriptors note = NoteInheritedDescriptors();
      bool cloexecOk = true;
      for (const InheritedDescriptor& d : {note.read, note.write}) {
        if (d.open) cloexecOk = cloexecOk && (::fcntl(d.fd, F_GETFD) & FD_CLOEXEC) != 0;
      }
      auto made = NewEventHandlerDaemonJob();
      std::string out = cloexecOk ? "cloexec ok|" : "cloexec missing|";
      out += made ? std::string("created") : made.error().Text();
      (void)ipc::testing::WriteFd(result.writeFd, out);
      ::_exit(0);
    }
    ::close(result.writeFd);
    ::close(devNull);
    std::string got;
    std::array<char, 256> buf{};
    ssize_t n = 0;
    while ((n = ::read(result.readFd, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    ::close(result.readFd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(got, "cloexec ok|" + c.want);
  }
}

// --- Runs: start, heartbeats, quit --------------------------------------------

TEST_F(EventHandlerTest, StartEventAtOnceThenSteadyHeartbeats) {
  Harness h(Harness::Options{.heartbeatPeriod = 20ms});
  h.StartRun();
  ASSERT_GE(h.parent.WaitForFrames(4).size(), 4U);
  const std::vector<Frame> frames = h.Finish();
  ASSERT_GE(frames.size(), 5U);

  const Frame& start = frames.front();
  EXPECT_EQ(start.totalSize, 49U);
  EXPECT_EQ(start.headerSize, 8U);
  EXPECT_EQ(start.version, 1U);
  EXPECT_EQ(start.sequenceNum, 1U);
  EXPECT_EQ(start.sequenceNumReply, 0U);
  EXPECT_EQ(start.dataType, 1U);
  EXPECT_EQ(start.eventType, 2U);
  EXPECT_EQ(start.replyRequest, 0U);
  EXPECT_EQ(start.data, kEmptyJson);

  std::size_t heartbeats = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].sequenceNum, i + 1);
    EXPECT_EQ(frames[i].data, kEmptyJson);
    if (i == 0) continue;
    if (i + 1 == frames.size()) {
      EXPECT_EQ(frames[i].eventType, 4U) << "the run ends with the quit event";
    } else {
      EXPECT_EQ(frames[i].eventType, 1U);
      ++heartbeats;
    }
  }
  EXPECT_EQ(h.Log().Find("send child process heartbeat event to parent process").size(), heartbeats);
  for (const auto& line : h.Log().Find("send child process heartbeat event to parent process")) {
    EXPECT_EQ(line.level, log::Level::kDebug);
    EXPECT_EQ(line.module, "IPC");
  }
}

TEST_F(EventHandlerTest, StartStopSequences) {
  enum class Step { kStartRun, kStartAgain, kStop, kCancelRunContext };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::uint16_t> events;
  };
  const std::vector<Case> cases = {
      {"stop once", {Step::kStartRun, Step::kStop}, {2, 4}},
      {"second start while running", {Step::kStartRun, Step::kStartAgain, Step::kStop}, {2, 4}},
      {"second stop", {Step::kStartRun, Step::kStop, Step::kStop}, {2, 4}},
      {"start after stop", {Step::kStartRun, Step::kStop, Step::kStartRun, Step::kStop}, {2, 4, 2, 4}},
      {"stop before any start", {Step::kStop}, {}},
      {"run context cancelled", {Step::kStartRun, Step::kCancelRunContext, Step::kStop}, {2, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Step step : c.steps) {
      switch (step) {
        case Step::kStartRun:
          h.StartRun();
          EXPECT_TRUE(h.job->IsRunning());
          break;
        case Step::kStartAgain:
          h.job->Start(std::stop_token{});  // returns at once: a run is under way
          EXPECT_TRUE(h.job->IsRunning());
          break;
        case Step::kStop:
          h.job->Stop();
          EXPECT_FALSE(h.job->IsRunning());
          break;
        case Step::kCancelRunContext:
          h.CancelRunContext();
          EXPECT_FALSE(h.job->IsRunning());
          break;
      }
    }
    // Once Stop has returned the quit event is queued: it is on the pipe
    // without any further action.
    EXPECT_EQ(h.parent.WaitForFrames(c.events.size()).size(), c.events.size());
    const std::vector<Frame> frames = h.Finish();
    EXPECT_EQ(EventTypes(frames), c.events);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequenceNum, i + 1);
  }
}

// A parent that stops reading fills the pipe and then the link's outbound
// queue: sends fail, are logged with the error, and the run goes on.
TEST_F(EventHandlerTest, SendFailuresAreLoggedAndTheRunGoesOn) {
  Harness h(Harness::Options{.heartbeatPeriod = 50us});
  h.StartRun();
  h.parent.Pause();
  const std::string heartbeatFailed = "failed to send child process heartbeat event to parent process";
  ASSERT_TRUE(WaitUntil([&] { return h.Log().Find(heartbeatFailed).size() >= 2; }));
  const auto failures = h.Log().Find(heartbeatFailed);
  EXPECT_EQ(failures[0].level, log::Level::kError);
  EXPECT_EQ(failures[0].module, "IPC");
  EXPECT_EQ(failures[0].error, "OutboundQueue full");
  EXPECT_TRUE(h.job->IsRunning());

  // Still full, as nothing drains while the parent does not read: the quit
  // event is lost, and the run ends all the same.
  h.job->Stop();
  h.ExpectLostQuit();
  EXPECT_FALSE(h.job->IsRunning());
  const auto quitFailed = h.Log().Find("failed to send child process quit event to parent process");
  ASSERT_EQ(quitFailed.size(), 1U);
  EXPECT_EQ(quitFailed[0].level, log::Level::kError);
  EXPECT_EQ(quitFailed[0].error, "OutboundQueue full");
}

// --- Parent heartbeat -----------------------------------------------------------

TEST_F(EventHandlerTest, ParentHeartbeatOnlyLogs) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "while running" : "while not running");
    Harness h;
    if (running) h.StartRun();
    ASSERT_TRUE(h.parent.Send(ipc::Event_ParentToChild_Heartbeat, kEmptyJson));
    ASSERT_TRUE(WaitUntil([&] { return !h.Log().Find("receive heartbeat from parent process").empty(); }));
    const std::vector<Frame> frames = h.Finish();

    const auto lines = h.IpcLines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, log::Level::kDebug);
    EXPECT_EQ(lines[0].message, "receive heartbeat from parent process");
    const std::vector<std::uint16_t> wantEvents =
        running ? std::vector<std::uint16_t>{2, 4} : std::vector<std::uint16_t>{};
    EXPECT_EQ(EventTypes(frames), wantEvents);
    EXPECT_EQ(h.sync->Passes(), 0);
    EXPECT_EQ(g::GetParentProcCtx().String(), g::ParentProcCtx{}.String());
  }
}

// --- Quit request -------------------------------------------------------------

TEST_F(EventHandlerTest, QuitStopsEveryJobThroughTheStopSequenceWithStatusOneAndNoQuitEvent) {
  // A short tick, so a scheduled pass is under way when the request comes.
  Harness h(Harness::Options{.scheduleInterval = 5ms});
  auto other = std::make_shared<FakeDaemonJob>("OTHER_DAEMONJOB");
  auto blocking = std::make_shared<BlockingCronJob>();
  ASSERT_TRUE(h.Manager().RegisterDaemonJob(h.job).has_value());
  ASSERT_TRUE(h.Manager().RegisterDaemonJob(other).has_value());
  ASSERT_TRUE(h.Manager().RegisterCronJob(blocking).has_value());
  h.StartRun();
  h.Manager().StartCronJobSchedule();
  ASSERT_TRUE(blocking->WaitEntered());

  struct AtExit {
    bool passReturned = false;
    int otherStops = 0;
    bool selfRunning = true;
    std::size_t framesSent = 0;
  };
  AtExit atExit;
  h.OnExit([&] {
    atExit.passReturned = blocking->Returned();
    atExit.otherStops = other->Stops();
    atExit.selfRunning = h.job->IsRunning();
    atExit.framesSent = h.parent.WaitForFrames(0).size();
  });

  ASSERT_TRUE(h.parent.Send(ipc::Event_ParentToChild_Quit, kEmptyJson));
  ASSERT_TRUE(h.WaitForExit());

  EXPECT_THAT(h.ExitStatuses(), ElementsAre(1));
  EXPECT_TRUE(h.Log().Has(log::Level::kInfo, "receive quit notification from parent process"));
  EXPECT_TRUE(atExit.passReturned) << "the schedule's context was not cancelled before the exit";
  EXPECT_EQ(atExit.otherStops, 1);
  EXPECT_FALSE(atExit.selfRunning) << "the job's run did not end before the exit";
  EXPECT_EQ(atExit.framesSent, 1U) << "only the start event before the exit";

  // The parent asked to quit: its run ended without a quit event.
  h.ExpectLostQuit();
  EXPECT_EQ(EventTypes(h.Finish()), (std::vector<std::uint16_t>{2}));
}

// --- User session ---------------------------------------------------------------

std::string Session(const std::string& domain, bool logout, const std::string& version = "3.1.0",
                    const std::string& cookies = "[]") {
  return R"({"Domain":")" + domain + R"(","DeviceId":"dev-1","Version":")" + version + R"(","Build":1207,"Logout":)" +
         (logout ? "true" : "false") + R"(,"Cookie":)" + cookies + "}";
}

TEST_F(EventHandlerTest, SignedInStateChangeRunsOneTokenSync) {
  Harness h;
  struct Step {
    const char* name;
    std::string json;
    bool wantLogin;
    std::string wantVersion;
    int wantPasses;
  };
  const Step steps[] = {
      {"first sign-in", Session("https://corp.example.com", false), true, "3.1.0", 1},
      {"same session again", Session("https://corp.example.com", false, "3.1.1"), true, "3.1.1", 1},
      {"sign-out", Session("https://corp.example.com", true, "3.1.1"), false, "3.1.1", 2},
      {"signed out again", Session("https://corp.example.com", true, "3.1.2"), false, "3.1.2", 2},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, s.json);
    const g::ParentProcCtx ctx = g::GetParentProcCtx();
    EXPECT_EQ(ctx.IsLogin, s.wantLogin);
    EXPECT_EQ(ctx.TessarynVersion, s.wantVersion);
    EXPECT_EQ(ctx.Domain, "https://corp.example.com");
    EXPECT_EQ(ctx.DeviceID, "dev-1");
    EXPECT_EQ(ctx.TessarynBuild, 1207);
    h.SettlePasses();
    EXPECT_EQ(h.sync->Passes(), s.wantPasses);
  }
  // Out of turn: on the job manager's thread, not on the handling one.
  for (const auto& id : h.sync->Threads()) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_THAT(h.Log().Find("invalid user token"), IsEmpty());
}

TEST_F(EventHandlerTest, InvalidSessionChangesNothing) {
  struct Case {
    const char* name;
    std::string json;
  };
  const Case cases[] = {
      {"empty device id", R"({"Domain":"corp.example.com","DeviceId":"","Version":"3.1.0","Build":5,"Logout":true})"},
      {"build 0", R"({"Domain":"corp.example.com","DeviceId":"d","Version":"3.1.0","Build":0,"Logout":true})"},
      {"build missing", R"({"Domain":"corp.example.com","DeviceId":"d","Version":"3.1.0","Logout":true})"},
      {"empty domain", R"({"Domain":"","DeviceId":"d","Version":"3.1.0","Build":5,"Logout":true})"},
      {"empty version", R"({"Domain":"corp.example.com","DeviceId":"d","Version":"","Build":5,"Logout":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session("https://corp.example.com", false));
    const std::string before = g::GetParentProcCtx().String();
    h.SettlePasses();
    ASSERT_EQ(h.sync->Passes(), 1);

    // Logout true: a wrongly published context would also run a token sync.
    h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, c.json);
    const auto errors = h.Log().Find("invalid user token");
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].level, log::Level::kError);
    EXPECT_EQ(errors[0].module, "IPC");
    EXPECT_EQ(errors[0].error, "lack of necessary field in ParentProcCtx");
    EXPECT_EQ(g::GetParentProcCtx().String(), before);
    h.SettlePasses();
    EXPECT_EQ(h.sync->Passes(), 1);
  }
}

TEST_F(EventHandlerTest, SessionPayloadOfWrongKindOrMissing) {
  Harness h;
  h.DeliverRecord(ipc::Event_ParentToChild_UpdateUserToken, std::nullopt);
  EXPECT_THAT(h.IpcLines(), IsEmpty()) << "no record: nothing at all";

  h.DeliverRecord(ipc::Event_ParentToChild_UpdateUserToken, ipc::Record(ipc::DataJson_Empty{}));
  EXPECT_TRUE(h.Log().Has(log::Level::kError, "invalid data format in Event_ParentToChild_UpdateUserToken event"));
  EXPECT_EQ(g::GetParentProcCtx().String(), g::ParentProcCtx{}.String());
  h.SettlePasses();
  EXPECT_EQ(h.sync->Passes(), 0);
}

TEST_F(EventHandlerTest, BareDomainGetsHttpsScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"corp.example.com", "https://corp.example.com"},
      {"http://corp.example.com", "http://corp.example.com"},
      {"https://corp.example.com:8443/base", "https://corp.example.com:8443/base"},
  };
  for (const auto& [given, want] : cases) {
    SCOPED_TRACE(given);
    Harness h;
    h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session(given, false));
    EXPECT_EQ(g::GetParentProcCtx().Domain, want);
  }
}

TEST_F(EventHandlerTest, CookiesAreMappedFieldByField) {
  Harness h;
  const std::string cookies =
      R"([{"Name":"sid","Value":"v1","Path":"/","Domain":"corp.example.com","Expires":0,"MaxAge":3600,)"
      R"("Secure":true,"HttpOnly":true,"SameSite":3},)"
      R"({"Name":"lang","Value":"en","Expires":1700000000,"MaxAge":-1,"SameSite":1},)"
      R"({"Name":"far","Value":"x","Expires":9223372036854775807},)"
      R"({"Name":"past","Value":"y","Expires":-86400}])";
  h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", false, "3.1.0", cookies));

  const auto got = g::GetParentProcCtx().Cookies;
  ASSERT_EQ(got.size(), 4U);
  using std::chrono::system_clock;
  EXPECT_EQ(got[0].Name, "sid");
  EXPECT_EQ(got[0].Value, "v1");
  EXPECT_EQ(got[0].Path, "/");
  EXPECT_EQ(got[0].Domain, "corp.example.com");
  EXPECT_EQ(got[0].Expires, system_clock::time_point{}) << "0 is the epoch itself, not 'never expires'";
  EXPECT_EQ(got[0].MaxAge, 3600);
  EXPECT_TRUE(got[0].Secure);
  EXPECT_TRUE(got[0].HttpOnly);
  EXPECT_EQ(got[0].SameSite, 3);

  EXPECT_EQ(got[1].Name, "lang");
  EXPECT_EQ(got[1].Path, "");
  EXPECT_EQ(got[1].Expires, system_clock::time_point{std::chrono::seconds(1700000000)});
  EXPECT_EQ(got[1].MaxAge, -1);
  EXPECT_FALSE(got[1].Secure);
  EXPECT_EQ(got[1].SameSite, 1);

  // Beyond the clock's range: clamped, never an overflow.
  EXPECT_EQ(got[2].Expires, system_clock::time_point::max());
  EXPECT_EQ(got[3].Expires, system_clock::time_point{} - std::chrono::seconds(86400));
}

// Through the real link: keys in any letter case, unknown keys ignored, and
// the token sync on the link's event thread.
TEST_F(EventHandlerTest, SessionOverTheLinkWithKeysInAnyCase) {
  Harness h;
  ASSERT_TRUE(h.parent.Send(ipc::Event_ParentToChild_UpdateUserToken,
                            R"({"domain":"corp.example.com","DEVICEID":"dev-9","version":"3.2.0","bUiLd":77,)"
                            R"("logout":false,"cookie":[{"name":"sid","VALUE":"v","expires":0}],"Extra":{"a":1}})"));
  ASSERT_TRUE(h.sync->WaitForPasses(1));
  const g::ParentProcCtx ctx = g::GetParentProcCtx();
  EXPECT_EQ(ctx.Domain, "https://corp.example.com");
  EXPECT_EQ(ctx.DeviceID, "dev-9");
  EXPECT_EQ(ctx.TessarynVersion, "3.2.0");
  EXPECT_EQ(ctx.TessarynBuild, 77);
  EXPECT_TRUE(ctx.IsLogin);
  ASSERT_EQ(ctx.Cookies.size(), 1U);
  EXPECT_EQ(ctx.Cookies[0].Name, "sid");
  EXPECT_EQ(ctx.Cookies[0].Value, "v");
  EXPECT_NE(h.sync->Threads().at(0), std::this_thread::get_id());
  EXPECT_THAT(EventTypes(h.Finish()), IsEmpty()) << "nothing is answered to the parent";
}

TEST_F(EventHandlerTest, SessionDebugLineNeverShowsCookieValues) {
  Harness h;
  const std::string cookies = R"([{"Name":"sid","Value":"s3cr3t-one"},{"Name":"csrf","Value":"s3cr3t-two"}])";
  h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", false, "3.1.0", cookies));
  // Also when the session is then refused.
  h.Deliver(ipc::Event_ParentToChild_UpdateUserToken,
            R"({"Domain":"","DeviceId":"d","Version":"1","Build":1,"Cookie":[{"Name":"sid","Value":"s3cr3t-one"}]})");

  const auto lines = h.IpcLines();
  std::size_t sessionLines = 0;
  for (const auto& line : lines) {
    SCOPED_TRACE(line.message);
    EXPECT_THAT(line.message, Not(HasSubstr("s3cr3t")));
    for (const auto& field : line.fields) EXPECT_THAT(field.value, Not(HasSubstr("s3cr3t")));
    if (line.message.starts_with("receive user session from parent process, ")) {
      ++sessionLines;
      EXPECT_EQ(line.level, log::Level::kDebug);
      EXPECT_THAT(line.message, HasSubstr(R"("Name":"sid")"));
      EXPECT_THAT(line.message, HasSubstr(R"("Value":"")"));
    }
  }
  EXPECT_EQ(sessionLines, 2U);
  // The store keeps the values: only the log line is blanked.
  EXPECT_EQ(g::GetParentProcCtx().Cookies.at(0).Value, "s3cr3t-one");
}

TEST_F(EventHandlerTest, NoDebugLinesAtInfoLevel) {
  Harness h(Harness::Options{.logLevel = log::Level::kInfo});
  h.Deliver(ipc::Event_ParentToChild_Heartbeat, std::string(kEmptyJson));
  h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", false));
  h.Deliver(ipc::Event_ParentToChild_UpdateCompanyInfo,
            R"({"Code":"C","SelfSignedCA":["ca"],"EnableSelfSignedCA":true})");
  for (const auto& line : h.Log().Lines()) {
    SCOPED_TRACE(line.message);
    EXPECT_LE(line.level, log::Level::kInfo);
  }
  // The work is done all the same.
  EXPECT_TRUE(g::GetParentProcCtx().IsLogin);
  EXPECT_EQ(g::GetCompanyTrust(), (g::CompanyTrust{.SelfSignedCA = {"ca"}, .EnableSelfSignedCA = true}));
}

TEST_F(EventHandlerTest, TrustedCAChangeWhileSignedInAsksForOnePass) {
  struct Step {
    const char* name;
    std::uint16_t event;
    std::string json;
    int wantPasses;
  };
  const std::string ca1 = R"({"Code":"C","SelfSignedCA":["ca1"],"EnableSelfSignedCA":true})";
  const std::string ca2 = R"({"Code":"C","SelfSignedCA":["ca1","ca2"],"EnableSelfSignedCA":true})";
  const Step steps[] = {
      {"CA while signed out", ipc::Event_ParentToChild_UpdateCompanyInfo, ca1, 0},
      {"sign-in", ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", false), 1},
      {"same CA list again", ipc::Event_ParentToChild_UpdateCompanyInfo, ca1, 1},
      {"other fields only", ipc::Event_ParentToChild_UpdateCompanyInfo,
       R"({"Code":"D","Name":"n","SelfSignedCA":["ca1"],"EnableSelfSignedCA":true})", 1},
      {"CA added", ipc::Event_ParentToChild_UpdateCompanyInfo, ca2, 2},
      // The switch alone changes neither the trust in force nor the texts
      // the shield agent gets.
      {"switch off, same list", ipc::Event_ParentToChild_UpdateCompanyInfo,
       R"({"Code":"C","SelfSignedCA":["ca1","ca2"],"EnableSelfSignedCA":false})", 2},
      {"switch on again, same list", ipc::Event_ParentToChild_UpdateCompanyInfo, ca2, 2},
      {"switch off, other list: texts change", ipc::Event_ParentToChild_UpdateCompanyInfo,
       R"({"Code":"C","SelfSignedCA":["ca1"],"EnableSelfSignedCA":false})", 3},
      {"switch on, that list: trust changes", ipc::Event_ParentToChild_UpdateCompanyInfo, ca1, 4},
      {"sign-out", ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", true), 5},
      {"CA change while signed out", ipc::Event_ParentToChild_UpdateCompanyInfo, ca2, 5},
  };
  Harness h;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    h.Deliver(s.event, s.json);
    h.SettlePasses();
    EXPECT_EQ(h.sync->Passes(), s.wantPasses);
  }
}

TEST_F(EventHandlerTest, QuitIsHandledWhileAPassHangs) {
  Harness h;
  h.sync->Hang();
  // Many sign-in changes while the pass hangs: each handler returns at once,
  // and one pass at most waits behind the hung one.
  for (int i = 0; i < 50; ++i) h.Deliver(ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", i % 2));
  ASSERT_TRUE(h.sync->WaitForPasses(1));
  h.Deliver(ipc::Event_ParentToChild_Heartbeat, std::string(kEmptyJson));
  h.Deliver(ipc::Event_ParentToChild_Quit, std::string(kEmptyJson));
  EXPECT_THAT(h.ExitStatuses(), ElementsAre(1));
  // The quit cancelled the hung pass and dropped the pending one.
  h.SettlePasses();
  EXPECT_EQ(h.sync->Passes(), 1);
}

// --- Company information ----------------------------------------------------------

TEST_F(EventHandlerTest, CompanyInfoTrustAndStore) {
  struct Case {
    const char* name;
    std::string json;
    std::optional<std::vector<std::string>> wantTrust;  // none: SetTrustedCA not called
    std::string wantSaveLine;
  };
  const Case cases[] = {
      {"switch off",
       R"({"Code":"C1","Name":"Acme","Domain":"acme.example","SoftwarePublicKey":"KEY",)"
       R"("SelfSignedCA":["ca1"],"EnableSoftwarePublicKey":true,"EnableSelfSignedCA":false})",
       std::nullopt, "save company info: {C1 Acme acme.example KEY [ca1] true false}"},
      {"switch on, empty list", R"({"Code":"C2","EnableSelfSignedCA":true})", std::vector<std::string>{},
       "save company info: {C2    [] false true}"},
      {"switch on, two certificates",
       R"({"Code":"C3","Name":"Acme","Domain":"acme.example","SoftwarePublicKey":"KEY",)"
       R"("SelfSignedCA":["ca1","ca2"],"EnableSelfSignedCA":true})",
       std::vector<std::string>{"ca1", "ca2"}, "save company info: {C3 Acme acme.example KEY [ca1 ca2] false true}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.Deliver(ipc::Event_ParentToChild_UpdateCompanyInfo, c.json);
    const auto calls = h.TrustCalls();
    if (c.wantTrust) {
      ASSERT_EQ(calls.size(), 1U);
      EXPECT_EQ(calls[0], *c.wantTrust);
    } else {
      EXPECT_THAT(calls, IsEmpty());
    }
    const auto lines = h.IpcLines();
    ASSERT_EQ(lines.size(), 2U);
    EXPECT_EQ(lines[0].level, log::Level::kDebug);
    EXPECT_THAT(lines[0].message, StartsWith("receive company info from parent process, {"));
    EXPECT_EQ(lines[1].level, log::Level::kDebug);
    EXPECT_EQ(lines[1].message, c.wantSaveLine);

    auto record = ipc::DecodeRecord(ipc::Event_ParentToChild_UpdateCompanyInfo, c.json);
    ASSERT_TRUE(record.has_value());
    const auto& info = std::get<ipc::DataJson_CompanyInfo>(*record);
    EXPECT_EQ(g::GetCompanyTrust(),
              (g::CompanyTrust{.SelfSignedCA = info.SelfSignedCA, .EnableSelfSignedCA = info.EnableSelfSignedCA}));
  }
}

TEST_F(EventHandlerTest, CompanyPayloadOfWrongKindOrMissing) {
  Harness h;
  h.DeliverRecord(ipc::Event_ParentToChild_UpdateCompanyInfo, std::nullopt);
  EXPECT_THAT(h.IpcLines(), IsEmpty());

  h.DeliverRecord(ipc::Event_ParentToChild_UpdateCompanyInfo, ipc::Record(ipc::DataJson_Empty{}));
  EXPECT_TRUE(h.Log().Has(log::Level::kError, "invalid data format in Event_ParentToChild_UpdateCompanyInfo event"));
  EXPECT_THAT(h.TrustCalls(), IsEmpty());
  EXPECT_EQ(g::GetCompanyTrust(), g::CompanyTrust{});
}

TEST_F(EventHandlerTest, UnsupportedNumberIsLogged) {
  Harness h;
  h.Deliver(6, std::string(kEmptyJson));
  const auto lines = h.IpcLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "received unsupported event in ipc daemon job");
  EXPECT_EQ(lines[1].level, log::Level::kDebug);
  EXPECT_EQ(lines[1].message, kEmptyJson);
}

// --- The start event before the first run ----------------------------------------

// Made to announce itself, the job sends the start event as soon as the link
// is read, before any run; a session sent then waits (a heartbeat after it
// is handled on the read thread meanwhile) until the run starts, which
// sends no second start event; the run ends with its quit event as ever.
TEST_F(EventHandlerTest, AnnouncedWhenMadeHoldsRecordsUntilTheRunStarts) {
  Harness h(Harness::Options{.announceWhenMade = true});
  const auto early = h.parent.WaitForEvents(ipc::Event_ChildToParent_Start, 1);
  ASSERT_EQ(EventTypes(early), (std::vector<std::uint16_t>{2})) << "the start event, before any run";

  ASSERT_TRUE(h.parent.Send(ipc::Event_ParentToChild_UpdateUserToken, Session("corp.example.com", false)));
  ASSERT_TRUE(h.parent.Send(ipc::Event_ParentToChild_Heartbeat, kEmptyJson));
  ASSERT_TRUE(WaitUntil([&] { return !h.Log().Find("receive heartbeat from parent process").empty(); }));
  EXPECT_THAT(h.Log().Find("receive user session from parent process"), IsEmpty()) << "handled before the run";
  EXPECT_EQ(h.sync->Passes(), 0);

  h.StartRun();
  ASSERT_TRUE(h.sync->WaitForPasses(1)) << "the session held is handled once the run starts";
  EXPECT_EQ(g::GetParentProcCtx().Domain, "https://corp.example.com");
  EXPECT_EQ(EventTypes(h.Finish()), (std::vector<std::uint16_t>{2, 4})) << "one start event, then the quit event";
}

}  // namespace
}  // namespace tessaryn::ipcjob
