#include "pkg/device_token/token_sync.h"

#include <malloc.h>

#include <utility>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/g/device_infos.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {

TokenSyncCronJob::TokenSyncCronJob(std::string name, jobmng::Duration period, jobmng::TimePoint firstDue,
                                   std::string shieldTarget, std::chrono::milliseconds callTimeout)
    : BaseCronJob(std::move(name), period, firstDue),
      shieldTarget_(std::move(shieldTarget)),
      callTimeout_(callTimeout) {}

std::shared_ptr<TokenSyncCronJob> NewTokenSyncCronJob(std::string name, jobmng::Duration interval,
                                                      jobmng::TimePoint next) {
  return std::make_shared<TokenSyncCronJob>(std::move(name), interval, next);
}

harrowind::RegisterAppContextRequest BuildRequest(const g::ParentProcCtx& ctx, const g::CompanyTrust& company,
                                                  const helper::HostFacts& host, const std::string& deviceToken) {
  harrowind::RegisterAppContextRequest req;
  req.set_device_id(ctx.DeviceID);
  req.set_app_version(ctx.TessarynVersion);
  req.set_app_build_number(std::to_string(ctx.TessarynBuild));
  req.set_os(kOS);
  req.set_os_version(host.osPrettyName);
  req.set_device_name(host.hostName);
  req.set_device_hostname(host.hostName);
  req.set_device_brand(host.manufacturer);
  req.set_device_model(host.productName);
  req.set_device_serial_number(host.serialNumber);
  req.set_endpoint(ctx.Domain);
  req.set_device_token(deviceToken);
  for (const std::string& pem : company.SelfSignedCA) req.add_self_signed_ca_pems(pem);
  return req;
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
  const PassOutcome outcome = Pass(ctx);
  // One short line per pass at the default level, after the pass's own
  // lines: what an administrator (and `check`) reads to tell health.
  if (outcome.reason.empty()) {
    log::DeviceToken().Infof("{}", kRegisteredLine);
  } else {
    log::DeviceToken()
        .WithField("error",
                   logsafe::Contain(outcome.reason, kOutcomeReasonLimit, outcome.secrets, logsafe::Form::kSelfEscaped))
        .Infof("{}", kNotRegisteredLine);
  }
}

TokenSyncCronJob::PassOutcome TokenSyncCronJob::Pass(const std::stop_token& ctx) {
  // The store is read once: the request and the registration come from the
  // same session, whatever the parent sends while the pass runs.
  const PassSnapshot snapshot = TakeSnapshot();
  const remote::TokenRequest request = remote::NewTokenRequest(snapshot.context, snapshot.host, snapshot.storedToken);
  errs::Result<std::string> token = remote::GetBridge()->FetchDeviceToken(request, ctx);
  if (!token) {
    log::DeviceToken().WithError(token.error()).Infof("failed to fetch device token");
    return {token.error().Text(), request.secrets};
  }

  // What the pass sent and the token it fetched are secrets of every line it
  // writes; the token is kept nowhere else.
  const logsafe::Secrets secrets = request.secrets.With(*token);

  // The channel lives in this scope only: released on every way out.
  errs::Result<std::shared_ptr<grpc::Channel>> channel = shield::Dial(shieldTarget_);
  if (!channel) {
    log::DeviceToken().WithError(channel.error()).Errorf("failed to connect to shield service");
    return {channel.error().Text(), secrets};
  }
  shield::shieldCtrlServiceClient client(std::move(*channel));

  const harrowind::RegisterAppContextRequest req =
      BuildRequest(snapshot.context, snapshot.company, snapshot.host, *token);

  grpc::ClientContext callCtx;
  callCtx.set_deadline(std::chrono::system_clock::now() + callTimeout_);
  // A stop (schedule stopped, quit) cancels the call at once instead of
  // waiting on a hung shield agent. TryCancel before the call starts is kept
  // and applied when it starts.
  std::stop_callback cancelOnStop(ctx, [&callCtx] { callCtx.TryCancel(); });
  shield::CallResult<harrowind::RegisterAppContextResponse> resp = client.RegisterAppContext(&callCtx, req);

  if (!resp) {
    const errs::Error err = shield::StatusError(resp.error(), secrets);
    log::DeviceToken().WithError(err).Errorf("failed to invoke RegisterAppContext service");
    return {err.Text(), secrets};
  }
  const logsafe::Outside message(resp->message(), logsafe::kBodyLimit, secrets);
  if (!resp->success()) {
    // The agent's message is contained; the line feed ending the message is
    // the line's own.
    log::DeviceToken().Errorf("failed to invoke RegisterAppContext service, error: {}\n", message);
    return {fmt::format("refused by the shield agent: {}", message), secrets};
  }
  if (log::DeviceToken().IsLevelEnabled(log::Level::kDebug)) {
    log::DeviceToken().Debugf("success to invoke RegisterAppContext service: {}",
                              shield::MaskedShortText(req, secrets));
  }
  return {};
}

}  // namespace tessaryn::device_token
