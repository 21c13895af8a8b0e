/*
 * Drives the job manager through its public calls on real threads and checks what fake jobs and a
 * captured log recorded. Passes and daemon tasks run on the manager's threads, so tests poll the
 * fakes' atomic counters, and read the records behind them under a lock. Jobs that must stay in
 * progress block on their stop token or on a gate, which pins the manager in a known state before
 * a test stops, restarts or destroys it. Due checks see either the steady clock or a point the
 * test fixes, while ticks run in real time in both cases.
 */
#include "pkg/jobmng/jobmng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/jobmng/testing/threadtest.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::jobmng {
namespace {

using namespace std::chrono_literals;
using log::Level;
using testing::MarkThread;
using testing::RunningMarkedThreads;

// Each manager made with NewJobManager here ticks at this period. Two tests also use it as the
// least delay between starting the schedule and the first pass.
constexpr Duration kTick = 10ms;
// Generous bound for waits on events; never a measure of speed.
constexpr auto kEventWait = 60s;

// Polls `pred` on the calling thread about every millisecond. The predicate is tried first, so a
// condition that already holds returns without sleeping. It may run many times, so it must not
// change what it looks at. False means the bound passed, hence the ASSERT_TRUE or EXPECT_TRUE
// around the calls.
template <typename Pred>
[[nodiscard]] bool Eventually(Pred pred) {
  const auto deadline = Clock::now() + kEventWait;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Blocks until `ctx` is cancelled.
void BlockUntilStopped(std::stop_token ctx) {
  // Mutex and condition variable are local, so nobody can notify them. The wake-up comes from the
  // stop token handed to wait_for, and a token that is already stopped returns at once. The
  // predicate is constantly false, so a spurious wake-up goes back to sleep; without a stop the
  // wait ends after kEventWait.
  sync::Mutex mu;
  std::condition_variable_any cv;
  sync::MutexLock lock(mu);
  cv.wait_for(lock, ctx, kEventWait, [] { return false; });
}

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    // The flag changes under the same mutex the waiter holds while testing it, so a waiter between
    // its test and its sleep cannot miss the notification. The gate never closes again: a Wait
    // after Open passes straight through.
    sync::MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    sync::MutexLock lock(mu_);
    // The result is dropped, so Wait also returns when the bound passes without an Open. A test
    // that fails before opening the gate therefore still gets its thread back.
    cv_.wait_for(lock, kEventWait, [this]() REQUIRES(mu_) { return open_; });
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool open_ GUARDED_BY(mu_) = false;
};

// The time the scheduler's due checks see: the steady clock, or a fixed
// point the test moves. Counts the reads, one per job per tick.
class TestClock {
 public:
  // Stored as nanoseconds since the clock's epoch. Negative values mean "follow the steady clock",
  // so only points at or after the epoch can be fixed.
  void Fix(TimePoint t) { fixedNs_.store(t.time_since_epoch().count()); }
  [[nodiscard]] int Reads() const { return reads_.load(); }
  [[nodiscard]] NowFunc Func() {
    // The function holds a bare pointer to this clock, so the clock must outlive the manager that
    // was given it.
    return [this] {
      reads_.fetch_add(1);
      // Read once into a local, so the sign test and the returned point agree even if the test
      // moves the clock in between.
      const auto fixed = fixedNs_.load();
      return fixed < 0 ? Clock::now() : TimePoint(Duration(fixed));
    };
  }

 private:
  std::atomic<Duration::rep> fixedNs_{-1};
  std::atomic<int> reads_{0};
};

// Each pass stores its token, thread and start time, then runs the optional hook. Passes are
// numbered from 1, so Token(1) belongs to the first one. The hook gets the same number and can
// behave differently from pass to pass.
class FakeCronJob : public BaseCronJob {
 public:
  using OnDo = std::function<void(int call, std::stop_token ctx)>;
  FakeCronJob(std::string name, Duration every, TimePoint next, OnDo onDo = nullptr)
      : BaseCronJob(std::move(name), every, next), onDo_(std::move(onDo)) {}

  void Do(std::stop_token ctx) override {
    int call = 0;
    {
      // All three vectors grow under one lock, so one index describes one pass even if passes
      // overlap. The lock is released before the hook runs, because hooks may block for a long
      // time while the test reads Token(1) of that very pass.
      sync::MutexLock lock(mu_);
      tokens_.push_back(ctx);
      threads_.push_back(std::this_thread::get_id());
      starts_.push_back(Clock::now());
      call = static_cast<int>(tokens_.size());
    }
    // Raised after the record is stored: a test that has seen calls reach 2 can read Token(2)
    // without finding the vector too short.
    calls.fetch_add(1);
    if (onDo_) onDo_(call, ctx);
    // Not reached when the hook throws, so `returns` counts passes that ended normally, while
    // `calls` counts those that began.
    returns.fetch_add(1);
  }

  [[nodiscard]] std::stop_token Token(int call) const {
    sync::MutexLock lock(mu_);
    // Uses at(), so asking for a pass that has not been recorded throws instead of reading past
    // the end.
    return tokens_.at(static_cast<std::size_t>(call - 1));
  }
  [[nodiscard]] std::thread::id Thread(int call) const {
    sync::MutexLock lock(mu_);
    return threads_.at(static_cast<std::size_t>(call - 1));
  }
  [[nodiscard]] TimePoint StartedAt(int call) const {
    sync::MutexLock lock(mu_);
    return starts_.at(static_cast<std::size_t>(call - 1));
  }

  std::atomic<int> calls{0};
  std::atomic<int> returns{0};

 private:
  const OnDo onDo_;
  mutable sync::Mutex mu_;
  std::vector<std::stop_token> tokens_ GUARDED_BY(mu_);
  std::vector<std::thread::id> threads_ GUARDED_BY(mu_);
  std::vector<TimePoint> starts_ GUARDED_BY(mu_);
};

// Names of jobs in the order their Stop was called.
class StopRecorder {
 public:
  void Add(std::string name) {
    sync::MutexLock lock(mu_);
    names_.push_back(std::move(name));
  }
  [[nodiscard]] std::vector<std::string> Names() const {
    sync::MutexLock lock(mu_);
    return names_;
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<std::string> names_ GUARDED_BY(mu_);
};

// Runs from Start until Stop; claims itself as the real jobs do.
class FakeDaemonJob : public BaseDaemonJob {
 public:
  FakeDaemonJob(std::string name, std::int64_t prio, StopRecorder* stops = nullptr, bool failStart = false)
      : BaseDaemonJob(std::move(name), prio), stops_(stops), failStart_(failStart) {}

