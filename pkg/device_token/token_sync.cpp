#include "pkg/device_token/token_sync.h"

#include <malloc.h>

#include <utility>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/g/device_infos.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {

TokenSyncCronJob::TokenSyncCronJob(std::string name, jobmng::Duration period, jobmng::TimePoint firstDue,
                                   PassRunner runner, std::string shieldTarget, std::chrono::milliseconds callTimeout)
    : BaseCronJob(std::move(name), period, firstDue),
      runner_(std::move(runner)),
      shieldTarget_(std::move(shieldTarget)),
      callTimeout_(callTimeout) {}

std::shared_ptr<TokenSyncCronJob> NewTokenSyncCronJob(std::string name, jobmng::Duration interval,
                                                      jobmng::TimePoint next, PassRunner runner) {
  return std::make_shared<TokenSyncCronJob>(std::move(name), interval, next, std::move(runner));
}

namespace {

// Hands the heap a pass has freed back to the system when the pass ends, on
// every way out: a pass every ten minutes would otherwise keep its peak
// resident in between.
struct TrimHeapOnReturn {
  TrimHeapOnReturn() = default;
  TrimHeapOnReturn(const TrimHeapOnReturn&) = delete;
  TrimHeapOnReturn& operator=(const TrimHeapOnReturn&) = delete;
  ~TrimHeapOnReturn() { (void)::malloc_trim(0); }
};

}  // namespace

PassSnapshot TakeSnapshot() {
  return PassSnapshot{
      .context = g::GetParentProcCtx(),
      .company = g::GetCompanyTrust(),
      .host = g::GetHostFacts(),
      .storedToken = g::GetDeviceToken(),
  };
}

void TokenSyncCronJob::Do(std::stop_token ctx) {
  if (ctx.stop_requested()) return;
  const TrimHeapOnReturn trim;
  PassOutcome outcome;
  logsafe::Secrets secrets;
  {
    // The store is read once: the request and the registration come from the
    // same session, whatever the parent sends while the pass runs.
    PassSnapshot snapshot = TakeSnapshot();
    PassInput input;
    input.request = remote::NewTokenRequest(snapshot.context, snapshot.host, snapshot.storedToken);
    // The cookies travel in the request's headers; nothing else needs them.
    snapshot.context.Cookies.clear();
    input.context = std::move(snapshot.context);
    input.company = std::move(snapshot.company);
    input.host = std::move(snapshot.host);
    remote::TrustInForce trust = remote::TrustedCAInForce();
    input.trustedCA = std::move(trust.texts);
    // Texts judged when they came were reported then; otherwise the first
    // pass under them reports what it cannot use.
    input.reportTrustProblems = reportedTrust_.exchange(trust.generation) != trust.generation && !trust.judged;
    input.shieldTarget = shieldTarget_;
    input.callTimeout = callTimeout_;
    secrets = input.request.secrets;
    outcome = runner_(input, ctx);
  }
  // One short line per pass at the default level, after the pass's own
  // lines: what an administrator (and `check`) reads to tell health. The
  // reason comes contained; contained again here (which changes nothing in a
  // contained text) because it may come from another process.
  if (outcome.reason.empty()) {
    log::DeviceToken().Infof("{}", kRegisteredLine);
  } else {
    log::DeviceToken()
        .WithField("error", logsafe::Contain(outcome.reason, logsafe::kLineLimit, secrets, logsafe::Form::kSelfEscaped))
        .Infof("{}", kNotRegisteredLine);
  }
}

}  // namespace tessaryn::device_token
