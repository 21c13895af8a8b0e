// The HTTPS client as a loadable module. The agent's start needs none of it,
// and libcurl with its dependencies was most of the time from exec to main:
// the agent loads it when it first needs a bridge (normally its first pass,
// right after the start) through the one entry below. It is a transport: the
// pass hands it a whole request and it reads nothing of the store. It
// resolves the agent's log, masks and errors from the agent binary, so both
// share one log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "pkg/bridge/remote/remote.h"

namespace tessaryn::remote {

// Changes whenever ModuleFunctions or the bridge's interface changes; a
// module of another version is refused.
inline constexpr std::uint32_t kModuleVersion = 3;

// What the module gives the agent.
struct ModuleFunctions {
  std::uint32_t version = 0;  // kModuleVersion of the module's build
  // The release text of the module's build: a module left from another
  // release (an upgrade under a running agent) is refused.
  const char* versionText = "";
  // curl_global_init; the module runs it once, at load.
  errs::Status (*globalInit)() = nullptr;
  // NewRemoteAPIBridge(trustedCA, options), with its log lines.
  std::shared_ptr<RemoteAPIBridge> (*newBridgeWithOptions)(const std::vector<std::string>& trustedCA,
                                                           const BridgeOptions& options) = nullptr;
  // The bridge the shared slot starts with (no company CA), built without
  // the log line of an empty trust list: it exists before any record came.
  std::shared_ptr<RemoteAPIBridge> (*firstBridge)() = nullptr;
};

// The module's one exported symbol: extern "C" const ModuleFunctions* <name>().
inline constexpr const char* kModuleEntry = "tessaryn_remote_module";
// The module's file name, and where it lies relative to the agent binary's
// directory (bin/ and lib/ under one prefix, in the build tree as installed).
inline constexpr std::string_view kModuleFileName = "tessaryn-hwd-remote.so";
inline constexpr std::string_view kModuleDirFromBinary = "../lib";

// The bridge the slot starts with; also used by the module. No log line.
[[nodiscard]] std::shared_ptr<RemoteAPIBridge> NewFirstBridge();

}  // namespace tessaryn::remote
