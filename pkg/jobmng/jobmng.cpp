#include "pkg/jobmng/jobmng.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lib/loglines/loglines.h"
#include "pkg/jobmng/guarded_thread.h"
#include "pkg/jobmng/ticker.h"
#include "pkg/log/log.h"

namespace tessaryn::jobmng {
namespace {

constexpr const char* kSchedulerName = loglines::kSchedulerTask.data();

using DaemonThreads = std::vector<std::unique_ptr<GuardedThread>>;

}  // namespace

const errs::Error& ErrInvalidName() {
  static const errs::Error kErr = errs::Error::New("invalid job name");
  return kErr;
}

const errs::Error& ErrDuplicateName() {
  static const errs::Error kErr = errs::Error::New("duplicate job name");
  return kErr;
}

BaseCronJob::BaseCronJob(std::string jobName_, Duration interval_, TimePoint nextScheduledTime_)
    : jobName(std::move(jobName_)), interval(interval_), nextScheduledTime(nextScheduledTime_) {}

std::string BaseCronJob::CronJobName() const { return jobName; }

Duration BaseCronJob::GetInterval() const {
  sync::MutexLock lock(scheduleMu_);
  return interval;
}

TimePoint BaseCronJob::GetNextScheduledTime() const {
  sync::MutexLock lock(scheduleMu_);
  return nextScheduledTime;
}

void BaseCronJob::SetInterval(Duration interval_) {
  sync::MutexLock lock(scheduleMu_);
  interval = interval_;
}

void BaseCronJob::SetNextScheduledTime(TimePoint t) {
  sync::MutexLock lock(scheduleMu_);
  nextScheduledTime = t;
}

BaseDaemonJob::BaseDaemonJob(std::string jobName_, std::int64_t priority_)
    : jobName(std::move(jobName_)), priority(priority_) {}

std::string BaseDaemonJob::DaemonJobName() const { return jobName; }

bool BaseDaemonJob::IsRunning() const { return isRunning.load() == 1; }

std::int64_t BaseDaemonJob::Priority() const { return priority; }

bool BaseDaemonJob::CASToRunningTrue() {
  std::uint32_t expected = 0;
  return isRunning.compare_exchange_strong(expected, 1);
}

bool BaseDaemonJob::CASToRunningFalse() {
  std::uint32_t expected = 1;
  return isRunning.compare_exchange_strong(expected, 0);
}

void SortDaemonJobs(SortedDaemonJob& jobs) {
  std::sort(jobs.begin(), jobs.end(), [](const std::shared_ptr<DaemonJob>& a, const std::shared_ptr<DaemonJob>& b) {
    return a->Priority() < b->Priority();
  });
}

struct JobManager::State {
  State(Duration interval, NowFunc now)
      : scheduleInterval(interval), now_(std::move(now)), steadyNow_([this] {
          const auto* f = now_.target<TimePoint (*)() noexcept>();
          return f != nullptr && *f == &Clock::now;
        }()) {}

  // The threads started for daemon jobs and the count of those still running
  // their task. An ended thread stays until it is joined: by the next start
  // of a daemon job, by a wait that sees every task ended, or by the
  // destructor.
  sync::Mutex daemonWgMu_;
  std::condition_variable_any daemonWgCv_;
  int daemonJobWg GUARDED_BY(daemonWgMu_) = 0;
  DaemonThreads daemonThreads_ GUARDED_BY(daemonWgMu_);

  // Handed to every daemon job's Start; cancelled only by the destructor.
  std::stop_source daemonJobCtx;

  // Both registries, name -> job. Walks copy them and call jobs unlocked.
  mutable sync::Mutex registryMu_;
  std::map<std::string, std::shared_ptr<DaemonJob>> registeredDaemonJobs GUARDED_BY(registryMu_);
  std::map<std::string, std::shared_ptr<CronJob>> registeredCronJobs GUARDED_BY(registryMu_);