  // The attempt is counted before anything can fail. A failing start throws before the claim, so
  // IsRunning stays false for it. The claim happens on the task's own thread, which is why tests
  // poll IsRunning after starting a job.
  void Start(std::stop_token ctx) override {
    starts.fetch_add(1);
    if (failStart_) throw std::runtime_error("start failed");
    // Whoever loses the compare-and-swap leaves at once without touching the flag, which belongs
    // to the winner.
    if (!CASToRunningTrue()) return;
    {
      sync::MutexLock lock(mu_);
      // Kept so a test can tell whether the job ended through Stop or through a cancelled daemon
      // context.
      ctx_ = ctx;
      // Ends on Stop, on cancellation of the context, or at the bound. stopRequested_ is never
      // reset, so a Stop that comes before Start is not lost, and a job stopped once would leave a
      // second Start immediately.
      cv_.wait_for(lock, ctx, kEventWait, [this]() REQUIRES(mu_) { return stopRequested_; });
    }
    (void)CASToRunningFalse();
  }
  void Stop() override {
    if (stops_ != nullptr) stops_->Add(DaemonJobName());
    sync::MutexLock lock(mu_);
    stopRequested_ = true;
    cv_.notify_all();
  }
  // Has nothing to wait for, since the manager calls it after Start has returned. A count of 1
  // thus shows that Start ended without throwing.
  void Wait() override { waits.fetch_add(1); }

  [[nodiscard]] std::stop_token Ctx() const {
    sync::MutexLock lock(mu_);
    return ctx_;
  }

  std::atomic<int> starts{0};
  std::atomic<int> waits{0};

