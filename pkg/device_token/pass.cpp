#include "pkg/device_token/pass.h"

#include <utility>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/device_token/constants.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {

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

PassOutcome RunPass(const PassInput& input, remote::RemoteAPIBridge& bridge, const std::stop_token& ctx) {
  remote::AnswerFacts answer;
  errs::Result<std::string> token = bridge.FetchDeviceToken(input.request, ctx, &answer);
  if (!token) {
    log::DeviceToken().WithError(token.error()).Infof("failed to fetch device token");
    // The outcome says what answered: a load balancer's 502, a maintenance
    // page's 503 and a captive portal's redirect read apart there.
    const std::string facts = remote::DescribeAnswer(answer, input.request.secrets);
    return Failed(facts.empty() ? token.error().Text() : fmt::format("{} ({})", token.error().Text(), facts),
                  input.request.secrets);
  }

  // What the pass sent and the token it fetched are secrets of every line it
  // writes; the token is kept nowhere else.
  const logsafe::Secrets secrets = input.request.secrets.With(*token);

  // The channel lives in this scope only: released on every way out.
  errs::Result<std::shared_ptr<grpc::Channel>> channel = shield::Dial(input.shieldTarget);
  if (!channel) {
    log::DeviceToken().WithError(channel.error()).Errorf("failed to connect to shield service");
    return Failed(channel.error().Text(), secrets);
  }
  shield::shieldCtrlServiceClient client(std::move(*channel));

  const harrowind::RegisterAppContextRequest req = BuildRequest(input.context, input.company, input.host, *token);

  grpc::ClientContext callCtx;
  callCtx.set_deadline(std::chrono::system_clock::now() + input.callTimeout);
  // A stop (schedule stopped, quit) cancels the call at once instead of
  // waiting on a hung shield agent. TryCancel before the call starts is kept
  // and applied when it starts.
  std::stop_callback cancelOnStop(ctx, [&callCtx] { callCtx.TryCancel(); });
  shield::CallResult<harrowind::RegisterAppContextResponse> resp = client.RegisterAppContext(&callCtx, req);

  if (!resp) {
    const errs::Error err = shield::StatusError(resp.error(), secrets);
    log::DeviceToken().WithError(err).Errorf("failed to invoke RegisterAppContext service");
    return Failed(err.Text(), secrets);
  }
  const logsafe::Outside message(resp->message(), logsafe::kBodyLimit, secrets);
  if (!resp->success()) {
    // The agent's message is contained; the line feed ending the message is
    // the line's own.
    log::DeviceToken().Errorf("failed to invoke RegisterAppContext service, error: {}\n", message);
    return Failed(fmt::format("refused by the shield agent: {}", message), secrets);
  }
  if (log::DeviceToken().IsLevelEnabled(log::Level::kDebug)) {
    log::DeviceToken().Debugf("success to invoke RegisterAppContext service: {}",
                              shield::MaskedShortText(req, secrets));
  }
  return {};
}

PassOutcome RunPassHere(const PassInput& input, std::stop_token ctx) {
  return RunPass(input, *remote::GetBridge(), ctx);
}

}  // namespace tessaryn::device_token
