// The remote API bridge: the only client of the management server's HTTP API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

// What the server answered, as far as an administrator needs it to tell a
// load balancer's page, a maintenance window or a captive portal apart from
// the management server. Texts are the server's, raw: outside text.
struct AnswerFacts {
  bool answered = false;    // an answer with a status line came
  long status = 0;          // its status code
  std::string contentType;  // its Content-Type header; empty when it had none
  std::string redirectTo;   // a redirect's target host (the redirect is not followed)
};

// "HTTP 302, content type text/html, a redirect to login.example.net, not
// followed": the facts as an outcome's reason shows them, contained, with
// `secrets` masked. Empty when no answer came.
[[nodiscard]] std::string DescribeAnswer(const AnswerFacts& facts, const logsafe::Secrets& secrets);

// The HTTPS client: a transport that reads nothing of the store.
class RemoteAPIBridge {
 public:
  virtual ~RemoteAPIBridge() = default;
  // One GET of `request`. Returns the token or ErrFetchDeviceToken (itself or
  // wrapped); texts of the answer and of curl reach the log and the error
  // contained, with the request's secrets masked. A stop requested on `ctx`
  // aborts an exchange under way. Safe to call from several threads at once.
  // `facts`, when given, receives what the server answered (also when the
  // call fails).
  [[nodiscard]] virtual errs::Result<std::string> FetchDeviceToken(const TokenRequest& request,
                                                                   std::stop_token ctx = {},
                                                                   AnswerFacts* facts = nullptr) = 0;
};

// What one CA text gives a trust store: how many certificates, and the
// 1-based numbers (counting every PEM block of the text) of certificate
// blocks that do not decode. An empty text gives nothing and is not judged.
struct CAVerdict {
  std::size_t certificates = 0;
  std::vector<std::size_t> badBlocks;
};
// Judges each text exactly as a bridge built from them does (one verdict per
// text, in order). Links the TLS libraries: a pass process's work.
[[nodiscard]] std::vector<CAVerdict> JudgeTrustedCA(const std::vector<std::string>& texts);
// Writes what a bridge built from `texts` says about each non-empty one, in
// list order (module "API"): with `problems`, the error line of a text that
// gives no certificate or has blocks that do not decode; with `textLines`,
// then the debug line showing the text. `verdicts` pairs with `texts`; a
// missing verdict counts as a sound text.
void WriteTrustedCALines(const std::vector<std::string>& texts, const std::vector<CAVerdict>& verdicts, bool problems,
                         bool textLines);

// Settings of a bridge's HTTP client; production uses the defaults.
struct BridgeOptions {
  // The system's trust store: a hashed certificate directory (OpenSSL's
  // c_rehash layout), asked for a root only when a chain needs one. The
  // company's certificates join it; every certificate of either is an anchor.
  std::string systemCADirectory = kSystemCADirectory;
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
// `judged`: the texts' problems were reported when they were set; when not
// (nobody could judge them then), the first pass under them reports them.
struct TrustInForce {
  std::vector<std::string> texts;
  std::uint64_t generation = 0;
  bool judged = false;
};
[[nodiscard]] TrustInForce TrustedCAInForce();

// Judges CA texts as a bridge built from them would (JudgeTrustedCA), where
// the TLS libraries may be mapped: the agent's face installs one that asks a
// pass process, so texts are reported when they come. Bounded in time; an
// error says why no verdict came.
using TrustJudge = std::function<errs::Result<std::vector<CAVerdict>>(const std::vector<std::string>& texts)>;
// Installs the judge SetTrustedCA uses in the agent's face (none: the texts
// are shown, and the first pass under them reports their problems). The
// in-process client judges by itself and ignores it.
void SetTrustJudge(TrustJudge judge);

// The current bridge (never null). A fetch keeps the bridge it started with
// even if SetTrustedCA replaces it meanwhile.
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> GetBridge();

// Test support: publishes `bridge` in the shared slot.
void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge);

}  // namespace tessaryn::remote
