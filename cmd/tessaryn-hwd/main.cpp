// tessaryn-hwd: the agent the Tessaryn client starts with its pipes on
// descriptors 3 and 4. The only argument it knows is "version".
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "cmd/tessaryn-hwd/constants.h"
#include "cmd/tessaryn-hwd/entry.h"
#include "lib/errs/errs.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/device_token/constants.h"
#include "pkg/device_token/token_sync.h"
#include "pkg/g/device_infos.h"
#include "pkg/helper/hostinfo.h"
#include "pkg/ipc/descriptors.h"
#include "pkg/ipc/event_handler.h"
#include "pkg/jobmng/jobmng.h"
#include "pkg/log/log.h"

namespace {

using namespace tessaryn;

// A start failure: its text and a newline on standard output, status 1.
[[noreturn]] void FailStart(const errs::Error& err) {
  (void)log::WriteAll(STDOUT_FILENO, err.Text() + "\n");
  ::_exit(entry::kExitFailure);
}

void Ignore(int sig) {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
}

// Builds the system's two jobs and registers them.
[[nodiscard]] errs::Status registerJobs(jobmng::JobManager& jobs) {
  auto eventHandler = ipcjob::NewEventHandlerDaemonJob();
  if (!eventHandler) return errs::Fail(eventHandler.error());
  if (auto s = jobs.RegisterDaemonJob(*eventHandler); !s) return s;
  auto tokenSync =
      device_token::NewTokenSyncCronJob(device_token::kJobName, device_token::kInterval, jobmng::Clock::now());
  if (auto s = jobs.RegisterCronJob(tokenSync); !s) return s;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything can take descriptors 3 and 4: note whether the parent
  // passed them, and keep them from every child.
  (void)ipcjob::NoteInheritedDescriptors();
  const pid_t parentAtStart = ::getppid();
  // A write to a pipe whose reader has gone (the parent link) must fail, not
  // end the process. SIGUSR1/SIGUSR2 mean nothing until the loop below runs.
  Ignore(SIGPIPE);
  Ignore(SIGUSR1);
  Ignore(SIGUSR2);

  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    (void)log::WriteAll(STDOUT_FILENO, std::string(entry::kVersionText) + "\n");
    ::_exit(entry::kExitOK);
  }

  // Process-wide start values, before any thread exists.
  if (auto s = remote::GlobalInit(); !s) FailStart(s.error());
  g::SetHostFacts(helper::GatherHostFacts());

  if (auto s = entry::Setup(
          {std::string(entry::kStdErrCapturePath), std::string(entry::kLogPath), std::string(entry::kLogLevelName)});
      !s) {
    FailStart(s.error());
  }

  jobmng::JobManager& jobs = jobmng::GetJobRegistry();
  if (auto s = registerJobs(jobs); !s) FailStart(s.error());
  jobs.StartAllDaemonJob();
  jobs.StartCronJobSchedule();

  // Owned by main for the rest of the process; every way out is _exit.
  entry::ParentWatchdog watchdog(entry::kParentWatchdogPeriod, parentAtStart,
                                 [&jobs] { entry::OrderlyStop(jobs, entry::kExitOK); });

  auto signals = entry::SignalPipe::Install({SIGINT, SIGTERM, SIGUSR1, SIGUSR2});
  if (!signals) FailStart(signals.error());
  for (;;) {
    auto sig = (*signals)->Next();
    if (!sig) {
      log::Default().WithError(sig.error()).Error("failed to wait for signals");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // A stop runs here to its _exit, so a second signal never starts another.
    if (entry::HandleSignal(*sig) == entry::SignalAction::kStop) entry::OrderlyStop(jobs, entry::kExitOK);
  }
}
