// The token sync job: fetches this device's token from the management server
// and registers it, with the client's identity, the host facts and the
// company's CA texts, with the local shield agent.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/shield/shield.h"
#include "pkg/device_token/constants.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"
#include "pkg/jobmng/jobmng.h"

namespace tessaryn::device_token {

class TokenSyncCronJob final : public jobmng::BaseCronJob {
 public:
  // `shieldTarget` and `callTimeout` are fixed in production (kShieldTarget,
  // kCallTimeout); tests point the job at their own peer.
  TokenSyncCronJob(std::string name, jobmng::Duration period, jobmng::TimePoint firstDue,
                   std::string shieldTarget = kShieldTarget, std::chrono::milliseconds callTimeout = kCallTimeout);

  // One pass: fetch the token, register it, log the outcome (module
  // "DEVICE_TOKEN"). Returns at once when `ctx` is already stopped; a stop
  // requested during the pass aborts the fetch or the call under way. Passes
  // may overlap: each has its own token, request and channel.
  // Every pass that starts ends with one info line: kRegisteredLine, or
  // kNotRegisteredLine with the reason (contained, masked, cut at
  // kOutcomeReasonLimit) as its error field.
  void Do(std::stop_token ctx) override;

 private:
  // How a pass ended: no reason when the token was registered; otherwise
  // the reason, already contained, and the secrets of the pass.
  struct PassOutcome {
    std::string reason;
    logsafe::Secrets secrets;
  };
  // The pass itself, with its own lines; Do adds the outcome line.
  [[nodiscard]] PassOutcome Pass(const std::stop_token& ctx);

  const std::string shieldTarget_;
  const std::chrono::milliseconds callTimeout_;
};

// The job as the entry registers it: NewTokenSyncCronJob(kJobName, kInterval,
// jobmng::Clock::now()).
[[nodiscard]] std::shared_ptr<TokenSyncCronJob> NewTokenSyncCronJob(std::string name, jobmng::Duration interval,
                                                                    jobmng::TimePoint next);

// What one pass reads of the store, once, at its start.
struct PassSnapshot {
  g::ParentProcCtx context;
  g::CompanyTrust company;
  helper::HostFacts host;
  std::string storedToken;
};

// Reads each slot of the store once (waits for the host facts if they are
// still being gathered).
[[nodiscard]] PassSnapshot TakeSnapshot();

// The registration request from a pass's snapshot and token. Empty texts are
// simply not on the wire; the CA texts go whatever EnableSelfSignedCA says.
[[nodiscard]] harrowind::RegisterAppContextRequest BuildRequest(const g::ParentProcCtx& ctx,
                                                                const g::CompanyTrust& company,
                                                                const helper::HostFacts& host,
                                                                const std::string& deviceToken);

}  // namespace tessaryn::device_token
