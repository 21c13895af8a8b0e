// The job manager: registry and runner of long-running (daemon) and periodic
// (cron) jobs, with its scheduler thread.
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

namespace tessaryn::jobmng {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline constexpr Duration kDefaultScheduleInterval = std::chrono::seconds(30);

// "invalid job name" and "duplicate job name".
[[nodiscard]] const errs::Error& ErrInvalidName();
[[nodiscard]] const errs::Error& ErrDuplicateName();

class CronJob {
 public:
  virtual ~CronJob() = default;
  [[nodiscard]] virtual std::string CronJobName() const = 0;
  // One pass. `ctx` is the manager's periodic context: stop is requested when
  // the schedule is stopped. May run concurrently with itself (scheduled pass
  // and DoCronJobOnce).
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
  mutable std::mutex scheduleMu_;
  Duration interval;             // guarded by scheduleMu_
  TimePoint nextScheduledTime;   // guarded by scheduleMu_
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

// Sorts by Priority ascending (not stable).
void SortDaemonJobs(std::vector<std::shared_ptr<DaemonJob>>& jobs);

class JobManager {
 public:
  explicit JobManager(Duration scheduleInterval);
  // Stops the schedule and waits for every task the manager started.
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  [[nodiscard]] errs::Status RegisterCronJob(std::shared_ptr<CronJob> job);
  [[nodiscard]] errs::Status RegisterDaemonJob(std::shared_ptr<DaemonJob> job);

  void StartCronJobSchedule();
  // Cancels the periodic context, waits until the scheduler thread has ended
  // and installs a fresh context. Safe from several threads at once.
  void StopCronJobSchedule();
  // Runs the named job's Do on the calling thread with the current periodic
  // context; leaves its schedule unchanged.
  void DoCronJobOnce(const std::string& name);

  void StartAllDaemonJob();
  void StopAllDaemonJob();
  void StartDaemonJob(const std::string& name);
  void StopDaemonJob(const std::string& name);
  // Calls visit(name, job) for each daemon job until it returns false.
  void IterDaemonJob(const std::function<bool(const std::string&, const std::shared_ptr<DaemonJob>&)>& visit);

  // Implementation state is private; see jobmng.cpp.
 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes a new manager (NewJobManager).
[[nodiscard]] std::unique_ptr<JobManager> NewJobManager(Duration scheduleInterval);

// The process-wide manager, created on first call with the default interval.
// Never destroyed: the process ends with _exit.
[[nodiscard]] JobManager& GetJobRegistry();

}  // namespace tessaryn::jobmng
