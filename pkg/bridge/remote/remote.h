// The remote API bridge: the only client of the management server's HTTP API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/constants.h"

namespace tessaryn::remote {

// "failed to fetch device token".
[[nodiscard]] const errs::Error& ErrFetchDeviceToken();

// Initialises libcurl for the process, once, before the first request (a
// pass process calls it right after loading the pass module).
[[nodiscard]] errs::Status GlobalInit();

// One device-token request, built by a pass from its snapshot of the store
// (NewTokenRequest, token_request.h). The transport sends it as it stands.
struct TokenRequest {
  // "<Domain without query>/api/esec/authn/device_token?<common params>".
  std::string url;
  // Whole header lines: "Name: value", or "Name;" for an empty value.
  std::vector<std::string> headers;
  // What the request carries that no line may show: cookie values, a stored
  // token, the address's credentials in every form curl sends them.
  logsafe::Secrets secrets;
};

// The HTTPS client: a transport that reads nothing of the store.
class RemoteAPIBridge {
 public:
  virtual ~RemoteAPIBridge() = default;
  // One GET of `request`. Returns the token or ErrFetchDeviceToken (itself or
  // wrapped); texts of the answer and of curl reach the log and the error
  // contained, with the request's secrets masked. A stop requested on `ctx`
  // aborts an exchange under way. Safe to call from several threads at once.
  [[nodiscard]] virtual errs::Result<std::string> FetchDeviceToken(const TokenRequest& request,
                                                                   std::stop_token ctx = {}) = 0;
};

// Settings of a bridge's HTTP client; production uses the defaults.
struct BridgeOptions {
  // The system's trust store; the company's certificates are added to it.
  std::string systemCABundle = kSystemCABundle;
  std::chrono::milliseconds requestTimeout = kRequestTimeout;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::size_t maxResponseBody = kMaxResponseBody;
  // The lines building the bridge writes (module "API"): each CA text at
  // debug level, and the texts or system store it cannot use. A pass
  // process builds its bridge anew each time: the texts were shown when
  // they came, the problems by the first pass under them.
  bool trustTextLines = true;
  bool trustProblemLines = true;
};

// The bridge the slot starts with (no company CA), built without the line of
// an empty trust list.
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> NewFirstBridge();

// Builds a bridge trusting the system's roots plus every certificate of the
// given PEM texts (each may hold several). Never fails; problems are logged
// (module "API").
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA);
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA,
                                                                  const BridgeOptions& options);

// Puts `trustedCA` in force for the passes that start from now: in the
// calling process, builds a bridge from it and publishes it in the shared
// slot; in the agent, whose passes build their bridges in their own
// processes, keeps the texts and writes their debug lines.
void SetTrustedCA(const std::vector<std::string>& trustedCA);

// The CA texts in force, and a number that changes each time they are set.
struct TrustInForce {
  std::vector<std::string> texts;
  std::uint64_t generation = 0;
};
[[nodiscard]] TrustInForce TrustedCAInForce();

// The current bridge (never null). A fetch keeps the bridge it started with
// even if SetTrustedCA replaces it meanwhile.
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> GetBridge();

// Test support: publishes `bridge` in the shared slot.
void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge);

}  // namespace tessaryn::remote
