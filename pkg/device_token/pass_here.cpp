// The job with the pass in the calling process: for tests, benchmarks and
// tools that link the pass itself.
#include "pkg/device_token/pass.h"
#include "pkg/device_token/token_sync.h"

namespace tessaryn::device_token {

TokenSyncCronJob::TokenSyncCronJob(std::string name, jobmng::Duration period, jobmng::TimePoint firstDue,
                                   std::string shieldTarget, std::chrono::milliseconds callTimeout)
    : TokenSyncCronJob(std::move(name), period, firstDue, &RunPassHere, std::move(shieldTarget), callTimeout) {}

std::shared_ptr<TokenSyncCronJob> NewTokenSyncCronJob(std::string name, jobmng::Duration interval,
                                                      jobmng::TimePoint next) {
  return NewTokenSyncCronJob(std::move(name), interval, next, &RunPassHere);
}

}  // namespace tessaryn::device_token
