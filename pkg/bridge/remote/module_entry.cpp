// The module's side: the one symbol the agent looks up. Everything else in
// the module is hidden (compiled with hidden visibility), so the module's own
// functions never bind to the agent's same-named stand-ins.
#include "pkg/bridge/remote/module.h"

namespace {

using namespace tessaryn::remote;

std::shared_ptr<RemoteAPIBridge> NewBridgeWithOptions(const std::vector<std::string>& trustedCA,
                                                      const BridgeOptions& options) {
  return NewRemoteAPIBridge(trustedCA, options);
}

constexpr ModuleFunctions kFunctions{
    .version = kModuleVersion,
    .versionText = TESSARYN_VERSION_TEXT,
    .globalInit = GlobalInit,
    .newBridgeWithOptions = NewBridgeWithOptions,
    .firstBridge = NewFirstBridge,
};

}  // namespace

extern "C" [[gnu::visibility("default")]] const ModuleFunctions* tessaryn_remote_module() { return &kFunctions; }
