// The job manager: registry and runner of long-running (daemon) and periodic
// (cron) jobs, with its scheduler thread. The manager owns every thread it
// starts and joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/sync/mutex.h"
#include "pkg/jobmng/constants.h"

namespace tessaryn::jobmng {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The source of "now" for the scheduler's due checks.
using NowFunc = std::function<TimePoint()>;

// "invalid job name" and "duplicate job name".
[[nodiscard]] const errs::Error& ErrInvalidName();
[[nodiscard]] const errs::Error& ErrDuplicateName();

class CronJob {
 public:
  virtual ~CronJob() = default;
  [[nodiscard]] virtual std::string CronJobName() const = 0;
  // One pass. `ctx` is the manager's periodic context: stop is requested when
  // the schedule is stopped. May run concurrently with itself (scheduled pass,
  // DoCronJobOnce and an out-of-turn pass).
  virtual void Do(std::stop_token ctx) = 0;
  [[nodiscard]] virtual Duration GetInterval() const = 0;
  [[nodiscard]] virtual TimePoint GetNextScheduledTime() const = 0;
  virtual void SetInterval(Duration interval) = 0;
  virtual void SetNextScheduledTime(TimePoint t) = 0;
};

class DaemonJob {
 public:
  virtual ~DaemonJob() = default;
  [[nodiscard]] virtual std::string DaemonJobName() const = 0;
  [[nodiscard]] virtual bool IsRunning() const = 0;
  [[nodiscard]] virtual std::int64_t Priority() const = 0;
  // Runs the job on the thread the manager gave it; may block for its life.
  virtual void Start(std::stop_token ctx) = 0;
  // Asks the job to end; called from another thread.
  virtual void Stop() = 0;
  // Blocks until the job has ended.
  virtual void Wait() = 0;
};

// Every CronJob operation but Do. Thread-safe.
class BaseCronJob : public CronJob {
 public:
  BaseCronJob(std::string jobName, Duration interval, TimePoint nextScheduledTime);
  [[nodiscard]] std::string CronJobName() const override;
  [[nodiscard]] Duration GetInterval() const override;
  [[nodiscard]] TimePoint GetNextScheduledTime() const override;
  void SetInterval(Duration interval) override;
  void SetNextScheduledTime(TimePoint t) override;

 private:
  const std::string jobName;
  mutable sync::Mutex scheduleMu_;
  Duration interval GUARDED_BY(scheduleMu_);
  TimePoint nextScheduledTime GUARDED_BY(scheduleMu_);
};

// Name, running flag and priority of a daemon job; the job adds Start, Stop, Wait.
class BaseDaemonJob : public DaemonJob {
 public:
  BaseDaemonJob(std::string jobName, std::int64_t priority);
  [[nodiscard]] std::string DaemonJobName() const override;
  [[nodiscard]] bool IsRunning() const override;
  [[nodiscard]] std::int64_t Priority() const override;
  // 0 -> 1 by one compare-and-swap; true if this call made the change.
  [[nodiscard]] bool CASToRunningTrue();
  // 1 -> 0 by one compare-and-swap; true if this call made the change.
  [[nodiscard]] bool CASToRunningFalse();

 private:
  const std::string jobName;
  std::atomic<std::uint32_t> isRunning{0};
  const std::int64_t priority;
};

// A list of daemon jobs in start order once sorted.
using SortedDaemonJob = std::vector<std::shared_ptr<DaemonJob>>;

// Sorts by Priority ascending (not stable).
void SortDaemonJobs(SortedDaemonJob& jobs);

class JobManager {
 public:
  // `scheduleInterval` is the tick period (a non-positive one means the
  // default). `now` gives the time the due checks compare with; the ticks
  // themselves follow the steady clock.
  explicit JobManager(Duration scheduleInterval, NowFunc now = &Clock::now);
  // Stops the schedule, cancels the daemon context and the periodic one,
  // waits for every task the manager started and joins its thread. No other
  // call may be under way or follow, and it must not run on a thread of the
  // manager.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Errors wrap ErrInvalidName() (empty name) or ErrDuplicateName() (a job of
  // the same kind has the name; the first stays). Any thread.
  [[nodiscard]] errs::Status RegisterCronJob(std::shared_ptr<CronJob> job);
  [[nodiscard]] errs::Status RegisterDaemonJob(std::shared_ptr<DaemonJob> job);

  // Starts the scheduler thread unless one runs. Any thread.
  void StartCronJobSchedule();
  // Cancels the periodic context, waits until the scheduler thread has ended
  // (its "JobMng Scheduler stopped" line included) and been joined, and
  // installs a fresh context. Safe from several threads at once, and from
  // a job's Do on another thread. Called from the scheduler thread itself (a
  // Do of a scheduled pass) it cancels without waiting, and the scheduler
  // renews the context as it ends; the next stop, start or the destructor
  // joins it.
  void StopCronJobSchedule();
  // How many times the scheduler has woken from its wait so far: once per
  // due pass, a registration or a stop, not once per tick (with the steady
  // clock). Any thread.
  [[nodiscard]] std::uint64_t SchedulerWakeups() const;
  // Runs the named job's Do on the calling thread with the current periodic
  // context; leaves its schedule unchanged. No lock is held during Do.
  void DoCronJobOnce(const std::string& name);
  // Asks for one pass of the named job out of turn and returns at once. The
  // passes run one after the other on the manager's out-of-turn thread with
  // the periodic context current when each starts, so a job reads the latest
  // state when its pass begins. A request for a job that already has one
  // pending adds nothing: while a pass runs, at most one more waits. A stop of
  // the schedule cancels the running pass and drops the pending ones. Any
  // thread; an unknown name logs "job <name> not found".
  void RequestCronJobOnce(const std::string& name);

  // Starts all daemon jobs, highest priority first.
  void StartAllDaemonJob();
  // Stops all daemon jobs, lowest priority first; each Stop runs on the
  // calling thread.
  void StopAllDaemonJob();
  // Starts the job on a guarded thread (Start, then Wait) unless IsRunning.
  // Joins the threads of daemon tasks that have ended meanwhile.
  void StartDaemonJob(const std::string& name);
  // Calls the job's Stop on the calling thread.
  void StopDaemonJob(const std::string& name);
  // Waits, at most `timeout`, until every task started for a daemon job has
  // ended, its stopped line logged; true when all have, their threads then
  // joined. Any thread; on a daemon job's own thread it waits in vain for
  // that thread and gives false.
  [[nodiscard]] bool WaitDaemonJobTasks(Duration timeout);
  // Calls visit(name, job) for each daemon job until it returns false.
  void IterDaemonJob(const std::function<bool(const std::string&, const std::shared_ptr<DaemonJob>&)>& visit);

  // Implementation state is private; see jobmng.cpp.
 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a new manager: fresh contexts, no scheduler.
[[nodiscard]] std::unique_ptr<JobManager> NewJobManager(Duration scheduleInterval, NowFunc now = &Clock::now);

// The process-wide manager, created on first call with the default interval.
// Never destroyed: the process ends with _exit.
[[nodiscard]] JobManager& GetJobRegistry();

}  // namespace tessaryn::jobmng