 private:
  // Not owned and may be null. A recorder shared by several jobs must outlive them.
  StopRecorder* const stops_;
  const bool failStart_;
  mutable sync::Mutex mu_;
  std::condition_variable_any cv_;
  bool stopRequested_ GUARDED_BY(mu_) = false;
  std::stop_token ctx_ GUARDED_BY(mu_);
};

// Messages of the captured lines with this level, module and one of `names`, in log order.
std::vector<std::string> Messages(const log::testing::CaptureLogger& cap, Level level, const std::string& module) {
  std::vector<std::string> out;
  for (const auto& l : cap.Lines()) {
    // Filtering by module keeps the GO_ROUTINE lines out, which other threads write at
    // unpredictable moments. What remains for JOB_MANAGER can be compared as a whole list.
    if (l.level == level && l.module == module) out.push_back(l.message);
  }
  return out;
}

int Count(const log::testing::CaptureLogger& cap, const std::string& message) {
  return static_cast<int>(cap.Find(message).size());
}

TimePoint FarFuture() { return Clock::now() + 1000h; }

// The cases share one manager and build on the two jobs registered first. Cron and daemon names
// are separate sets, so the last two cases reuse a name of the other kind and must succeed.
TEST(JobManagerRegistry, ErrorsAndSeparateRegistries) {
  log::testing::ScopedLogCapture cap;
  auto mgr = NewJobManager(kTick);
  auto firstCron = std::make_shared<FakeCronJob>("DEVICE_TOKEN_SYNC_CRONJOB", 1h, FarFuture());
  auto firstDaemon = std::make_shared<FakeDaemonJob>("IPC_EVENT_HANDLER_DAEMONJOB", 1);
  ASSERT_TRUE(mgr->RegisterCronJob(firstCron).has_value());
  ASSERT_TRUE(mgr->RegisterDaemonJob(firstDaemon).has_value());
  EXPECT_TRUE(cap->Has(Level::kInfo, "register cron job [DEVICE_TOKEN_SYNC_CRONJOB]"));
  EXPECT_TRUE(cap->Has(Level::kInfo, "register daemon job [IPC_EVENT_HANDLER_DAEMONJOB]"));

  struct Case {
    const char* label;
    bool cron;
    const char* name;
    const char* wantText;  // nullptr: registered
    const errs::Error* wantIs;
  };
  const Case cases[] = {
      {"empty cron name", true, "", "job name cannot be empty: invalid job name", &ErrInvalidName()},
      {"empty daemon name", false, "", "job name cannot be empty: invalid job name", &ErrInvalidName()},
      {"duplicate cron", true, "DEVICE_TOKEN_SYNC_CRONJOB", "DEVICE_TOKEN_SYNC_CRONJOB: duplicate job name",
       &ErrDuplicateName()},
      {"duplicate daemon", false, "IPC_EVENT_HANDLER_DAEMONJOB", "IPC_EVENT_HANDLER_DAEMONJOB: duplicate job name",
       &ErrDuplicateName()},
      {"daemon name reused by a cron job", true, "IPC_EVENT_HANDLER_DAEMONJOB", nullptr, nullptr},
      {"cron name reused by a daemon job", false, "DEVICE_TOKEN_SYNC_CRONJOB", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const errs::Status got = c.cron ? mgr->RegisterCronJob(std::make_shared<FakeCronJob>(c.name, 1h, FarFuture()))
                                    : mgr->RegisterDaemonJob(std::make_shared<FakeDaemonJob>(c.name, 2));
    if (c.wantText == nullptr) {
      EXPECT_TRUE(got.has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.wantText);
    EXPECT_TRUE(got.error().Is(*c.wantIs));
    // Also checks the sentinel that must not match. For an empty name that is ErrDuplicateName, so
    // an error matching both would fail here.
    const errs::Error& other = c.wantIs == &ErrInvalidName() ? ErrDuplicateName() : ErrInvalidName();
    EXPECT_FALSE(got.error().Is(other));
  }
  // A refused registration must not leave a success line with an empty name.
  EXPECT_EQ(Count(*cap, "register cron job []"), 0);
  EXPECT_EQ(Count(*cap, "register daemon job []"), 0);

  // The first registrations stay.
  mgr->DoCronJobOnce("DEVICE_TOKEN_SYNC_CRONJOB");
  // The pass ran on this thread, so no polling is needed. Had the duplicate replaced the first
  // job, the count would have gone to the other object and stayed 0 here.
  EXPECT_EQ(firstCron->calls.load(), 1);
  std::shared_ptr<DaemonJob> found;
  mgr->IterDaemonJob([&](const std::string& name, const std::shared_ptr<DaemonJob>& job) {
    // The comparison below is by pointer, since both candidates carry the same name. The visitor
    // goes on after a match, so a second entry under that name would overwrite `found`.
    if (name == "IPC_EVENT_HANDLER_DAEMONJOB") found = job;
    return true;
  });
  EXPECT_EQ(found, firstDaemon);
}

TEST(JobManager, UnknownNamesAreLogged) {
  struct Case {
    const char* label;
    std::function<void(JobManager&)> call;
  };
  // In the last case "D" exists, but as a daemon job, so the lookup among cron jobs must still
  // miss.
  const Case cases[] = {
      {"DoCronJobOnce", [](JobManager& m) { m.DoCronJobOnce("NOPE"); }},
      {"StartDaemonJob", [](JobManager& m) { m.StartDaemonJob("NOPE"); }},
      {"StopDaemonJob", [](JobManager& m) { m.StopDaemonJob("NOPE"); }},
      {"daemon name is not a cron name", [](JobManager& m) { m.DoCronJobOnce("D"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh capture for each case keeps the error count at one per call. Registering "D" logs at
    // info level and does not count.
    log::testing::ScopedLogCapture cap;
    auto mgr = NewJobManager(kTick);
    ASSERT_TRUE(mgr->RegisterDaemonJob(std::make_shared<FakeDaemonJob>("D", 1)).has_value());
    c.call(*mgr);
    const auto errors = Messages(*cap, Level::kError, "JOB_MANAGER");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0] == "job NOPE not found" || errors[0] == "job D not found") << errors[0];
  }
}

TEST(JobManagerDaemon, StartsByFallingAndStopsByRisingPriority) {
  log::testing::ScopedLogCapture cap;
  // Declared before the manager and the jobs, so it is destroyed after the objects that point to
  // it.
  StopRecorder stops;
  auto mgr = NewJobManager(kTick);
  std::vector<std::shared_ptr<FakeDaemonJob>> jobs;
  // The registration order 97, 10, 50 matches neither the expected start order 97, 50, 10 nor the
  // stop order 10, 50, 97, so keeping insertion order would fail both checks.
  for (int prio : {97, 10, 50}) {
    jobs.push_back(std::make_shared<FakeDaemonJob>("P" + std::to_string(prio), prio, &stops));
    ASSERT_TRUE(mgr->RegisterDaemonJob(jobs.back()).has_value());
  }
  mgr->StartAllDaemonJob();
  // The start lines are complete once StartAllDaemonJob returns. The jobs themselves may not have
  // claimed their flag yet, so the loop below polls.
  EXPECT_EQ(
      Messages(*cap, Level::kInfo, "JOB_MANAGER"),
      (std::vector<std::string>{"register daemon job [P97]", "register daemon job [P10]", "register daemon job [P50]",
                                "start daemon job [P97]", "start daemon job [P50]", "start daemon job [P10]"}));
  for (const auto& j : jobs) {
    SCOPED_TRACE(j->DaemonJobName());
    ASSERT_TRUE(Eventually([&] { return j->IsRunning(); }));
    EXPECT_TRUE(Eventually([&] { return cap->Has(Level::kInfo, j->DaemonJobName() + " started"); }));
  }
  cap->Clear();

  mgr->StopAllDaemonJob();
  // Each Stop runs on the calling thread, so the recorded order is final here. The end of the
  // tasks is not, and is polled for below.
  EXPECT_EQ(stops.Names(), (std::vector<std::string>{"P10", "P50", "P97"}));
  const auto lines = Messages(*cap, Level::kInfo, "JOB_MANAGER");
  EXPECT_EQ(lines,
            (std::vector<std::string>{"stop daemon job [P10]", "stop daemon job [P50]", "stop daemon job [P97]"}));
  for (const auto& j : jobs) {
    SCOPED_TRACE(j->DaemonJobName());
    EXPECT_TRUE(Eventually([&] { return j->waits.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return cap->Has(Level::kInfo, j->DaemonJobName() + " stopped"); }));
    // Stopping the jobs leaves the daemon context alone.
    EXPECT_FALSE(j->Ctx().stop_requested());
    EXPECT_EQ(j->starts.load(), 1);
  }
}

// A stop that waits for the tasks finds every stopped line already logged;
// while a job still runs the wait gives up at its bound.
TEST(JobManagerDaemon, WaitForTasksSeesEveryStoppedLine) {
  log::testing::ScopedLogCapture cap;
  auto mgr = NewJobManager(kTick);
  std::vector<std::shared_ptr<FakeDaemonJob>> jobs;
  for (int prio : {1, 2, 3}) {
    jobs.push_back(std::make_shared<FakeDaemonJob>("W" + std::to_string(prio), prio));
    ASSERT_TRUE(mgr->RegisterDaemonJob(jobs.back()).has_value());
  }
  // With no task to wait for, even a zero timeout gives true: having nothing left counts before
  // the bound does.
  EXPECT_TRUE(mgr->WaitDaemonJobTasks(std::chrono::milliseconds(0))) << "no task yet";
  mgr->StartAllDaemonJob();
  for (const auto& j : jobs) ASSERT_TRUE(Eventually([&] { return j->IsRunning(); }));
  // All three jobs block until they are stopped, so this short wait can only run out.
  EXPECT_FALSE(mgr->WaitDaemonJobTasks(std::chrono::milliseconds(1)));
  mgr->StopAllDaemonJob();
  // True promises that the stopped lines are already logged, so the loop below looks for them once
  // instead of polling.
  ASSERT_TRUE(mgr->WaitDaemonJobTasks(std::chrono::seconds(30)));
  for (const auto& j : jobs) {
    SCOPED_TRACE(j->DaemonJobName());
    EXPECT_TRUE(cap->Has(Level::kInfo, j->DaemonJobName() + " stopped"));
  }
}

TEST(JobManagerDaemon, SortIsByPriorityAscending) {
  SortedDaemonJob jobs;
  // The priorities differ because the sort is not stable and equal ones could land in any order.
  // The shared name is fine, as these jobs are never registered.
  for (int prio : {5, -3, 97, 0, 50}) jobs.push_back(std::make_shared<FakeDaemonJob>("J", prio));
  SortDaemonJobs(jobs);
  std::vector<std::int64_t> got;
  for (const auto& j : jobs) got.push_back(j->Priority());
  EXPECT_EQ(got, (std::vector<std::int64_t>{-3, 0, 5, 50, 97}));
}

TEST(JobManagerDaemon, StartOnRunningJobDoesNothing) {
  struct Case {
    const char* label;
    bool startedByManager;  // else claimed by hand
  };
  const Case cases[] = {{"claimed elsewhere", false}, {"already started by the manager", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::testing::ScopedLogCapture cap;
    // Lives outside the manager's scope so its counter can be read after destruction, when a task
    // started by mistake would already have run and been counted.
    auto job = std::make_shared<FakeDaemonJob>("D", 1);
    {
      auto mgr = NewJobManager(kTick);
      ASSERT_TRUE(mgr->RegisterDaemonJob(job).has_value());
      if (c.startedByManager) {
        mgr->StartDaemonJob("D");
        ASSERT_TRUE(Eventually([&] { return job->IsRunning(); }));
      } else {
        // Sets the running flag without Start ever being called, so the expected number of starts
        // in this case is 0.
        ASSERT_TRUE(job->CASToRunningTrue());
      }
      cap->Clear();
      mgr->StartDaemonJob("D");
      // Starting a job that is already running must be silent as well as harmless: not even a
      // start line is logged.
      EXPECT_TRUE(cap->Lines().empty());
      mgr->StopDaemonJob("D");
      // Destruction waits for every task the manager started.
    }
    EXPECT_EQ(job->starts.load(), c.startedByManager ? 1 : 0);
  }
}

TEST(JobManagerDaemon, FailedStartEndsItsTaskOnly) {
  log::testing::ScopedLogCapture cap;
  auto job = std::make_shared<FakeDaemonJob>("BROKEN_DAEMONJOB", 1, nullptr, /*failStart=*/true);
  {
    // The inner scope ends with the manager's destructor, which waits for the task. The stopped
    // line is therefore present when the log is compared below.
    auto mgr = NewJobManager(kTick);
    ASSERT_TRUE(mgr->RegisterDaemonJob(job).has_value());
    mgr->StartDaemonJob("BROKEN_DAEMONJOB");
    ASSERT_TRUE(Eventually([&] { return cap->Has(Level::kError, "start failed"); }));
  }
  // The exception skips Wait, yet the task still logs both its started and its stopped line.
  EXPECT_EQ(job->waits.load(), 0);
  const auto lines = Messages(*cap, Level::kInfo, "GO_ROUTINE");
  EXPECT_EQ(lines, (std::vector<std::string>{"BROKEN_DAEMONJOB started", "BROKEN_DAEMONJOB stopped"}));
}

TEST(JobManagerDaemon, IterStopsWhenVisitorSaysFalse) {
  log::testing::ScopedLogCapture cap;
  auto mgr = NewJobManager(kTick);
  for (const char* name : {"A", "B", "C"})
    ASSERT_TRUE(mgr->RegisterDaemonJob(std::make_shared<FakeDaemonJob>(name, 1)).has_value());
  std::vector<std::string> all;
  mgr->IterDaemonJob([&](const std::string& name, const std::shared_ptr<DaemonJob>& job) {
    EXPECT_EQ(name, job->DaemonJobName());
    all.push_back(name);
    return true;
  });
  // Sorted first because the test does not rely on the order in which jobs are visited.
  std::ranges::sort(all);
  EXPECT_EQ(all, (std::vector<std::string>{"A", "B", "C"}));
  int visits = 0;
  mgr->IterDaemonJob([&](const std::string&, const std::shared_ptr<DaemonJob>&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1);
}

TEST(JobManagerRegistry, ProcessWideManagerIsOne) {
  std::vector<JobManager*> seen(4);
  {
    // Four threads race for the first call, each writing its own slot of a vector that no longer
    // grows. The jthreads join at the end of the block, before the slots are read.
    std::vector<std::jthread> threads;
    for (auto& s : seen) threads.emplace_back([&s] { s = &GetJobRegistry(); });
  }
  for (auto* s : seen) EXPECT_EQ(s, &GetJobRegistry());
}

class SchedulerTest : public ::testing::Test {
 protected:
  // Fixed time the due checks see in tests that fix the clock.
  static constexpr TimePoint kT0 = TimePoint(1000h);

  std::shared_ptr<FakeCronJob> Register(std::string name, Duration interval, TimePoint next,
                                        FakeCronJob::OnDo onDo = nullptr) {
    auto job = std::make_shared<FakeCronJob>(std::move(name), interval, next, std::move(onDo));
    // A non-fatal check, because GoogleTest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(mgr->RegisterCronJob(job).has_value());
    return job;
  }

  // A job never due on its own, for reading the current periodic context.
  std::stop_token CurrentContext() {
    // Registered on first use only, so tests that never ask for the context have no extra job in
    // their due checks. Its next time is the largest possible, which "now" cannot pass.
    if (!probe) probe = Register("PROBE_CRONJOB", 1h, TimePoint::max());
    // Runs on the calling thread, so the pass is fully recorded on return and the current count is
    // the number of that latest pass.
    mgr->DoCronJobOnce("PROBE_CRONJOB");
    return probe->Token(probe->calls.load());
  }

  // The declaration order matters. Members are destroyed in reverse, so the manager, whose threads
  // read the clock and write to the log, goes before both.
  log::testing::ScopedLogCapture cap;
  TestClock clock;
  std::unique_ptr<JobManager> mgr = NewJobManager(kTick, clock.Func());
  std::shared_ptr<FakeCronJob> probe;
};

TEST_F(SchedulerTest, DueJobRunsAtTheFirstTickNotBefore) {
  auto job = Register("SYNC_CRONJOB", 1h, Clock::now());
  // Taken before the start, so a scheduler thread that is slow to come up cannot make the measured
  // delay too short.
  const TimePoint before = Clock::now();
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  EXPECT_GE(job->StartedAt(1) - before, kTick);
  EXPECT_TRUE(cap->Has(Level::kInfo, "invoke cron job [SYNC_CRONJOB]"));
  // Later ticks find it not due again.
  const int reads = clock.Reads();
  // Waiting for clock reads instead of sleeping shows that the due check really ran again before
  // the pass count is checked.
  ASSERT_TRUE(Eventually([&] { return clock.Reads() >= reads + 3; }));
  EXPECT_EQ(job->calls.load(), 1);
  // The next time is counted from the pass, about an hour later. The second of slack covers the
  // gap between the scheduler's clock reading and the job's own start stamp.
  EXPECT_GE(job->GetNextScheduledTime() - job->StartedAt(1), 1h - 1s);
  mgr->StopCronJobSchedule();
}

// With the steady clock the scheduler sleeps through the ticks before the
// next due job: it wakes about once per pass, not once per tick, and a job
// registered while it sleeps still runs when due.
TEST(SchedulerWakeups, WakesWhenAJobIsDueNotAtEveryTick) {
  log::testing::ScopedLogCapture cap;
  // Passes no clock, unlike the fixture: sleeping through ticks is promised with the steady clock,
  // and a clock that tests can move would not show it.
  const std::unique_ptr<JobManager> mgr = NewJobManager(kTick);
  // 15 ticks between passes.
  auto every = std::make_shared<FakeCronJob>("EVERY_CRONJOB", 15 * kTick, Clock::now() + 15 * kTick);
  auto never = std::make_shared<FakeCronJob>("NEVER_CRONJOB", 1h, TimePoint::max());
  ASSERT_TRUE(mgr->RegisterCronJob(every));
  ASSERT_TRUE(mgr->RegisterCronJob(never));
  mgr->StartCronJobSchedule();
  // Three passes 15 ticks apart span about 45 ticks. With exactly three passes the bound checked
  // below is 3 + 3 = 6 wake-ups, far from one per tick.
  ASSERT_TRUE(Eventually([&] { return every->calls.load() >= 3; }));
  // Stopped before the comparison, so neither the wake-up count nor the pass count can still move.
  mgr->StopCronJobSchedule();
  // A wake-up per pass, and one for the stop and one for a tick that came
  // just before a due time; ticking would have woken 45 times.
  EXPECT_LE(mgr->SchedulerWakeups(), static_cast<std::uint64_t>(every->calls.load()) + 3);

  // Asleep until an hour from now: a job registered meanwhile wakes it.
  auto late = std::make_shared<FakeCronJob>("LATE_CRONJOB", 1h, Clock::now() + 1h);
  const auto lateMgr = NewJobManager(kTick);
  ASSERT_TRUE(lateMgr->RegisterCronJob(late));
  lateMgr->StartCronJobSchedule();
  // Most likely asleep by now (the case that matters); either order must run
  // the job.
  std::this_thread::sleep_for(5 * kTick);
  auto soon = std::make_shared<FakeCronJob>("SOON_CRONJOB", 1h, Clock::now());
  ASSERT_TRUE(lateMgr->RegisterCronJob(soon));
  ASSERT_TRUE(Eventually([&] { return soon->calls.load() == 1; }));
  // The wake-up caused by the registration must not run a job that is not yet due.
  EXPECT_EQ(late->calls.load(), 0);
  lateMgr->StopCronJobSchedule();
}

// The clock is fixed, so "now" equals kT0 exactly and a single nanosecond decides each case.
TEST_F(SchedulerTest, RunsOnlyWhenNowIsStrictlyLater) {
  struct Case {
    const char* label;
    Duration nextFromNow;
    bool runs;
  };
  const Case cases[] = {
      {"due exactly now", 0ns, false},
      {"due one nanosecond later", 1ns, false},
      {"due one nanosecond ago", -1ns, true},
  };
  clock.Fix(kT0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Jobs stay registered for the whole test, so each case needs its own name: the counts give
    // the suffixes 0, 1 and -1.
    const std::string name = std::string("EDGE_CRONJOB_") + std::to_string(c.nextFromNow.count());
    auto job = Register(name, 1h, kT0 + c.nextFromNow);
    const int reads = clock.Reads();
    mgr->StartCronJobSchedule();
    ASSERT_TRUE(Eventually([&] { return clock.Reads() >= reads + 3 * 2; }));  // three ticks
    mgr->StopCronJobSchedule();
    EXPECT_EQ(job->calls.load(), c.runs ? 1 : 0);
    // For the -1ns case the new time is kT0 + 1h, not one nanosecond less: the interval is added
    // to the time of the check, not to the old due time. Since the clock stands still, the job is
    // then not due again and runs once.
    EXPECT_EQ(job->GetNextScheduledTime(), c.runs ? kT0 + 1h : kT0 + c.nextFromNow);
    // Out of the way of the next case.
    job->SetNextScheduledTime(TimePoint::max());
  }
}

TEST_F(SchedulerTest, SlowPassDoesNotCatchUpDroppedTicks) {
  Gate release;
  // Interval 0: due at every tick.
  auto job = Register("SLOW_CRONJOB", 0ns, Clock::now() - 1s, [&](int call, std::stop_token ctx) {
    // Pass 1 holds the scheduler thread while about 20 ticks fall. Pass 2 holds it until the stop,
    // because with interval 0 ordinary ticks would otherwise keep adding passes and make the count
    // meaningless.
    if (call == 1) release.Wait();
    if (call == 2) BlockUntilStopped(ctx);
  });
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  // Let many ticks fall while the first pass runs.
  std::this_thread::sleep_for(kTick * 20);
  release.Open();
  // The one waiting tick gives one more pass; a catch-up would run more
  // passes once this one is cancelled.
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 2; }));
  mgr->StopCronJobSchedule();
  EXPECT_EQ(job->calls.load(), 2);
  EXPECT_EQ(job->returns.load(), 2);
}

TEST_F(SchedulerTest, StartTwiceKeepsOneScheduler) {
  mgr->StartCronJobSchedule();
  mgr->StartCronJobSchedule();
  const auto errors = Messages(*cap, Level::kError, "JOB_MANAGER");
  // The second start is refused with one error and leaves the first scheduler running.
  EXPECT_EQ(errors, (std::vector<std::string>{"cron job schedule has been started"}));
  // This line comes from the scheduler's own thread and can appear after the start call has
  // returned.
  ASSERT_TRUE(Eventually([&] { return cap->Has(Level::kInfo, "JobMng Scheduler started"); }));
  mgr->StopCronJobSchedule();
  EXPECT_EQ(Count(*cap, "JobMng Scheduler started"), 1);
  // The stop returns after the scheduler's last line.
  EXPECT_EQ(Count(*cap, "JobMng Scheduler stopped"), 1);
  const auto goLines = cap->Find("JobMng Scheduler stopped");
  EXPECT_EQ(goLines.at(0).module, "GO_ROUTINE");
}

TEST_F(SchedulerTest, StopWithoutSchedulerRenewsTheContext) {
  const std::stop_token before = CurrentContext();
  EXPECT_FALSE(before.stop_requested());
  mgr->StopCronJobSchedule();
  // The old context is cancelled even though no scheduler thread existed to react to it.
  EXPECT_TRUE(before.stop_requested());
  const std::stop_token after = CurrentContext();
  // An empty token would also report that no stop was requested. stop_possible rules that out and
  // shows the token belongs to a live source.
  EXPECT_TRUE(after.stop_possible());
  EXPECT_FALSE(after.stop_requested());
  EXPECT_TRUE(cap->Find("JobMng Scheduler started").empty());
}

TEST_F(SchedulerTest, StopThenStartResumes) {
  clock.Fix(kT0);
  auto job = Register("SYNC_CRONJOB", 1h, kT0 - 1ns);
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  mgr->StopCronJobSchedule();
  // The stop has joined the scheduler thread, so its update of the next time is finished.
  EXPECT_EQ(job->GetNextScheduledTime(), kT0 + 1h);

  // Due while stopped: runs at the first tick of the new schedule.
  clock.Fix(kT0 + 1h + 1ns);
  const TimePoint restart = Clock::now();
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 2; }));
  // The first tick comes a full period after the restart although the job was already due. Both
  // times are from the steady clock, so fixing the due-check clock does not affect the
  // measurement.
  EXPECT_GE(job->StartedAt(2) - restart, kTick);
  EXPECT_FALSE(job->Token(2).stop_requested());
  // The first pass keeps its cancelled token; a restart works with the new context and does not
  // revive the old one.
  EXPECT_TRUE(job->Token(1).stop_requested());
  mgr->StopCronJobSchedule();
  EXPECT_EQ(Count(*cap, "JobMng Scheduler started"), 2);
  EXPECT_TRUE(Messages(*cap, Level::kError, "JOB_MANAGER").empty());
}

TEST_F(SchedulerTest, StopCancelsThePassAndWaitsForIt) {
  auto job = Register("SYNC_CRONJOB", 1h, Clock::now() - 1s, [](int, std::stop_token ctx) { BlockUntilStopped(ctx); });
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  EXPECT_FALSE(job->Token(1).stop_requested());
  mgr->StopCronJobSchedule();
  // Checked without polling. The pass ends when its token is cancelled, so the stop has to cancel
  // first and wait second, or it would sit out the job's own bound.
  EXPECT_EQ(job->returns.load(), 1);
  EXPECT_TRUE(job->Token(1).stop_requested());
  EXPECT_FALSE(CurrentContext().stop_requested());
}

TEST_F(SchedulerTest, ConcurrentStopsEachWaitAndLeaveOneFreshContext) {
  // Due at every tick; each scheduled pass blocks until the schedule stops.
  auto job = Register("SYNC_CRONJOB", 0ns, Clock::now() - 1s, [](int, std::stop_token ctx) { BlockUntilStopped(ctx); });
  // The blocking pass means each round adds exactly one call, so calls equals the round number. A
  // round can begin only if the four stops before it left the schedule properly ended.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    mgr->StartCronJobSchedule();
    ASSERT_TRUE(Eventually([&] { return job->calls.load() == round; }));
    std::atomic<int> returnedEarly{0};
    {
      std::vector<std::jthread> stoppers;
      for (int i = 0; i < 4; ++i) {
        stoppers.emplace_back([&] {
          mgr->StopCronJobSchedule();
          // Any stopper that returns while the pass is still blocked is counted as early,
          // including those that arrive after another stop has begun.
          if (job->returns.load() != round) returnedEarly.fetch_add(1);
        });
      }
    }
    EXPECT_EQ(returnedEarly.load(), 0);
    // The last stop to finish must not leave its cancelled context behind as the current one.
    EXPECT_FALSE(CurrentContext().stop_requested());
  }
  // Twelve stops, but three schedulers, so three stopped lines.
  EXPECT_EQ(Count(*cap, "JobMng Scheduler stopped"), 3);
  EXPECT_TRUE(Messages(*cap, Level::kError, "JOB_MANAGER").empty());
}

