#include "pkg/ipc/event_handler.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/device_token/constants.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/log/log.h"

namespace tessaryn::ipcjob {
namespace {

[[nodiscard]] std::string ProcFdName(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// Seconds since the epoch as a time point; values beyond the clock's range
// are clamped to its ends instead of overflowing.
[[nodiscard]] std::chrono::system_clock::time_point FromUnixSeconds(std::int64_t seconds) {
  using std::chrono::system_clock;
  constexpr auto kMaxSeconds = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kMinSeconds = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  if (seconds >= kMaxSeconds) return system_clock::time_point::max();
  if (seconds <= kMinSeconds) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::seconds(seconds));
}

[[nodiscard]] g::Cookie ToCookie(const ipc::DataJson_Cookie& c) {
  return g::Cookie{
      .Name = c.Name,
      .Value = c.Value,
      .Path = c.Path,
      .Domain = c.Domain,
      .Expires = FromUnixSeconds(c.Expires),
      .MaxAge = c.MaxAge,
      .Secure = c.Secure,
      .HttpOnly = c.HttpOnly,
      .SameSite = c.SameSite,
  };
}

// The payload's JSON text with every cookie value blanked.
[[nodiscard]] std::string UserSessionJsonWithoutSecrets(const ipc::Record& record) {
  if (const auto* session = std::get_if<ipc::DataJson_UpdateUserToken>(&record)) {
    ipc::DataJson_UpdateUserToken shown = *session;
    for (auto& cookie : shown.Cookie) cookie.Value.clear();
    return ipc::ToJson(ipc::Record(std::move(shown)));
  }
  return ipc::ToJson(record);
}

// The record's values in the layout "{Code Name Domain Key [ca1 ca2] false true}",
// each text contained on its own: a CA text keeps its own, larger limit.
[[nodiscard]] std::string CompanyInfoValues(const ipc::DataJson_CompanyInfo& info) {
  std::vector<logsafe::Outside> cas;
  cas.reserve(info.SelfSignedCA.size());
  for (const std::string& ca : info.SelfSignedCA) cas.emplace_back(ca, logsafe::kCALimit);
  return fmt::format("{{{} {} {} {} [{}] {} {}}}", logsafe::Outside(info.Code), logsafe::Outside(info.Name),
                     logsafe::Outside(info.Domain), logsafe::Outside(info.SoftwarePublicKey), fmt::join(cas, " "),
                     info.EnableSoftwarePublicKey, info.EnableSelfSignedCA);
}

// A record's JSON text for a log line. JSON escapes on its own (every
// backslash in it is an escape), so it is contained as self-escaped; the
// texts of a company record are cut first, each at its own limit, so that
// every ordinary CA text shows whole.
[[nodiscard]] std::string RecordForLine(const ipc::Record& record) {
  if (const auto* company = std::get_if<ipc::DataJson_CompanyInfo>(&record)) {
    ipc::DataJson_CompanyInfo shown = *company;
    for (std::string* text : {&shown.Code, &shown.Name, &shown.Domain, &shown.SoftwarePublicKey}) {
      *text = logsafe::Cut(std::move(*text), logsafe::kBodyLimit);
    }
    for (std::string& ca : shown.SelfSignedCA) ca = logsafe::Cut(std::move(ca), logsafe::kCALimit);
    return logsafe::Contain(ipc::ToJson(ipc::Record(std::move(shown))), logsafe::kLineLimit, {},
                            logsafe::Form::kSelfEscaped);
  }
  return logsafe::Contain(UserSessionJsonWithoutSecrets(record), logsafe::kBodyLimit, {}, logsafe::Form::kSelfEscaped);
}

// Fails for the first descriptor that was not open at start.
[[nodiscard]] errs::Status CheckNote(const InheritedDescriptors& note) {
  for (const InheritedDescriptor& d : {note.read, note.write}) {
    if (!d.open) return errs::Fail(ErrCreateJob().Wrap(fmt::format("failed to open {}", ProcFdName(d.fd))));
  }
  return {};
}

[[nodiscard]] errs::Result<std::shared_ptr<EventHandlerDaemonJob>> Register(std::shared_ptr<EventHandlerDaemonJob> job,
                                                                            ipc::Node& node) {
  // The handler table holds the job without owning it: the job owns the node
  // and closes it (joining the event threads) before it goes away.
  const std::shared_ptr<ipc::EventProc> proc(std::shared_ptr<void>(), job.get());
  // Sessions and company records take effect in the order the parent sent
  // them: a pass a session asks for runs with the trust of every company
  // record sent before it. Heartbeat and quit never wait behind them.
  struct Handled {
    std::uint16_t eventType;
    ipc::Order order;
  };
  // A heartbeat only writes a debug line: handled as it is read, it wakes
  // no event thread.
  for (const Handled h : {Handled{ipc::Event_ParentToChild_Heartbeat, ipc::Order::kOnReader},
                          Handled{ipc::Event_ParentToChild_Quit, ipc::Order::kAny},
                          Handled{ipc::Event_ParentToChild_UpdateUserToken, ipc::Order::kReceived},
                          Handled{ipc::Event_ParentToChild_UpdateCompanyInfo, ipc::Order::kReceived}}) {
    if (auto st = node.RegisterEventProc(h.eventType, proc, /*replace=*/true, h.order); !st) {
      return errs::Fail(ErrCreateJob().Wrap(st.error().Text()));
    }
  }
  return job;
}

}  // namespace

void ExitProcess(int status) { ::_exit(status); }

const errs::Error& ErrCreateJob() {
  static const errs::Error kErr = errs::Error::New("failed to create ipc daemon job");
  return kErr;
}

void EventHandlerDaemonJob::Run::MarkDone() {
  {
    sync::MutexLock lock(doneMu_);
    done_ = true;
  }
  doneCv_.notify_all();
}

void EventHandlerDaemonJob::Run::WaitDone() {
  sync::MutexLock lock(doneMu_);
  doneCv_.wait(lock, [this]() REQUIRES(doneMu_) { return done_; });
}

EventHandlerDaemonJob::EventHandlerDaemonJob(std::unique_ptr<ipc::Node> node, jobmng::JobManager& manager,
                                             Settings settings)
    : BaseDaemonJob(std::string(kJobName), kPriority),
      ipcNode(std::move(node)),
      manager_(manager),
      settings_([&settings] {
        if (!settings.stop) settings.stop = ExitProcess;
        if (!settings.setTrustedCA) settings.setTrustedCA = remote::SetTrustedCA;
        return std::move(settings);
      }()) {}

EventHandlerDaemonJob::~EventHandlerDaemonJob() {
  Stop();
  // Nothing is left to act on a close failure of the two pipe ends.
  (void)ipcNode->Close();
}

std::shared_ptr<EventHandlerDaemonJob::Run> EventHandlerDaemonJob::CurrentRun() {
  sync::MutexLock lock(runMu_);
  return currentRun_;
}

void EventHandlerDaemonJob::SendStartEvent() {
  if (auto st = ipcNode->SendDataJson(ipc::Event_ChildToParent_Start, std::nullopt); !st) {
    log::IPC().WithError(st.error()).Errorf("failed to send child process start event to parent process");
  }
}

void EventHandlerDaemonJob::SendQuitEvent() {
  if (auto st = ipcNode->SendDataJson(ipc::Event_ChildToParent_Quit, std::nullopt); !st) {
    log::IPC().WithError(st.error()).Errorf("failed to send child process quit event to parent process");
    return;
  }
  // Stop returns after this, and a stop ends the process next: the quit
  // event must be on the pipe by then, whole.
  (void)ipcNode->WaitWritten(kQuitWriteWait);
}

void EventHandlerDaemonJob::Announce() {
  SendStartEvent();
  sync::MutexLock lock(runMu_);
  announced_ = true;
}

void EventHandlerDaemonJob::Start(std::stop_token ctx) {
  std::shared_ptr<Run> run;
  bool announced = false;
  {
    // The flag and the run change together, so Stop never finds the job
    // running without the run it must cancel.
    sync::MutexLock lock(runMu_);
    if (!CASToRunningTrue()) return;
    run = std::make_shared<Run>();
    currentRun_ = run;
    announced = std::exchange(announced_, false);
    runBegun_ = true;
  }
  runBegunCv_.notify_all();
  // The run also ends when the caller's context is cancelled.
  const std::stop_callback onCallerCancel(ctx, [&run] { run->jobCtxCancel.request_stop(); });

  if (!announced) SendStartEvent();
  // Records held since an early start event are handled from here on.
  ipcNode->StartHeldTasks();

  RunHeartbeats(run->jobCtxCancel.get_token());

  // A parent that asked to quit expects no quit event back.
  if (!parentQuit_.load()) SendQuitEvent();
  {
    sync::MutexLock lock(runMu_);
    // Only this run set the flag, so the swap back cannot fail.
    (void)CASToRunningFalse();
    if (currentRun_ == run) currentRun_.reset();
  }
  // Last: whoever waits for this run finds the job not running when woken.
  run->MarkDone();
}

void EventHandlerDaemonJob::RunHeartbeats(std::stop_token jobCtx) {
  // A steady schedule: each deadline is the previous one plus the period, so
  // the time spent sending does not make the heartbeats drift. Deadlines
  // missed altogether (a suspended process) are skipped, not caught up.
  const jobmng::Duration period = settings_.heartbeatPeriod;
  std::mutex waitMu;  // only for the condition wait; guards no data
  std::condition_variable_any wakeup;
  jobmng::TimePoint next = jobmng::Clock::now() + period;
  std::unique_lock lock(waitMu);
  while (true) {
    // A stop request wakes the wait at once.
    (void)wakeup.wait_until(lock, jobCtx, next, [] { return false; });
    if (jobCtx.stop_requested()) return;
    const jobmng::TimePoint now = jobmng::Clock::now();
    if (now < next) continue;  // woken early (spurious): the deadline stands
    next += period;
    while (next <= now) next += period;

    log::IPC().Debugf("send child process heartbeat event to parent process");
    if (auto st = ipcNode->SendDataJson(ipc::Event_ChildToParent_Heartbeat, std::nullopt); !st) {
      log::IPC().WithError(st.error()).Errorf("failed to send child process heartbeat event to parent process");
    }
  }
}

void EventHandlerDaemonJob::Stop() {
  std::shared_ptr<Run> run;
  {
    sync::MutexLock lock(runMu_);
    if (!IsRunning() || !currentRun_) return;
    run = currentRun_;
  }
  run->jobCtxCancel.request_stop();
  run->WaitDone();
}

bool EventHandlerDaemonJob::WaitRunBegun(std::chrono::milliseconds timeout) {
  sync::MutexLock lock(runMu_);
  return runBegunCv_.wait_for(lock, timeout, [this]() REQUIRES(runMu_) { return runBegun_; });
}

void EventHandlerDaemonJob::Wait() {
  if (const std::shared_ptr<Run> run = CurrentRun()) run->WaitDone();
}

errs::Result<std::optional<ipc::DataJsonReply>> EventHandlerDaemonJob::OnEventIPCJson(ipc::Node& /*node*/,
                                                                                      ipc::DataJson event) {
  if (settings_.beforeEvent) settings_.beforeEvent();
  switch (event.EventType) {
    case ipc::Event_ParentToChild_Heartbeat:
      log::IPC().Debugf("receive heartbeat from parent process");
      break;
    case ipc::Event_ParentToChild_Quit:
      OnQuit();
      break;
    case ipc::Event_ParentToChild_UpdateUserToken:
      OnUserSession(event.Data);
      break;
    case ipc::Event_ParentToChild_UpdateCompanyInfo:
      OnCompanyInfo(event.Data);
      break;
    default:
      log::IPC().Errorf("received unsupported event in ipc daemon job");
      if (log::IPC().IsLevelEnabled(log::Level::kDebug)) {
        log::IPC().Debug(event.Data ? RecordForLine(*event.Data) : std::string("null"));
      }
      break;
  }
  return std::nullopt;
}

errs::Result<std::vector<std::uint8_t>> EventHandlerDaemonJob::OnEventIPCProtobuf(
    ipc::Node& /*node*/, std::uint16_t /*eventType*/, std::span<const std::uint8_t> /*data*/) {
  return std::vector<std::uint8_t>{};
}

void EventHandlerDaemonJob::OnQuit() {
  log::IPC().Infof("receive quit notification from parent process");
  parentQuit_.store(true);
  settings_.stop(kQuitExitStatus);
}

void EventHandlerDaemonJob::OnUserSession(const std::optional<ipc::Record>& data) {
  if (!data) return;
  if (log::IPC().IsLevelEnabled(log::Level::kDebug)) {
    log::IPC().Debugf("receive user session from parent process, {}", RecordForLine(*data));
  }
  const auto* session = std::get_if<ipc::DataJson_UpdateUserToken>(&*data);
  if (session == nullptr) {
    log::IPC().Errorf("invalid data format in Event_ParentToChild_UpdateUserToken event");
    return;
  }

  g::ParentProcCtx ctx{
      .Domain = session->Domain,
      .DeviceID = session->DeviceId,
      .TessarynVersion = session->Version,
      .TessarynBuild = session->Build,
      .Cookies = {},
      .IsLogin = !session->Logout,
  };
  ctx.Cookies.reserve(session->Cookie.size());
  for (const auto& cookie : session->Cookie) ctx.Cookies.push_back(ToCookie(cookie));

  if (auto st = ctx.Validate(); !st) {
    log::IPC().WithError(st.error()).Errorf("invalid user token");
    return;
  }
  const bool wasLogin = g::GetParentProcCtx().IsLogin;
  g::SetParentProcCtx(ctx);
  // The pass runs on the job manager's out-of-turn thread, not on this event
  // thread, so quit and heartbeats are handled whatever the pass is doing.
  if (wasLogin != ctx.IsLogin) manager_.RequestCronJobOnce(device_token::kJobName);
}

void EventHandlerDaemonJob::OnCompanyInfo(const std::optional<ipc::Record>& data) {
  if (!data) return;
  if (log::IPC().IsLevelEnabled(log::Level::kDebug)) {
    log::IPC().Debugf("receive company info from parent process, {}", RecordForLine(*data));
  }
  const auto* info = std::get_if<ipc::DataJson_CompanyInfo>(&*data);
  if (info == nullptr) {
    log::IPC().Errorf("invalid data format in Event_ParentToChild_UpdateCompanyInfo event");
    return;
  }
  sync::MutexLock lock(companyMu_);
  const g::CompanyTrust previous = g::GetCompanyTrust();
  // Without the switch the trust set up by an earlier record stays in force.
  const bool trustChanged = info->EnableSelfSignedCA && info->SelfSignedCA != trustInForce_;
  if (info->EnableSelfSignedCA) {
    settings_.setTrustedCA(info->SelfSignedCA);
    trustInForce_ = info->SelfSignedCA;
  }
  if (log::IPC().IsLevelEnabled(log::Level::kDebug)) {
    log::IPC().Debugf("save company info: {}", CompanyInfoValues(*info));
  }
  g::SetCompanyTrust(
      g::CompanyTrust{.SelfSignedCA = info->SelfSignedCA, .EnableSelfSignedCA = info->EnableSelfSignedCA});
  // A pass that fetched under another trust, or told the shield agent other
  // CA texts, is out of date: ask for one more. A record that changes neither
  // (the switch alone, other fields) asks for none. Trust is in place before
  // the signed-in state is read, so a sign-in published meanwhile either
  // sees the new trust in its own pass or is seen here.
  const bool caTextsChanged = previous.SelfSignedCA != info->SelfSignedCA;
  if ((trustChanged || caTextsChanged) && g::GetParentProcCtx().IsLogin) {
    manager_.RequestCronJobOnce(device_token::kJobName);
  }
}

errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(ipc::Handle handle,
                                                                              jobmng::JobManager& manager,
                                                                              Settings settings) {
  const bool announce = settings.announceWhenMade;
  ipc::NodeOptions options;
  options.holdTasks = announce;
  auto node = ipc::CreateNode(std::move(handle), /*startRead=*/false, std::move(options));
  if (!node) return errs::Fail(ErrCreateJob().Wrap(node.error().Text()));
  ipc::Node& link = **node;
  auto job = Register(std::make_shared<EventHandlerDaemonJob>(std::move(*node), manager, std::move(settings)), link);
  if (!job) return job;
  // Read only once every handler is in place: a record the parent wrote
  // before is then neither dropped for want of a handler nor handled out of
  // its order.
  if (auto st = link.StartChannelRead(); !st) return errs::Fail(ErrCreateJob().Wrap(st.error().Text()));
  // The link is read from here on: the parent may be told so.
  if (announce) (*job)->Announce();
  return job;
}

errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(const InheritedDescriptors& note,
                                                                              jobmng::JobManager& manager,
                                                                              Settings settings) {
  // Both checked before either is taken over, so a failure closes nothing.
  if (auto st = CheckNote(note); !st) return errs::Fail(st.error());
  ipc::Handle handle;
  handle.emplace_back(note.read.fd, ProcFdName(note.read.fd));
  handle.emplace_back(note.write.fd, ProcFdName(note.write.fd));
  return NewEventHandlerDaemonJob(std::move(handle), manager, std::move(settings));
}

errs::Result<std::shared_ptr<EventHandlerDaemonJob>> NewEventHandlerDaemonJob(Settings settings) {
  const InheritedDescriptors note = InheritedDescriptorsAtStart();
  // Checked before the process-wide manager is made.
  if (auto st = CheckNote(note); !st) return errs::Fail(st.error());
  return NewEventHandlerDaemonJob(note, jobmng::GetJobRegistry(), std::move(settings));
}

}  // namespace tessaryn::ipcjob