  // The schedule's shared fields. cronCv_ is notified when the periodic
  // context is cancelled or replaced and when the scheduler thread ends.
  // Nothing waits on a job, or joins a thread, while holding cronMu_.
  sync::Mutex cronMu_;
  std::condition_variable_any cronCv_;
  std::shared_ptr<Ticker> cronJobTicker GUARDED_BY(cronMu_);  // set while a scheduler runs
  int cronJobWg GUARDED_BY(cronMu_) = 0;                      // the scheduler's task (0 or 1)
  // Handed to every Do; cronJobCtx.request_stop() is its cancel function.
  std::stop_source cronJobCtx GUARDED_BY(cronMu_);
  // The latest scheduler thread, kept until a stop, the next start or the
  // destructor joins it; shared so that overlapping stops can each join it.
  std::shared_ptr<GuardedThread> scheduler_ GUARDED_BY(cronMu_);
  // A periodic job was registered: the scheduler finds when it is due.
  bool cronJobsChanged_ GUARDED_BY(cronMu_) = false;

  const Duration scheduleInterval;
  const NowFunc now_;
  // The due checks read the steady clock the ticks follow: the scheduler may
  // then sleep through the ticks before the next due job. With another clock
  // (a test's) every tick checks.
  const bool steadyNow_;
  // Times the scheduler woke from its wait: what it costs an idle process.
  std::atomic<std::uint64_t> schedulerWakeups_{0};

  // Out-of-turn passes: the names asked for, in order, each at most once,
  // with the periodic context of its latest request (a stop since then drops
  // it). The thread is started by the first request.
  struct OutOfTurn {
    std::string name;
    std::stop_token ctx;
  };
  sync::Mutex outOfTurnMu_;
  std::condition_variable_any outOfTurnCv_;
  std::vector<OutOfTurn> outOfTurnPending_ GUARDED_BY(outOfTurnMu_);
  // Stopped and joined by the manager's destructor.
  std::unique_ptr<GuardedThread> outOfTurnThread_ GUARDED_BY(outOfTurnMu_);

  void OutOfTurnLoop(std::stop_token stop) EXCLUDES(outOfTurnMu_) {
    for (;;) {
      OutOfTurn next;
      {
        sync::MutexLock lock(outOfTurnMu_);
        if (!outOfTurnCv_.wait(lock, stop, [this]() REQUIRES(outOfTurnMu_) { return !outOfTurnPending_.empty(); }))
          return;
        next = std::move(outOfTurnPending_.front());
        outOfTurnPending_.erase(outOfTurnPending_.begin());
      }
      if (next.ctx.stop_requested()) continue;
      auto job = FindCronJob(next.name);
      if (!job) continue;
      log::JobManager().Infof("invoke cron job [{}] out of turn", next.name);
      // Nothing a pass throws ends this thread.
      try {
        job->Do(CurrentCronCtx());
      } catch (...) {
        log::JobManager().Errorf("cron job [{}] failed out of turn", next.name);
      }
    }
  }

  std::shared_ptr<CronJob> FindCronJob(const std::string& name) const {
    sync::MutexLock lock(registryMu_);
    auto it = registeredCronJobs.find(name);
    return it == registeredCronJobs.end() ? nullptr : it->second;
  }

  std::shared_ptr<DaemonJob> FindDaemonJob(const std::string& name) const {
    sync::MutexLock lock(registryMu_);
    auto it = registeredDaemonJobs.find(name);
    return it == registeredDaemonJobs.end() ? nullptr : it->second;
  }

  std::vector<std::pair<std::string, std::shared_ptr<CronJob>>> CronJobs() const {
    sync::MutexLock lock(registryMu_);
    return {registeredCronJobs.begin(), registeredCronJobs.end()};
  }

  std::vector<std::pair<std::string, std::shared_ptr<DaemonJob>>> DaemonJobs() const {
    sync::MutexLock lock(registryMu_);
    return {registeredDaemonJobs.begin(), registeredDaemonJobs.end()};
  }

  SortedDaemonJob SortedDaemonJobs() const {
    SortedDaemonJob jobs;
    for (auto& [name, job] : DaemonJobs()) jobs.push_back(std::move(job));
    SortDaemonJobs(jobs);
    return jobs;
  }

  std::stop_token CurrentCronCtx() EXCLUDES(cronMu_) {
    sync::MutexLock lock(cronMu_);
    return cronJobCtx.get_token();
  }