TEST_F(SchedulerTest, StopFromAnotherJobsPassOnAnotherThread) {
  auto scheduled =
      Register("SYNC_CRONJOB", 1h, Clock::now() - 1s, [](int, std::stop_token ctx) { BlockUntilStopped(ctx); });
  Register("QUIT_CRONJOB", 1h, TimePoint::max(), [this](int, std::stop_token) { mgr->StopCronJobSchedule(); });
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return scheduled->calls.load() == 1; }));
  // The stop is called inside a Do, on a thread that is not the scheduler's, so it can wait for
  // the scheduler to end. It would deadlock if the manager held a lock during Do that the stop
  // also needs.
  std::jthread eventThread([this] { mgr->DoCronJobOnce("QUIT_CRONJOB"); });
  eventThread.join();
  EXPECT_EQ(scheduled->returns.load(), 1);
  EXPECT_EQ(Count(*cap, "JobMng Scheduler stopped"), 1);
}

TEST_F(SchedulerTest, StopFromTheSchedulersOwnPass) {
  auto job = Register("SELF_STOP_CRONJOB", 0ns, Clock::now() - 1s, [this](int, std::stop_token ctx) {
    // This runs on the scheduler thread, which cannot wait for its own end. The call therefore
    // cancels and returns, and the token this pass already holds shows the cancellation at once.
    mgr->StopCronJobSchedule();
    EXPECT_TRUE(ctx.stop_requested());
  });
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    mgr->StartCronJobSchedule();
    ASSERT_TRUE(Eventually([&] { return Count(*cap, "JobMng Scheduler stopped") == round; }));
    // Waits for the scheduler's end, which renewed the context.
    mgr->StopCronJobSchedule();
    // With interval 0 the job stays due, so a count equal to the round proves the scheduler ended
    // after the cancelled pass instead of taking another tick.
    EXPECT_EQ(job->calls.load(), round);
    EXPECT_FALSE(CurrentContext().stop_requested());
  }
  EXPECT_TRUE(Messages(*cap, Level::kError, "JOB_MANAGER").empty());
}

