// The pass module: the HTTPS client, the gRPC client and the pass itself
// (pass.h) as one loadable file. The resident agent never loads it; each
// pass process loads it once, runs one pass and ends, so curl, OpenSSL,
// gRPC and protobuf are mapped only for the second a pass lasts. It
// resolves the agent's log, masks and errors from the agent binary, so the
// pass's lines are the agent's own (and travel to the resident through the
// pass process's log).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "pkg/device_token/pass_input.h"

namespace tessaryn::device_token {

// Changes whenever ModuleFunctions, PassInput, PassOutcome or what they
// carry change shape or meaning; a module of another version is refused.
inline constexpr std::uint32_t kModuleVersion = 5;

// What the module gives the pass process.
struct ModuleFunctions {
  std::uint32_t version = 0;  // kModuleVersion of the module's build
  // The release text of the module's build: a module left from another
  // release (an upgrade under a running agent) is refused.
  const char* versionText = "";
  // curl_global_init; the pass process runs it once, after loading.
  errs::Status (*globalInit)() = nullptr;
  // One pass (RunPass) with a bridge trusting `input.trustedCA`, its lines
  // written through the agent's log.
  PassOutcome (*runPass)(const PassInput& input) = nullptr;
  // Judges CA texts as the bridge of runPass would take them
  // (remote::JudgeTrustedCA): one verdict per text.
  std::vector<remote::CAVerdict> (*judgeTrust)(const std::vector<std::string>& texts) = nullptr;
};

// The module's one exported symbol: extern "C" const ModuleFunctions* <name>().
inline constexpr const char* kModuleEntry = "tessaryn_pass_module";
// The module's file name, and where it lies relative to the agent binary's
// directory (bin/ and lib/ under one prefix, in the build tree as installed).
// The name is the one the HTTPS client had when it was the module's whole.
inline constexpr std::string_view kModuleFileName = "tessaryn-hwd-remote.so";
inline constexpr std::string_view kModuleDirFromBinary = "../lib";

}  // namespace tessaryn::device_token