  // Takes the daemon threads whose task has ended, or all of them once
  // daemonJobWg is 0 (each has then released its count, its last step but
  // one), for joining once daemonWgMu_ is released. The calling thread is
  // never taken: it cannot join itself.
  DaemonThreads TakeEndedDaemonThreads() REQUIRES(daemonWgMu_) {
    DaemonThreads ended;
    std::erase_if(daemonThreads_, [this, &ended](std::unique_ptr<GuardedThread>& t) REQUIRES(daemonWgMu_) {
      if (t->IsCurrentThread() || (daemonJobWg > 0 && !t->Ended())) return false;
      ended.push_back(std::move(t));
      return true;
    });
    return ended;
  }

  // The end of the scheduler's task, on every way out, after its stopped
  // line: empties the ticker, renews a cancelled context (so a stop made from
  // inside a pass leaves a fresh one) and releases the task's count.
  void SchedulerEnded() EXCLUDES(cronMu_) {
    sync::MutexLock lock(cronMu_);
    cronJobTicker.reset();
    if (cronJobCtx.stop_requested()) cronJobCtx = std::stop_source();
    --cronJobWg;
    cronCv_.notify_all();
  }

  // When the first periodic job is due (the clock's end: none is).
  TimePoint EarliestDue() const EXCLUDES(registryMu_) {
    TimePoint due = TimePoint::max();
    for (const auto& entry : CronJobs()) due = std::min(due, entry.second->GetNextScheduledTime());
    return due;
  }

