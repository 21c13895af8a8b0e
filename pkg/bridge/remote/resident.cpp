// The HTTPS client's face in the resident agent, which never loads it: the
// company's CA texts are kept here and shown as they come; each pass process
// builds its own bridge from them (pkg/device_token/pass_module.h) and
// reports there the texts it cannot use. The agent binary links this instead
// of the client itself (tessaryn_remote), so no curl or OpenSSL code is in it.
#include <memory>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/trust_in_force.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {

const errs::Error& ErrFetchDeviceToken() {
  static const errs::Error kErr = errs::Error::New("failed to fetch device token");
  return kErr;
}

void SetTrustedCA(const std::vector<std::string>& trustedCA) {
  // The same debug lines as a bridge built in this process writes.
  if (trustedCA.empty()) {
    log::API().Debug("received trusted certificate is empty");
  } else if (log::API().IsLevelEnabled(log::Level::kDebug)) {
    for (const std::string& text : trustedCA) {
      if (text.empty()) continue;
      log::API().Debugf("append trusted ca to cert pool:{}", logsafe::Outside(text, logsafe::kCALimit));
    }
  }
  trust::Put(trustedCA);
}

TrustInForce TrustedCAInForce() { return trust::Current(); }

}  // namespace tessaryn::remote
