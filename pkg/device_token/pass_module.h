// The pass module: the HTTPS client, the gRPC client and the pass itself
// (pass.h) as one loadable file. The resident agent never loads it; each
// pass process loads it once, runs one pass and ends, so curl, OpenSSL,
// gRPC and protobuf are mapped only for the second a pass lasts. It
// resolves the agent's log, masks and errors from the agent binary, so the
// pass's lines are the agent's own (and travel to the resident through the
// pass process's log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/logformat/logformat.h"
#include "lib/logsafe/logsafe.h"
#include "lib/wire/layout.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/device_token/pass_input.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {

// What the module gives the pass process.
struct ModuleFunctions {
  // kModuleFingerprint of the module's build. First, and never moved: it is
  // read before anything else of a module that may be of another build.
  std::uint64_t fingerprint = 0;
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

// The layout of everything that crosses between the agent and the module,
// as the compiler sees it: the function table, the messages a pass takes
// and gives with their field tables (pass_input.h), and the agent's types
// the module reaches through the binary's exports (exports.map: its log,
// errors, masks and descriptors). Any change of shape gives another value,
// and a module of another value is refused; changes of meaning without one
// are caught by the release text.
consteval std::uint64_t ModuleFingerprint() {
  using F = ModuleFunctions;
  wire::Fingerprint f;
  f.Type<F>()
      .Member<decltype(F::fingerprint)>(offsetof(F, fingerprint))
      .Member<decltype(F::versionText)>(offsetof(F, versionText))
      .Member<decltype(F::globalInit)>(offsetof(F, globalInit))
      .Member<decltype(F::runPass)>(offsetof(F, runPass))
      .Member<decltype(F::judgeTrust)>(offsetof(F, judgeTrust));
  f.Type<PassInput>().Type<PassOutcome>().Type<JudgeInput>().Type<Verdicts>().Type<logformat::Entry>();
  f.Type<remote::RemoteAPIBridge>().Type<remote::BridgeOptions>();
  f.Type<errs::Error>().Type<errs::Status>().Type<errs::Result<std::string>>();
  f.Type<logsafe::Secrets>().Type<logsafe::Outside>().Type<fd::UniqueFd>().Type<fd::OpenOptions>();
  f.Type<logformat::Logger>().Type<log::ModuleLogger>().Type<log::Cfg>();
  return f.Value();
}
inline constexpr std::uint64_t kModuleFingerprint = ModuleFingerprint();

// The module's one exported symbol: extern "C" const ModuleFunctions* <name>().
inline constexpr const char* kModuleEntry = "tessaryn_pass_module";
// The module's file name, and where it lies relative to the agent binary's
// directory (bin/ and lib/ under one prefix, in the build tree as installed).
// The name is the one the HTTPS client had when it was the module's whole.
inline constexpr std::string_view kModuleFileName = "tessaryn-hwd-remote.so";
inline constexpr std::string_view kModuleDirFromBinary = "../lib";

}  // namespace tessaryn::device_token
