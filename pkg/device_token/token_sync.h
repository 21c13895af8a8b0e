// The token sync job: fetches this device's token from the management server
// and registers it, with the client's identity, the host facts and the
// company's CA texts, with the local shield agent. The job itself takes the
// pass's snapshot and writes its outcome line; the work in between (HTTPS,
// gRPC) goes to a PassRunner: a short-lived pass process in the agent
// (pass_process.h), the calling process in tests and benchmarks (pass.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "lib/logsafe/logsafe.h"
#include "pkg/device_token/constants.h"
#include "pkg/device_token/pass_input.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"
#include "pkg/jobmng/jobmng.h"

namespace tessaryn::device_token {

// Runs one pass's work and gives its outcome; a stop requested on the token
// ends it at once.
using PassRunner = std::function<PassOutcome(const PassInput& input, std::stop_token ctx)>;

class TokenSyncCronJob final : public jobmng::BaseCronJob {
 public:
  // `shieldTarget` and `callTimeout` are fixed in production (kShieldTarget,
  // kCallTimeout); tests point the job at their own peer.
  TokenSyncCronJob(std::string name, jobmng::Duration period, jobmng::TimePoint firstDue, PassRunner runner,
                   std::string shieldTarget = kShieldTarget, std::chrono::milliseconds callTimeout = kCallTimeout);
  // The same with the pass in the calling process (RunPassHere): defined
  // with the pass itself (tessaryn_device_token_pass), which links gRPC and
  // the HTTPS client; the agent never uses it.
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
  const PassRunner runner_;
  const std::string shieldTarget_;
  const std::chrono::milliseconds callTimeout_;
  // The generation of the trust whose unusable CA texts a pass reported.
  std::atomic<std::uint64_t> reportedTrust_{0};
};

// The job as the entry registers it.
[[nodiscard]] std::shared_ptr<TokenSyncCronJob> NewTokenSyncCronJob(std::string name, jobmng::Duration interval,
                                                                    jobmng::TimePoint next, PassRunner runner);
// The same with the pass in the calling process (defined with the pass).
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

}  // namespace tessaryn::device_token