TEST_F(SchedulerTest, DoCronJobOnceRunsHereAndKeepsTheSchedule) {
  clock.Fix(kT0);
  auto job = Register("DEVICE_TOKEN_SYNC_CRONJOB", 10min, kT0 + 5h);
  mgr->DoCronJobOnce("DEVICE_TOKEN_SYNC_CRONJOB");
  ASSERT_EQ(job->calls.load(), 1);
  EXPECT_EQ(job->Thread(1), std::this_thread::get_id());
  // Due time and interval keep their values: a pass run by name does not count as the scheduled
  // one.
  EXPECT_EQ(job->GetNextScheduledTime(), kT0 + 5h);
  EXPECT_EQ(job->GetInterval(), 10min);
  EXPECT_FALSE(job->Token(1).stop_requested());
  // The invoke line is for scheduled passes, so a pass run by name must not produce it.
  EXPECT_TRUE(cap->Find("invoke cron job [DEVICE_TOKEN_SYNC_CRONJOB]").empty());
}

TEST_F(SchedulerTest, OutOfTurnPassesRunElsewhereOneAfterTheOtherAndCoalesce) {
  Gate release;
  std::atomic<bool> started{false};
  auto job = Register("SYNC_CRONJOB", 10min, TimePoint::max(), [&](int call, std::stop_token) {
    if (call == 1) {
      started = true;
      release.Wait();
    }
  });
  mgr->RequestCronJobOnce("SYNC_CRONJOB");
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // The thread can be read while the pass is still held at the gate, because the job records
  // itself before it runs the hook.
  EXPECT_NE(job->Thread(1), std::this_thread::get_id());
  // Requests while a pass runs leave one pass pending, however many come.
  for (int i = 0; i < 600; ++i) mgr->RequestCronJobOnce("SYNC_CRONJOB");
  release.Open();
  // 601 requests give two passes: the one already running and a single pending one that absorbs
  // the other 600.
  ASSERT_TRUE(Eventually([&] { return job->returns.load() == 2; }));
  // Passes after the first go in order behind it: a probe asked for now runs
  // only after every pending pass, so the count is final once it has run.
  auto last = Register("PROBE_OUT_OF_TURN", 1h, TimePoint::max());
  mgr->RequestCronJobOnce("PROBE_OUT_OF_TURN");
  ASSERT_TRUE(Eventually([&] { return last->returns.load() == 1; }));
  EXPECT_EQ(job->calls.load(), 2);
  // Both passes ran on the same out-of-turn thread, so they cannot have overlapped.
  EXPECT_EQ(job->Thread(2), job->Thread(1));
  EXPECT_EQ(job->GetNextScheduledTime(), TimePoint::max());
}

