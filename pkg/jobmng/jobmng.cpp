#include "pkg/jobmng/jobmng.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "pkg/helper/gorecover.h"
#include "pkg/jobmng/ticker.h"
#include "pkg/log/log.h"

namespace tessaryn::jobmng {
namespace {

constexpr const char* kSchedulerName = "JobMng Scheduler";

// The manager whose scheduler runs on this thread, if any.
thread_local const void* tlsSchedulerOf = nullptr;

// Runs a function on destruction. Held by a guarded task's body, it runs when
// the task drops the body: after the task's last log line, or at once when
// no thread could be started and the body is dropped unrun.
class OnRelease {
 public:
  explicit OnRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~OnRelease() { fn_(); }
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;

 private:
  std::function<void()> fn_;
};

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
  std::lock_guard lock(scheduleMu_);
  return interval;
}

TimePoint BaseCronJob::GetNextScheduledTime() const {
  std::lock_guard lock(scheduleMu_);
  return nextScheduledTime;
}

void BaseCronJob::SetInterval(Duration interval_) {
  std::lock_guard lock(scheduleMu_);
  interval = interval_;
}

void BaseCronJob::SetNextScheduledTime(TimePoint t) {
  std::lock_guard lock(scheduleMu_);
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
  State(Duration interval, NowFunc nowFunc) : scheduleInterval(interval), now(std::move(nowFunc)) {}

  // Counts the threads started for daemon jobs.
  std::mutex daemonWgMu_;
  std::condition_variable daemonWgCv_;
  int daemonJobWg = 0;  // guarded by daemonWgMu_

  // Handed to every daemon job's Start; cancelled only by the destructor.
  std::stop_source daemonJobCtx;

  // Both registries, name -> job. Walks copy them and call jobs unlocked.
  mutable std::mutex registryMu_;
  std::map<std::string, std::shared_ptr<DaemonJob>> registeredDaemonJobs;  // guarded by registryMu_
  std::map<std::string, std::shared_ptr<CronJob>> registeredCronJobs;      // guarded by registryMu_

  // The schedule's shared fields. cronCv_ is notified when the periodic
  // context is cancelled or replaced and when the scheduler thread ends.
  // Nothing waits on a job while holding cronMu_.
  std::mutex cronMu_;
  std::condition_variable cronCv_;
  std::shared_ptr<Ticker> cronJobTicker;  // guarded by cronMu_; set while a scheduler runs
  int cronJobWg = 0;                      // guarded by cronMu_; the scheduler thread (0 or 1)
  // Handed to every Do; cronJobCtx.request_stop() is its cancel function.
  std::stop_source cronJobCtx;  // guarded by cronMu_

  const Duration scheduleInterval;
  const NowFunc now;

  // Out-of-turn passes: the names asked for, in order, each at most once,
  // with the periodic context of its latest request (a stop since then drops
  // it). The thread is started by the first request.
  struct OutOfTurn {
    std::string name;
    std::stop_token ctx;
  };
  std::mutex outOfTurnMu_;
  std::condition_variable_any outOfTurnCv_;
  std::vector<OutOfTurn> outOfTurnPending;  // guarded by outOfTurnMu_

  void OutOfTurnLoop(std::stop_token stop) {
    for (;;) {
      OutOfTurn next;
      {
        std::unique_lock lock(outOfTurnMu_);
        if (!outOfTurnCv_.wait(lock, stop, [this] { return !outOfTurnPending.empty(); })) return;
        next = std::move(outOfTurnPending.front());
        outOfTurnPending.erase(outOfTurnPending.begin());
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

  // Declared last: stopped and joined before the state it uses goes.
  std::jthread outOfTurnTask;  // guarded by outOfTurnMu_ until started

  std::shared_ptr<CronJob> FindCronJob(const std::string& name) const {
    std::lock_guard lock(registryMu_);
    auto it = registeredCronJobs.find(name);
    return it == registeredCronJobs.end() ? nullptr : it->second;
  }

  std::shared_ptr<DaemonJob> FindDaemonJob(const std::string& name) const {
    std::lock_guard lock(registryMu_);
    auto it = registeredDaemonJobs.find(name);
    return it == registeredDaemonJobs.end() ? nullptr : it->second;
  }

  std::vector<std::pair<std::string, std::shared_ptr<CronJob>>> CronJobs() const {
    std::lock_guard lock(registryMu_);
    return {registeredCronJobs.begin(), registeredCronJobs.end()};
  }

  std::vector<std::pair<std::string, std::shared_ptr<DaemonJob>>> DaemonJobs() const {
    std::lock_guard lock(registryMu_);
    return {registeredDaemonJobs.begin(), registeredDaemonJobs.end()};
  }

  SortedDaemonJob SortedDaemonJobs() const {
    SortedDaemonJob jobs;
    for (auto& [name, job] : DaemonJobs()) jobs.push_back(std::move(job));
    SortDaemonJobs(jobs);
    return jobs;
  }

  std::stop_token CurrentCronCtx() {
    std::lock_guard lock(cronMu_);
    return cronJobCtx.get_token();
  }

  // The end of the scheduler thread, on every way out: empties the ticker,
  // renews a cancelled context (so a stop made from inside a pass leaves a
  // fresh one) and releases the thread's count.
  void SchedulerEnded() {
    std::lock_guard lock(cronMu_);
    cronJobTicker.reset();
    if (cronJobCtx.stop_requested()) cronJobCtx = std::stop_source();
    --cronJobWg;
    cronCv_.notify_all();
  }

  // Waits for a tick; false when the periodic context is cancelled first.
  bool WaitTick(Ticker& ticker) {
    std::unique_lock lock(cronMu_);
    for (;;) {
      // The context is read afresh before each wait.
      if (cronJobCtx.stop_requested()) return false;
      if (ticker.Poll(Ticker::Clock::now())) return true;
      cronCv_.wait_until(lock, ticker.NextTick());
    }
  }

  // One visit of every periodic job, each pass on this thread.
  void RunDueCronJobs() {
    for (const auto& [name, job] : CronJobs()) {
      const TimePoint start = now();
      if (start - job->GetNextScheduledTime() <= Duration::zero()) continue;
      log::JobManager().Infof("invoke cron job [{}]", name);
      job->Do(CurrentCronCtx());
      job->SetNextScheduledTime(start + job->GetInterval());
    }
  }

  void SchedulerLoop(const std::shared_ptr<Ticker>& ticker) {
    tlsSchedulerOf = this;
    OnRelease forget([] { tlsSchedulerOf = nullptr; });
    while (WaitTick(*ticker)) RunDueCronJobs();
  }
};

JobManager::JobManager(Duration scheduleInterval, NowFunc now)
    : state_(std::make_unique<State>(scheduleInterval > Duration::zero() ? scheduleInterval : kDefaultScheduleInterval,
                                     now ? std::move(now) : NowFunc(&Clock::now))) {}

JobManager::~JobManager() {
  StopCronJobSchedule();
  state_->daemonJobCtx.request_stop();
  std::unique_lock lock(state_->daemonWgMu_);
  state_->daemonWgCv_.wait(lock, [this] { return state_->daemonJobWg == 0; });
}

errs::Status JobManager::RegisterCronJob(std::shared_ptr<CronJob> job) {
  std::string name = job->CronJobName();
  if (name.empty()) return errs::Fail(ErrInvalidName().Wrap("job name cannot be empty"));
  {
    std::lock_guard lock(state_->registryMu_);
    if (state_->registeredCronJobs.contains(name)) return errs::Fail(ErrDuplicateName().Wrap(name));
    state_->registeredCronJobs.emplace(name, std::move(job));
  }
  log::JobManager().Infof("register cron job [{}]", name);
  return {};
}

errs::Status JobManager::RegisterDaemonJob(std::shared_ptr<DaemonJob> job) {
  std::string name = job->DaemonJobName();
  if (name.empty()) return errs::Fail(ErrInvalidName().Wrap("job name cannot be empty"));
  {
    std::lock_guard lock(state_->registryMu_);
    if (state_->registeredDaemonJobs.contains(name)) return errs::Fail(ErrDuplicateName().Wrap(name));
    state_->registeredDaemonJobs.emplace(name, std::move(job));
  }
  log::JobManager().Infof("register daemon job [{}]", name);
  return {};
}

void JobManager::StartCronJobSchedule() {
  State* s = state_.get();
  std::shared_ptr<Ticker> ticker;
  {
    std::lock_guard lock(s->cronMu_);
    if (s->cronJobTicker) {
      log::JobManager().Errorf("cron job schedule has been started");
      return;
    }
    ticker = std::make_shared<Ticker>(Ticker::Clock::now(), s->scheduleInterval);
    s->cronJobTicker = ticker;
    ++s->cronJobWg;
  }
  // The body holds the end of the task; the guarded task drops the body after
  // its stopped line, so a stop that waits for the count also sees that line.
  helper::GoWithRecover(
      [s, ticker, ended = std::make_shared<OnRelease>([s] { s->SchedulerEnded(); })] { s->SchedulerLoop(ticker); },
      kSchedulerName, nullptr);
}

void JobManager::StopCronJobSchedule() {
  State* s = state_.get();
  std::unique_lock lock(s->cronMu_);
  std::stop_source cancelled = s->cronJobCtx;
  cancelled.request_stop();
  s->cronCv_.notify_all();
  if (tlsSchedulerOf == s) return;  // waiting here would wait for ourselves
  // Either the scheduler has ended, or another stop saw it end and already
  // installed the fresh context (a scheduler started since then is not ours
  // to wait for).
  s->cronCv_.wait(lock, [&] { return s->cronJobWg == 0 || s->cronJobCtx != cancelled; });
  if (s->cronJobCtx == cancelled) {
    s->cronJobCtx = std::stop_source();
    s->cronCv_.notify_all();
  }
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
    std::lock_guard lock(s->outOfTurnMu_);
    auto it = std::ranges::find(s->outOfTurnPending, name, &State::OutOfTurn::name);
    if (it != s->outOfTurnPending.end()) {
      it->ctx = ctx;
    } else {
      s->outOfTurnPending.push_back({name, ctx});
    }
    if (!s->outOfTurnTask.joinable()) {
      s->outOfTurnTask = std::jthread([s](std::stop_token stop) { s->OutOfTurnLoop(stop); });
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
  {
    std::lock_guard lock(s->daemonWgMu_);
    ++s->daemonJobWg;
  }
  // Released when the guarded task drops its body: after Start and Wait and
  // the stopped line, on every way out, or at once if no thread could start.
  auto release = std::make_shared<OnRelease>([s] {
    std::lock_guard lock(s->daemonWgMu_);
    --s->daemonJobWg;
    s->daemonWgCv_.notify_all();
  });
  helper::GoWithRecover(
      [job, ctx = s->daemonJobCtx.get_token(), release = std::move(release)] {
        job->Start(ctx);
        job->Wait();
      },
      name, nullptr);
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
  std::unique_lock lock(state_->daemonWgMu_);
  return state_->daemonWgCv_.wait_for(lock, timeout, [this] { return state_->daemonJobWg == 0; });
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
