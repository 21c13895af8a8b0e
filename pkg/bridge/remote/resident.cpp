// The HTTPS client's face in the resident agent, which never loads it: the
// company's CA texts are kept here for the passes, each of which builds its
// own bridge from them (pkg/device_token/pass_module.h). The texts are judged
// as they come, by a short-lived process that maps the TLS libraries (the
// judge main installs), so an unusable text is reported at once, not at the
// next pass. The agent binary links this instead of the client itself
// (tessaryn_remote), so no curl or OpenSSL code is in it.
#include <memory>
#include <utility>

#include "lib/sync/mutex.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/trust_in_force.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

// The judge, and the verdicts on the texts judged last: a record that
// repeats its texts (the parent resends company records) costs no process.
struct Judging {
  sync::Mutex mu;
  TrustJudge judge GUARDED_BY(mu);
  std::vector<std::string> lastTexts GUARDED_BY(mu);
  std::vector<CAVerdict> lastVerdicts GUARDED_BY(mu);
};

Judging& TheJudging() {
  // Never destroyed: an event thread may set texts while the process ends.
  static auto* judging = new Judging;
  return *judging;
}

}  // namespace

const errs::Error& ErrFetchDeviceToken() {
  static const errs::Error kErr = errs::Error::New("failed to fetch device token");
  return kErr;
}

void SetTrustJudge(TrustJudge judge) {
  Judging& j = TheJudging();
  sync::MutexLock lock(j.mu);
  j.judge = std::move(judge);
  j.lastTexts.clear();
  j.lastVerdicts.clear();
}

void SetTrustedCA(const std::vector<std::string>& trustedCA) {
  if (trustedCA.empty()) {
    log::API().Debug("received trusted certificate is empty");
    trust::Put(trustedCA, /*judged=*/true);
    return;
  }
  Judging& j = TheJudging();
  // Held while a judge runs: records come one at a time anyway (the event
  // handler applies them in order), and a second must not judge the same
  // texts again meanwhile.
  sync::MutexLock lock(j.mu);
  bool judged = false;
  std::vector<CAVerdict> verdicts;
  // Never empty here, so an empty last list (nothing judged yet) never matches.
  if (j.lastTexts == trustedCA) {
    verdicts = j.lastVerdicts;
    judged = true;
  } else if (j.judge) {
    auto got = j.judge(trustedCA);
    if (got && got->size() == trustedCA.size()) {
      verdicts = std::move(*got);
      judged = true;
      j.lastTexts = trustedCA;
      j.lastVerdicts = verdicts;
    } else {
      log::API().Warnf(
          "cannot judge the trusted CA texts now ({}); the first token pass under them reports those it cannot use",
          got ? "the judge gave no verdict for every text" : got.error().Text());
    }
  }
  WriteTrustedCALines(trustedCA, verdicts, /*problems=*/judged, /*textLines=*/true);
  trust::Put(trustedCA, judged);
}

TrustInForce TrustedCAInForce() { return trust::Current(); }

}  // namespace tessaryn::remote
