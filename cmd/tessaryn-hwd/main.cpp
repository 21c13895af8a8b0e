// tessaryn-hwd: the agent the Tessaryn client starts with its pipes on
// descriptors 3 and 4. Its commands, which do not start the agent, are
// "version" and "check" (the administrator's health check, pkg/check).
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/tessaryn-hwd/constants.h"
#include "cmd/tessaryn-hwd/entry.h"
#include "lib/confine/identity.h"
#include "lib/confine/profiles.h"
#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/logformat/constants.h"
#include "lib/loglines/loglines.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/check/check.h"
#include "pkg/device_token/constants.h"
#include "pkg/device_token/pass_module.h"
#include "pkg/device_token/pass_process.h"
#include "pkg/device_token/token_sync.h"
#include "pkg/facts/main.h"
#include "pkg/g/device_infos.h"
#include "pkg/helper/constants.h"
#include "pkg/helper/hostinfo.h"
#include "pkg/ipc/descriptors.h"
#include "pkg/ipc/event_handler.h"
#include "pkg/jobmng/jobmng.h"
#include "pkg/launcher/launcher.h"
#include "pkg/log/log.h"
#include "pkg/log/syslog_health.h"
#include "pkg/pass/main.h"

namespace {

using namespace tessaryn;

// A start failure: its text and a newline on standard output, status 1.
[[noreturn]] void FailStart(const errs::Error& err) {
  (void)fd::WriteAll(STDOUT_FILENO, err.Text() + "\n");
  ::_exit(entry::kExitFailure);
}

void SetDisposition(int sig, void (*handler)(int), int flags = 0) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

// SIGUSR1, SIGUSR2, SIGINT, SIGTERM and SIGHUP kill a process that has not
// yet set them up. They are held from here until their handling starts
// (SignalPipe::Install unblocks them), so one sent early takes effect then
// (a stop in order, with the quit event) instead of ending the process.
// Runs from the executable's pre-initialisation array: after the loader,
// before any library's constructors and long before main. The raw system
// call keeps it clear of sanitizer runtimes that intercept sigprocmask.
void HoldHandledSignals(int /*argc*/, char** /*argv*/, char** /*envp*/) {
  const std::uint64_t held = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1)) | (1ULL << (SIGINT - 1)) |
                             (1ULL << (SIGTERM - 1)) | (1ULL << (SIGHUP - 1));
  (void)::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &held, nullptr, sizeof held);
}
[[gnu::section(".preinit_array"), gnu::used]] constexpr void (*kHoldHandledSignals)(int, char**,
                                                                                    char**) = HoldHandledSignals;

// Registers the system's two jobs: the token sync job first, so that it is
// there to be asked for before the event handler job's first run handles a
// record (records wait for that run).
[[nodiscard]] errs::Status registerJobs(jobmng::JobManager& jobs, device_token::PassRunner runner,
                                        std::shared_ptr<ipcjob::EventHandlerDaemonJob> eventHandler) {
  auto tokenSync = device_token::NewTokenSyncCronJob(device_token::kJobName, device_token::kInterval,
                                                     jobmng::Clock::now(), std::move(runner));
  if (auto s = jobs.RegisterCronJob(tokenSync); !s) return s;
  return jobs.RegisterDaemonJob(std::move(eventHandler));
}

// The agent's files in its log directory that an earlier run as root may
// have left root's: handed over with the directory.
constexpr std::string_view kOwnLogFiles[] = {"hwd.log", "hwd.stderr.log"};

// The health check's production values: the agent's own log directory,
// shield address and version, the module where the agent finds it, and this
// binary, which every running agent runs.
check::Config CheckConfig() {
  check::Config config;
  config.logDir = std::string(entry::kLogDir);
  config.shieldAddress = device_token::kShieldTarget;
  config.versionText = std::string(entry::kVersionText);
  config.self = ::getpid();
  // The log rotates before it would pass its largest size: room for two.
  config.minFreeBytes = 2 * logformat::kMaxFileSize;
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    config.agentBinary.assign(exe, static_cast<std::size_t>(n));
    // /proc/self/exe is already resolved, so the lexical form is the real one.
    config.modulePath = (std::filesystem::path(config.agentBinary).parent_path() / device_token::kModuleDirFromBinary /
                         device_token::kModuleFileName)
                            .lexically_normal()
                            .string();
  }
  return config;
}

}  // namespace