TEST_F(SchedulerTest, StopCancelsTheOutOfTurnPassAndDropsThePendingOne) {
  auto job =
      Register("SYNC_CRONJOB", 10min, TimePoint::max(), [](int, std::stop_token ctx) { BlockUntilStopped(ctx); });
  mgr->RequestCronJobOnce("SYNC_CRONJOB");
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  mgr->RequestCronJobOnce("SYNC_CRONJOB");  // pending behind the running pass
  mgr->StopCronJobSchedule();
  // Polled because the stop waits for the scheduler thread, not for a pass on the out-of-turn
  // thread.
  ASSERT_TRUE(Eventually([&] { return job->returns.load() == 1; }));
  EXPECT_TRUE(job->Token(1).stop_requested());
  auto last = Register("PROBE_OUT_OF_TURN", 1h, TimePoint::max());
  mgr->RequestCronJobOnce("PROBE_OUT_OF_TURN");
  ASSERT_TRUE(Eventually([&] { return last->returns.load() == 1; }));
  // Requests run in order, so a pending pass that survived the stop would have run before the
  // probe and made this 2.
  EXPECT_EQ(job->calls.load(), 1);
  // A request made after the stop runs with the fresh context, not the cancelled one.
  EXPECT_FALSE(last->Token(1).stop_requested());
}

