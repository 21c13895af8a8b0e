// The module's side: the one symbol the pass process looks up. Everything
// else in the module is hidden (compiled with hidden visibility), so the
// module's own functions never bind to the agent's same-named ones.
#include "pkg/device_token/pass.h"
#include "pkg/device_token/pass_module.h"

namespace {

using namespace tessaryn;
using namespace tessaryn::device_token;

PassOutcome RunPassWithItsTrust(const PassInput& input) {
  remote::BridgeOptions options;
  options.trustTextLines = false;
  options.trustProblemLines = input.reportTrustProblems;
  const std::shared_ptr<remote::RemoteAPIBridge> bridge =
      input.trustedCA.empty() ? remote::NewFirstBridge() : remote::NewRemoteAPIBridge(input.trustedCA, options);
  // No stop of its own: the resident ends the whole process instead.
  return RunPass(input, *bridge, std::stop_token());
}

constexpr ModuleFunctions kFunctions{
    .fingerprint = kModuleFingerprint,
    .versionText = TESSARYN_VERSION_TEXT,
    .globalInit = remote::GlobalInit,
    .runPass = RunPassWithItsTrust,
    .judgeTrust = remote::JudgeTrustedCA,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const ModuleFunctions* tessaryn_pass_module() { return &kFunctions; }
