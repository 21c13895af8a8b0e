// The remote API bridge: the only client of the management server's HTTP API.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/errs/errs.h"

namespace tessaryn::remote {

// "failed to fetch device token".
[[nodiscard]] const errs::Error& ErrFetchDeviceToken();

class RemoteAPIBridge {
 public:
  virtual ~RemoteAPIBridge() = default;
  // One GET of "<Domain>/api/esec/authn/device_token?<common params>" with
  // the session's cookies (or the "Device-Token" header). Returns the token
  // or ErrFetchDeviceToken (itself or wrapped). A stop requested on `ctx`
  // aborts an exchange under way.
  [[nodiscard]] virtual errs::Result<std::string> FetchDeviceToken(std::stop_token ctx = {}) = 0;
};

// Builds a bridge trusting the system's roots plus every certificate of the
// given PEM texts. Never fails; problems are logged (module "API").
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA);

// Builds a bridge from `trustedCA` and publishes it in the shared slot.
void SetTrustedCA(const std::vector<std::string>& trustedCA);

// The current bridge (never null).
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> GetBridge();

// Test support: publishes `bridge` in the shared slot.
void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge);

}  // namespace tessaryn::remote