TEST_F(SchedulerTest, OutOfTurnThreadOutlivesAThrowingPassAndUnknownNames) {
  auto thrower = Register("THROWING_CRONJOB", 1h, TimePoint::max(),
                          [](int, std::stop_token) { throw std::runtime_error("boom"); });
  mgr->RequestCronJobOnce("NOPE");
  // The lookup happens in the requesting call itself, so the line is there on return.
  EXPECT_EQ(Count(*cap, "job NOPE not found"), 1);
  mgr->RequestCronJobOnce("THROWING_CRONJOB");
  auto last = Register("PROBE_OUT_OF_TURN", 1h, TimePoint::max());
  mgr->RequestCronJobOnce("PROBE_OUT_OF_TURN");
  // The probe shares the thread with the throwing pass and comes after it, so its return shows
  // that the exception did not end the thread. It also means the failure line is already logged.
  ASSERT_TRUE(Eventually([&] { return last->returns.load() == 1; }));
  EXPECT_EQ(thrower->calls.load(), 1);
  EXPECT_EQ(Count(*cap, "cron job [THROWING_CRONJOB] failed out of turn"), 1);
}

// Unlike an out-of-turn pass, a scheduled pass that throws ends its thread. The test checks that
// the manager notices this and can start a new scheduler.
TEST_F(SchedulerTest, FailedPassEndsTheScheduler) {
  auto job = Register("FAILING_CRONJOB", 0ns, Clock::now() - 1s, [](int call, std::stop_token ctx) {
    if (call == 1) throw std::runtime_error("pass failed");
    BlockUntilStopped(ctx);
  });
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return cap->Has(Level::kError, "pass failed"); }));
  // One snapshot for both searches, so the two positions refer to the same list.
  const auto lines = cap->Lines();
  auto at = [&](Level level, const std::string& msg) {
    // A message that is not found gives the list's size, which counts as last. A missing stopped
    // line would therefore fail the comparison below instead of passing unnoticed.
    return std::ranges::find_if(lines, [&](const auto& l) { return l.level == level && l.message == msg; }) -
           lines.begin();
  };
  EXPECT_LT(at(Level::kInfo, "JobMng Scheduler stopped"), at(Level::kError, "pass failed"));
  // The scheduler is gone: a stop returns without a pass to cancel.
  mgr->StopCronJobSchedule();
  EXPECT_EQ(job->calls.load(), 1);
  // And the schedule can start again.
  mgr->StartCronJobSchedule();
  // Interval 0 leaves the job due after the failure. The second call blocks until the stop, so the
  // new scheduler stays alive until then.
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 2; }));
  mgr->StopCronJobSchedule();
  EXPECT_TRUE(Messages(*cap, Level::kError, "JOB_MANAGER").empty());
}

TEST_F(SchedulerTest, DestructorStopsTheSchedule) {
  auto job = Register("SYNC_CRONJOB", 1h, Clock::now() - 1s, [](int, std::stop_token ctx) { BlockUntilStopped(ctx); });
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return job->calls.load() == 1; }));
  // Destroyed in the middle of a pass. The test still holds its own pointer to the job, so the
  // counter can be read afterwards.
  mgr.reset();
  EXPECT_EQ(job->returns.load(), 1);
}

// Claims itself, runs a hook on its own thread, gives itself back.
class HookDaemonJob final : public BaseDaemonJob {
 public:
  HookDaemonJob(std::string name, std::function<void()> onStart)
      : BaseDaemonJob(std::move(name), 1), onStart_(std::move(onStart)) {}
  void Start(std::stop_token) override {
    if (!CASToRunningTrue()) return;
    // The hook runs while IsRunning is true. It must not throw, because the claim is given back
    // only after it returns.
    onStart_();
    (void)CASToRunningFalse();
  }
  // Cannot interrupt the hook, so the hook has to end by itself.
  void Stop() override {}
  void Wait() override {}