  // Waits for a tick; false when the periodic context is cancelled first.
  // Ticks before the next due job are slept through: a job runs on the same
  // tick as if each had been checked. A job registered meanwhile wakes it.
  bool WaitTick(Ticker& ticker) EXCLUDES(cronMu_, registryMu_) {
    for (;;) {
      const TimePoint due = steadyNow_ ? EarliestDue() : TimePoint::min();
      sync::MutexLock lock(cronMu_);
      // The context is read afresh before each wait.
      if (cronJobCtx.stop_requested()) return false;
      if (ticker.Poll(Ticker::Clock::now())) return true;
      if (cronJobsChanged_) {
        cronJobsChanged_ = false;
        continue;
      }
      // The ticker itself stays as it is: a job registered meanwhile may be
      // due before the tick slept for.
      cronCv_.wait_until(lock, ticker.FirstTickAtOrAfter(due),
                         [this]() REQUIRES(cronMu_) { return cronJobCtx.stop_requested() || cronJobsChanged_; });
      schedulerWakeups_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // One visit of every periodic job, each pass on this thread.
  void RunDueCronJobs() {
    for (const auto& [name, job] : CronJobs()) {
      const TimePoint start = now_();
      if (start - job->GetNextScheduledTime() <= Duration::zero()) continue;
      log::JobManager().Infof("invoke cron job [{}]", name);
      job->Do(CurrentCronCtx());
      job->SetNextScheduledTime(start + job->GetInterval());
    }
  }

  void SchedulerLoop(Ticker& ticker) {
    while (WaitTick(ticker)) RunDueCronJobs();
  }
};

JobManager::JobManager(Duration scheduleInterval, NowFunc now)
    : state_(std::make_unique<State>(scheduleInterval > Duration::zero() ? scheduleInterval : kDefaultScheduleInterval,
                                     now ? std::move(now) : NowFunc(&Clock::now))) {}

JobManager::~JobManager() {
  State* s = state_.get();
  StopCronJobSchedule();
  {
    // Left cancelled: an out-of-turn pass that starts from here on ends at
    // once instead of holding the join below.
    sync::MutexLock lock(s->cronMu_);
    s->cronJobCtx.request_stop();
  }
  std::unique_ptr<GuardedThread> outOfTurn;
  {
    sync::MutexLock lock(s->outOfTurnMu_);
    outOfTurn = std::move(s->outOfTurnThread_);
  }
  outOfTurn.reset();  // stops its wait and joins it

  s->daemonJobCtx.request_stop();
  DaemonThreads daemonThreads;
  {
    sync::MutexLock lock(s->daemonWgMu_);
    s->daemonWgCv_.wait(lock, [s]() REQUIRES(s->daemonWgMu_) { return s->daemonJobWg == 0; });
    daemonThreads = s->TakeEndedDaemonThreads();
  }
  daemonThreads.clear();  // joins them
}

errs::Status JobManager::RegisterCronJob(std::shared_ptr<CronJob> job) {
  std::string name = job->CronJobName();
  if (name.empty()) return errs::Fail(ErrInvalidName().Wrap("job name cannot be empty"));
  {
    sync::MutexLock lock(state_->registryMu_);
    if (state_->registeredCronJobs.contains(name)) return errs::Fail(ErrDuplicateName().Wrap(name));
    state_->registeredCronJobs.emplace(name, std::move(job));
  }
  {
    sync::MutexLock lock(state_->cronMu_);
    state_->cronJobsChanged_ = true;
  }
  state_->cronCv_.notify_all();
  log::JobManager().Infof("register cron job [{}]", name);
  return {};
}

errs::Status JobManager::RegisterDaemonJob(std::shared_ptr<DaemonJob> job) {
  std::string name = job->DaemonJobName();
  if (name.empty()) return errs::Fail(ErrInvalidName().Wrap("job name cannot be empty"));
  {
    sync::MutexLock lock(state_->registryMu_);
    if (state_->registeredDaemonJobs.contains(name)) return errs::Fail(ErrDuplicateName().Wrap(name));
    state_->registeredDaemonJobs.emplace(name, std::move(job));
  }
  log::JobManager().Infof("register daemon job [{}]", name);
  return {};
}

void JobManager::StartCronJobSchedule() {
  State* s = state_.get();
  // The previous scheduler has ended (the ticker is empty); joined once the
  // lock is released.
  std::shared_ptr<GuardedThread> previous;
  sync::MutexLock lock(s->cronMu_);
  if (s->cronJobTicker) {
    log::JobManager().Errorf("cron job schedule has been started");
    return;
  }
  auto ticker = std::make_shared<Ticker>(Ticker::Clock::now(), s->scheduleInterval);
  // Started under the lock: the task takes cronMu_ before its first wait
  // and at its end, so it finds the fields below already set. SchedulerEnded
  // runs after the stopped line, so a stop that waits for the count also
  // sees that line.
  auto thread = GuardedThread::Start(
      kSchedulerName, "hwd-scheduler", [s, ticker](std::stop_token) { s->SchedulerLoop(*ticker); },
      [s] { s->SchedulerEnded(); });
  if (!thread) return;  // logged as the task's failure; the schedule stays stopped
  s->cronJobTicker = std::move(ticker);
  ++s->cronJobWg;
  previous = std::exchange(s->scheduler_, std::move(*thread));
}

std::uint64_t JobManager::SchedulerWakeups() const { return state_->schedulerWakeups_.load(std::memory_order_relaxed); }

void JobManager::StopCronJobSchedule() {
  State* s = state_.get();
  std::shared_ptr<GuardedThread> ended;
  {
    sync::MutexLock lock(s->cronMu_);
    std::stop_source cancelled = s->cronJobCtx;
    cancelled.request_stop();
    s->cronCv_.notify_all();
    // A pass of the scheduler itself: waiting here would wait for ourselves.
    // The scheduler renews the context as it ends; the next stop, start or
    // the destructor joins it.
    if (s->scheduler_ && s->scheduler_->IsCurrentThread()) return;
    // Either the scheduler has ended, or another stop saw it end and already
    // installed the fresh context (a scheduler started since then is not ours
    // to wait for).
    s->cronCv_.wait(lock, [&]() REQUIRES(s->cronMu_) { return s->cronJobWg == 0 || s->cronJobCtx != cancelled; });
    if (s->cronJobCtx == cancelled) {
      s->cronJobCtx = std::stop_source();
      s->cronCv_.notify_all();
    }
    if (s->cronJobWg == 0) ended = s->scheduler_;
  }
  if (ended) ended->Join();
}

void JobManager::DoCronJobOnce(const std::string& name) {
  auto job = state_->FindCronJob(name);
  if (!job) {
    log::JobManager().Errorf("job {} not found", name);
    return;
  }
  job->Do(state_->CurrentCronCtx());
}

void JobManager::RequestCronJobOnce(const std::string& name) {
  State* s = state_.get();
  if (!s->FindCronJob(name)) {
    log::JobManager().Errorf("job {} not found", name);
    return;
  }
  const std::stop_token ctx = s->CurrentCronCtx();
  {
    sync::MutexLock lock(s->outOfTurnMu_);
    auto it = std::ranges::find(s->outOfTurnPending_, name, &State::OutOfTurn::name);
    if (it != s->outOfTurnPending_.end()) {
      it->ctx = ctx;
    } else {
      s->outOfTurnPending_.push_back({name, ctx});
    }
    if (!s->outOfTurnThread_) {
      // Unnamed: the thread logs no started or stopped line. Should it fail
      // to start (logged), the pass stays pending for the next request.
      auto thread = GuardedThread::Start("", "hwd-out-of-turn", [s](std::stop_token stop) { s->OutOfTurnLoop(stop); });
      if (thread) s->outOfTurnThread_ = std::move(*thread);
    }
  }
  s->outOfTurnCv_.notify_one();
}

void JobManager::StartAllDaemonJob() {
  const SortedDaemonJob jobs = state_->SortedDaemonJobs();
  for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) StartDaemonJob((*it)->DaemonJobName());
}

void JobManager::StopAllDaemonJob() {
  for (const auto& job : state_->SortedDaemonJobs()) StopDaemonJob(job->DaemonJobName());
}

void JobManager::StartDaemonJob(const std::string& name) {
  State* s = state_.get();
  auto job = s->FindDaemonJob(name);
  if (!job) {
    log::JobManager().Errorf("job {} not found", name);
    return;
  }
  if (job->IsRunning()) return;
  log::JobManager().Infof("start daemon job [{}]", name);
  // Threads of earlier runs that have ended, joined once the lock is released.
  DaemonThreads ended;
  sync::MutexLock lock(s->daemonWgMu_);
  ended = s->TakeEndedDaemonThreads();
  // Started under the lock: the task's count is in place before its end can
  // release it. The count is released after Start, Wait and the stopped
  // line, on every way out.
  auto thread = GuardedThread::Start(
      name, "hwd-daemon-job",
      [job, ctx = s->daemonJobCtx.get_token()](std::stop_token) {
        job->Start(ctx);
        job->Wait();
      },
      [s] {
        sync::MutexLock endLock(s->daemonWgMu_);
        --s->daemonJobWg;
        s->daemonWgCv_.notify_all();
      });
  if (!thread) return;  // logged as the task's failure
  ++s->daemonJobWg;
  s->daemonThreads_.push_back(std::move(*thread));
}

void JobManager::StopDaemonJob(const std::string& name) {
  auto job = state_->FindDaemonJob(name);
  if (!job) {
    log::JobManager().Errorf("job {} not found", name);
    return;
  }
  log::JobManager().Infof("stop daemon job [{}]", name);
  job->Stop();
}

bool JobManager::WaitDaemonJobTasks(Duration timeout) {
  State* s = state_.get();
  // Joined once the lock is released.
  DaemonThreads ended;
  sync::MutexLock lock(s->daemonWgMu_);
  if (!s->daemonWgCv_.wait_for(lock, timeout, [s]() REQUIRES(s->daemonWgMu_) { return s->daemonJobWg == 0; }))
    return false;
  ended = s->TakeEndedDaemonThreads();
  return true;
}

void JobManager::IterDaemonJob(
    const std::function<bool(const std::string&, const std::shared_ptr<DaemonJob>&)>& visit) {
  for (const auto& [name, job] : state_->DaemonJobs()) {
    if (!visit(name, job)) return;
  }
}

std::unique_ptr<JobManager> NewJobManager(Duration scheduleInterval, NowFunc now) {
  return std::make_unique<JobManager>(scheduleInterval, std::move(now));
}

JobManager& GetJobRegistry() {
  // Never destroyed: its threads may run until the process ends with _exit.
  static JobManager* const registry = new JobManager(kDefaultScheduleInterval);
  return *registry;
}

}  // namespace tessaryn::jobmng