int main(int argc, char** argv) {
  // The health check runs before anything of the agent's start: it takes no
  // descriptor of the parent's, starts no process or thread, gives up
  // nothing and writes nothing but its report.
  if (argc >= 2 && std::strcmp(argv[1], "check") == 0) {
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    // Its output is written whole with write(2): nothing is left to flush.
    ::_exit(check::Main(args, CheckConfig()));
  }
  // Before anything can take descriptors 3 and 4: note whether the parent
  // passed them, and keep them from every child.
  (void)ipcjob::NoteInheritedDescriptors();
  const pid_t parentAtStart = ::getppid();
  // A write to a pipe whose reader has gone (the parent link) must fail, not
  // end the process.
  SetDisposition(SIGPIPE, SIG_IGN);
  // The one child, the host facts' gatherer, is never waited for: the
  // kernel reaps it (it waits for its own children itself).
  SetDisposition(SIGCHLD, SIG_DFL, SA_NOCLDWAIT);

  // libcurl brings GnuTLS along (for RTMP, which the agent never speaks),
  // and GnuTLS initialises itself when loaded: PKCS#11 modules loaded into
  // a root process, and a megabyte touched for nothing. Set while this is
  // the only thread; the pass processes inherit it.
  (void)::setenv("GNUTLS_NO_IMPLICIT_INIT", "1", 1);
  // One malloc arena for the whole process. The agent's threads are few and
  // mostly idle; the short-lived threads of a registration would each leave
  // an arena of their own resident for the rest of the process.
  (void)::mallopt(M_ARENA_MAX, 1);

  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    (void)fd::WriteAll(STDOUT_FILENO, std::string(entry::kVersionText) + "\n");
    ::_exit(entry::kExitOK);
  }

  // Whom the agent's processes run as after start: the package's user, or
  // the overflow ids where it has none.
  const confine::Identity identity = confine::ResolveIdentity();

  // The host facts need what the process gives up next (running programs,
  // root's rights for the firmware tables): a child gathers them within a
  // time limit, alongside the start, and the first reader waits at most
  // that long. The launcher forks it, off this process's way.
  helper::HostFactsPipe factsPipe = helper::MakeHostFactsPipe(helper::kHostFactsTimeLimit);
  const pid_t agent = ::getpid();
  const int factsOut = factsPipe.writeEnd.Get();
  // The pass launcher, while this is the only thread: each token pass runs
  // in a process it forks, which loads the HTTPS and gRPC clients; this
  // process never does. Without it (fork failed) the agent runs on and each
  // pass fails, saying why.
  std::shared_ptr<launcher::Launcher> launcher;
  std::string launcherError;
  if (auto started = launcher::Launcher::Start(
          {.passMain = pass::PassProcessMain,
           .confine = true,
           .forkFirst = [factsOut,
                         agent] { return facts::ForkHostFactsChild(factsOut, helper::kHostFactsTimeLimit, agent); },
           .identity = identity,
           .maxPasses = device_token::kMaxPassProcesses})) {
    launcher = std::move(*started);
  } else {
    launcherError = started.error().Text();
    (void)facts::ForkHostFactsChild(factsOut, helper::kHostFactsTimeLimit, agent);
  }
  // The gathering child's end is its own: the facts end when it closes it.
  factsPipe.writeEnd.Reset();
  // The log directory (and the agent's own files in it) become the agent's
  // user's, so that the agent can run as it; where that cannot be (another
  // user's directory, one others may write) it stays root, confined alike.
  const std::string logDirKept = confine::TakeOverDir(std::string(entry::kLogDir), kOwnLogFiles, identity);
  // The system log's socket is made now: no socket is made once confined.
  log::OpenSyslog();
  // Confined before the first thread, so every thread inherits it: from
  // here on the process writes only beneath its log directory.
  const confine::Report confined =
      confine::Apply(confine::AgentProfile(std::string(entry::kLogDir), logDirKept.empty()), identity);

  // The log, before the parent hears of the start: a log directory that is
  // missing or unusable fails the start without a start event. A log that
  // cannot be written later (a full disk) is reported to the system log,
  // once when it starts and once when it ends.
  if (auto s = entry::Setup({std::string(entry::kStdErrCapturePath), std::string(entry::kLogPath),
                             std::string(entry::kLogLevelName),
                             std::make_shared<log::SyslogHealth>(std::string(entry::kLogPath))});
      !s) {
    FailStart(s.error());
  }
  // The link, read from here on, and the start event at once: the parent
  // may write. Its records wait until the event handler job runs, below,
  // once the jobs they use are set up. A run without the parent's pipes (by
  // hand, `tessaryn-hwd --help`) ends here, before the log's start line,
  // which stands only for a run that starts.
  // The parent's quit ends the process through the one stop sequence, as a
  // stop signal and a lost parent do.
  auto eventHandler = ipcjob::NewEventHandlerDaemonJob(
      {.stop = [](int status) { entry::OrderlyStop(jobmng::GetJobRegistry(), status); },
       .announceWhenMade = true,
       .beforeEvent = entry::TakeLevelSignals});
  if (!eventHandler) FailStart(eventHandler.error());
  g::SetHostFacts(helper::ReadHostFactsFromChild(std::move(factsPipe.reader)));

  // The first line of every run: which build, which process.
  log::Default().Infof("{}", loglines::StartMessage(entry::kVersionText, ::getpid()));
  if (logDirKept.empty()) {
    log::Default().Infof("confined: {}; its launcher and passes: user {}", confined.Text(), identity.Text());
  } else {
    log::Default().Infof(
        "confined: {} (the log directory {} {}, so the agent keeps its own user); its launcher "
        "and passes: user {}",
        confined.Text(), entry::kLogDir, logDirKept, identity.Text());
  }

  // Signal handling starts before the jobs' threads exist, so each of them
  // may take a signal (its handler only writes to the self-pipe), and one
  // that arrives from here on waits in the pipe until the loop below reads it.
  auto signals = entry::SignalPipe::Install({SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGHUP});
  if (!signals) FailStart(signals.error());

  // Company CA texts are judged in a pass process as they come, so an
  // unusable one is reported then, not at the next pass.
  remote::SetTrustJudge(device_token::ProcessTrustJudge(launcher, launcherError));
  jobmng::JobManager& jobs = jobmng::GetJobRegistry();
  if (auto s = registerJobs(jobs, device_token::ProcessPassRunner(std::move(launcher), std::move(launcherError)),
                            *eventHandler);
      !s) {
    FailStart(s.error());
  }
  jobs.StartAllDaemonJob();
  jobs.StartCronJobSchedule();
  // A stop signal read from here on finds the link's run under way and ends
  // it with the quit event; one read before its thread began the run would
  // pass it by. Bounded: a run that cannot begin does not hold the stop.
  (void)(*eventHandler)->WaitRunBegun(entry::kRunBeginWait);

  // Owned by main for the rest of the process; every way out is _exit.
  entry::ParentWatchdog watchdog(entry::kParentWatchdogPeriod, parentAtStart,
                                 [&jobs] { entry::OrderlyStop(jobs, entry::kExitOK); });

  for (;;) {
    auto sig = (*signals)->Next();
    if (!sig) {
      log::Default().WithError(sig.error()).Error("failed to wait for signals");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // A stop runs here to its _exit, so a second signal never starts another.
    switch (entry::HandleSignal(*sig)) {
      case entry::SignalAction::kStop:
        entry::OrderlyStop(jobs, entry::kExitOK);
      case entry::SignalAction::kPassNow:
        // Coalesced like every pass out of turn; runs on its own thread.
        jobs.RequestCronJobOnce(device_token::kJobName);
        break;
      case entry::SignalAction::kContinue:
        break;
    }
  }
}