 private:
  const std::function<void()> onStart_;
};

// Every thread the manager starts is joined by the stop that ends it, by a
// wait that sees it end, or by the destructor: none is left running.
TEST(JobManagerThreads, StopsAndDestructionLeaveNoThreadRunning) {
  log::testing::ScopedLogCapture cap;
  auto mgr = NewJobManager(kTick);
  auto blockingPass = [](int, std::stop_token ctx) {
    // Marks the scheduler thread or the out-of-turn thread, whichever runs the pass, so the zero
    // checks below cover both.
    MarkThread();
    BlockUntilStopped(ctx);
  };
  auto scheduled = std::make_shared<FakeCronJob>("SYNC_CRONJOB", 1h, Clock::now() - 1s, blockingPass);
  auto outOfTurn = std::make_shared<FakeCronJob>("OUT_OF_TURN_CRONJOB", 1h, TimePoint::max(), blockingPass);
  auto daemon = std::make_shared<FakeDaemonJob>("D", 1);
  std::atomic<int> hookRuns{0};
  auto marked = std::make_shared<HookDaemonJob>("MARKED_DAEMONJOB", [&] {
    MarkThread();
    hookRuns.fetch_add(1);
  });
  ASSERT_TRUE(mgr->RegisterCronJob(scheduled).has_value());
  ASSERT_TRUE(mgr->RegisterCronJob(outOfTurn).has_value());
  ASSERT_TRUE(mgr->RegisterDaemonJob(daemon).has_value());
  ASSERT_TRUE(mgr->RegisterDaemonJob(marked).has_value());

  // The scheduler: joined by the stop.
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return scheduled->calls.load() == 1; }));
  mgr->StopCronJobSchedule();
  EXPECT_EQ(RunningMarkedThreads(), 0);

  // A daemon task that ended: joined by the wait that sees it end.
  mgr->StartDaemonJob("MARKED_DAEMONJOB");
  ASSERT_TRUE(mgr->WaitDaemonJobTasks(kEventWait));
  // Needs no polling: the successful wait means the task has ended and its thread has been joined.
  EXPECT_EQ(hookRuns.load(), 1);
  EXPECT_EQ(RunningMarkedThreads(), 0);

  // A daemon task that ended is joined by the next start; the rest by the
  // destructor, the out-of-turn thread included.
  mgr->StartDaemonJob("MARKED_DAEMONJOB");
  ASSERT_TRUE(Eventually([&] { return hookRuns.load() == 2; }));
  mgr->RequestCronJobOnce("OUT_OF_TURN_CRONJOB");
  ASSERT_TRUE(Eventually([&] { return outOfTurn->calls.load() == 1; }));
  // The first pass moved the due time an hour ahead. Setting it back makes the job due at the
  // first tick of the second schedule.
  scheduled->SetNextScheduledTime(Clock::now() - 1s);
  mgr->StartCronJobSchedule();
  ASSERT_TRUE(Eventually([&] { return scheduled->calls.load() == 2; }));
  mgr->StartDaemonJob("D");
  ASSERT_TRUE(Eventually([&] { return daemon->IsRunning(); }));
  // At this point the scheduler and the out-of-turn thread are blocked in passes and D is inside
  // Start, with nobody having stopped them. Only the destructor's cancelling of both contexts lets
  // them end early.
  mgr.reset();
  EXPECT_EQ(RunningMarkedThreads(), 0);
  EXPECT_EQ(outOfTurn->returns.load(), 1);
  EXPECT_EQ(scheduled->returns.load(), 2);
  // D ended through its cancelled context, and the manager still went on from Start to Wait.
  EXPECT_EQ(daemon->waits.load(), 1);
}

// A job may stop things from a thread the manager gave it: the manager never
// waits for, or joins, the thread it is called on.
TEST(JobManagerThreads, StopsFromTheManagersOwnThreadsReturn) {
  // Runs `body` once on one of the manager's threads.
  using RunOnThread = std::function<void(JobManager&, std::function<void()> body)>;
  struct Case {
    const char* label;
    RunOnThread run;
  };
  // `next` chooses the thread: a time in the past lets the scheduler pick the job up, while the
  // largest time leaves it to an explicit request.
  const auto cronJob = [](JobManager& m, TimePoint next, std::function<void()> body) {
    auto job = std::make_shared<FakeCronJob>("SELF_CRONJOB", 0ns, next, [body](int call, std::stop_token) {
      // The body must run once only. Interval 0 can make the job due again, and the body itself
      // requests another pass of the same job; those passes do nothing.
      if (call == 1) body();
    });
    EXPECT_TRUE(m.RegisterCronJob(job).has_value());
  };
  const Case cases[] = {
      {"scheduled pass",
       [&](JobManager& m, std::function<void()> body) {
         cronJob(m, Clock::now() - 1s, std::move(body));
         m.StartCronJobSchedule();
       }},
      {"out-of-turn pass",
       [&](JobManager& m, std::function<void()> body) {
         cronJob(m, TimePoint::max(), std::move(body));
         m.RequestCronJobOnce("SELF_CRONJOB");
       }},
      {"daemon job",
       [](JobManager& m, std::function<void()> body) {
         EXPECT_TRUE(
             m.RegisterDaemonJob(std::make_shared<HookDaemonJob>("SELF_DAEMONJOB", std::move(body))).has_value());
         m.StartDaemonJob("SELF_DAEMONJOB");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::testing::ScopedLogCapture cap;
    auto mgr = NewJobManager(kTick);
    std::atomic<bool> returned{false};
    c.run(*mgr, [&] {
      MarkThread();
      mgr->StopCronJobSchedule();
      mgr->StopAllDaemonJob();
      (void)mgr->WaitDaemonJobTasks(0ns);
      // In the daemon case no cron job has this name, so the request merely logs it as unknown. In
      // the out-of-turn case it queues a pass from the very thread that would run it.
      mgr->RequestCronJobOnce("SELF_CRONJOB");
      returned = true;
    });
    // Destruction must not begin while the body is still calling the manager. Once `returned` is
    // set, the body no longer touches `mgr`.
    ASSERT_TRUE(Eventually([&] { return returned.load(); }));
    mgr.reset();
    EXPECT_EQ(RunningMarkedThreads(), 0);
  }
}

}  // namespace
}  // namespace tessaryn::jobmng
