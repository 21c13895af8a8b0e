// One token pass's work: fetch the device token over HTTPS and register it
// with the shield agent over gRPC, with its own lines. The resident agent
// builds its input; the work runs in a pass process (pass_process.h), or in
// the calling process where tests and benchmarks need it.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/logformat/logformat.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/shield/shield.h"
#include "pkg/device_token/pass_input.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::device_token {

// The pass with `bridge` as its HTTPS client: its lines (module
// "DEVICE_TOKEN") and its outcome; the outcome line itself is the caller's.
// A stop requested on `ctx` aborts the fetch or the call under way.
[[nodiscard]] PassOutcome RunPass(const PassInput& input, remote::RemoteAPIBridge& bridge, const std::stop_token& ctx);

// The pass in the calling process, through the shared bridge
// (remote::GetBridge): what a TokenSyncCronJob built without a runner does.
[[nodiscard]] PassOutcome RunPassHere(const PassInput& input, std::stop_token ctx);

// The registration request from a pass's snapshot and token. Empty texts are
// simply not on the wire; the CA texts go whatever EnableSelfSignedCA says.
[[nodiscard]] harrowind::RegisterAppContextRequest BuildRequest(const g::ParentProcCtx& ctx,
                                                                const g::CompanyTrust& company,
                                                                const helper::HostFacts& host,
                                                                const std::string& deviceToken);

}  // namespace tessaryn::device_token
