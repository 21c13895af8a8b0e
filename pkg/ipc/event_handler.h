// The event handler job: the long-running job that serves the link with the
// parent. It announces each run with a start event, sends heartbeats while it
// runs and a quit event when the run ends, and applies what the parent pushes
// (user session, company information, heartbeat, quit request).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/ipc/node.h"
#include "lib/ipc/records.h"
#include "lib/sync/mutex.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/ipc/constants.h"
#include "pkg/ipc/descriptors.h"
#include "pkg/jobmng/jobmng.h"

namespace tessaryn::ipcjob {

// Ends the process with the given status; does not return in production.
using StopFunc = std::function<void(int status)>;
// Makes the HTTP client trust the given PEM texts besides the system's roots.
using SetTrustedCAFunc = std::function<void(const std::vector<std::string>& trustedCA)>;

// Ends the process at once with `status` (_exit: no destructors, no flush).
void ExitProcess(int status);

// What the job takes from its surroundings; the defaults are the production
// values (an empty function also means its production value).
struct Settings {
  jobmng::Duration heartbeatPeriod = kHeartbeatPeriod;
  // How the parent's quit ends the process, with kQuitExitStatus: in the
  // agent its one stop sequence (entry::OrderlyStop), which stops the
  // schedule and every long-running job, this one included, and waits, at
  // most a bound, for their stopped lines. Called on a link event thread.
  StopFunc stop = ExitProcess;
  SetTrustedCAFunc setTrustedCA = remote::SetTrustedCA;
  // The agent's start: the start event goes out as soon as the link is read,
  // when the job is made, and the records read meanwhile wait until the
  // first run starts, when the log and the jobs they use are set up. That
  // run sends no start event of its own.
  bool announceWhenMade = false;
  // Runs on the handling thread before each event from the parent is
  // handled (the agent: the level signals sent before it take effect).
  std::function<void()> beforeEvent = nullptr;
};

// "failed to create ipc daemon job", wrapped by every creation failure.
[[nodiscard]] const errs::Error& ErrCreateJob();

class EventHandlerDaemonJob final : public jobmng::BaseDaemonJob, public ipc::EventProc {
 public:
  // Use the New... factories: they open the link and register the handlers.
  EventHandlerDaemonJob(std::unique_ptr<ipc::Node> ipcNode, jobmng::JobManager& manager, Settings settings);
  // Stops a run under way, then closes the link, which joins its threads. A
  // read pending on the pipe holds the close until the peer writes or closes
  // its end. In the agent the job lives until the process ends.
  ~EventHandlerDaemonJob() override;
  EventHandlerDaemonJob(const EventHandlerDaemonJob&) = delete;
  EventHandlerDaemonJob& operator=(const EventHandlerDaemonJob&) = delete;

  // One run: the start event (unless the job's making sent it), a heartbeat
  // every period (the first one period after the start), and the quit event
  // when `ctx` or Stop ends the run (none once the parent asked to quit).
  // Records are handled from its start on.
  // Blocks for the whole run; returns at once when a run is under way.
  void Start(std::stop_token ctx) override;
  // Ends the run under way and returns once its quit event is queued and the
  // job is no longer running. Does nothing when no run is under way.
  void Stop() override;
  // Blocks until the run under way, if any, has ended.
  void Wait() override;
  // Waits, at most `timeout`, until a run is under way (or has been): a stop
  // given from then on ends it with its quit event, where one given before
  // would find nothing to stop. False when none began within `timeout`.
  [[nodiscard]] bool WaitRunBegun(std::chrono::milliseconds timeout) EXCLUDES(runMu_);

  // Called from the link's two event threads; never replies, never fails.
  errs::Result<std::optional<ipc::DataJsonReply>> OnEventIPCJson(ipc::Node& node, ipc::DataJson event) override;
  // Ignores the event.
  errs::Result<std::vector<std::uint8_t>> OnEventIPCProtobuf(ipc::Node& node, std::uint16_t eventType,
                                                             std::span<const std::uint8_t> data) override;

 private:
  // One run's cancellation and completion: jobCtx and its end (the wait
  // group's count of 1).
  class Run {
   public:
    void MarkDone();
    void WaitDone();

    std::stop_source jobCtxCancel;

   private:
    sync::Mutex doneMu_;
    std::condition_variable_any doneCv_;
    bool done_ GUARDED_BY(doneMu_) = false;
  };

  friend errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(ipc::Handle handle,
                                                                                       jobmng::JobManager& manager,
                                                                                       Settings settings);

  [[nodiscard]] std::shared_ptr<Run> CurrentRun() EXCLUDES(runMu_);
  // Sends the start event ahead of the first run.
  void Announce() EXCLUDES(runMu_);
  void SendStartEvent();
  // Sends the quit event and waits, at most kQuitWriteWait, until it is on
  // the pipe.
  void SendQuitEvent();
  void RunHeartbeats(std::stop_token jobCtx);
  // Logs the parent's request, marks the run's end as the parent's own (no
  // quit event goes back) and hands over to settings_.stop.
  void OnQuit();
  void OnUserSession(const std::optional<ipc::Record>& data);
  void OnCompanyInfo(const std::optional<ipc::Record>& data) EXCLUDES(companyMu_);

  sync::Mutex runMu_;
  std::shared_ptr<Run> currentRun_ GUARDED_BY(runMu_);  // the run under way, none when not running
  bool announced_ GUARDED_BY(runMu_) = false;           // the next run's start event is sent already
  bool runBegun_ GUARDED_BY(runMu_) = false;            // a run was under way at some time
  // The parent asked to quit: a run that ends from now on sends no quit
  // event back.
  std::atomic<bool> parentQuit_{false};
  std::condition_variable_any runBegunCv_;
  // Held while a company record is compared with the last one and applied,
  // so two records on the two event tasks are judged one after the other.
  sync::Mutex companyMu_;
  // The CA texts of the trust in force: the last list applied with the
  // switch on (none at start).
  std::vector<std::string> trustInForce_ GUARDED_BY(companyMu_);
  const std::unique_ptr<ipc::Node> ipcNode;
  jobmng::JobManager& manager_;
  const Settings settings_;
};

// The agent's job: the link on descriptors 3 and 4 as noted at start
// (NoteInheritedDescriptors), the process-wide job manager and `settings`
// (the production ones by default). A descriptor that was not open at start
// fails with "failed to open /proc/self/fd/<n>: failed to create ipc daemon
// job".
[[nodiscard]] errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(Settings settings = {});

// As above with the given note (descriptors taken over only when noted
// open), manager and settings.
[[nodiscard]] errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(
    const InheritedDescriptors& note, jobmng::JobManager& manager, Settings settings);

// A job on the link made from `handle` ([read end, write end]). A link that
// cannot be made fails with "<its error>: failed to create ipc daemon job".
[[nodiscard]] errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(ipc::Handle handle,
                                                                                            jobmng::JobManager& manager,
                                                                                            Settings settings);

}  // namespace tessaryn::ipcjob
