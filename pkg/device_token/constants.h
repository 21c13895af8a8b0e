// Fixed values of the token sync job.
#pragma once

#include <chrono>
#include <cstddef>

#include "lib/loglines/loglines.h"

namespace tessaryn::device_token {

// Name under which the entry registers the job and the event handler runs
// it out of turn.
inline constexpr const char* kJobName = "DEVICE_TOKEN_SYNC_CRONJOB";
// Time between scheduled passes.
inline constexpr std::chrono::nanoseconds kInterval = std::chrono::seconds(600);
// The shield agent's ShieldCtrlService: plaintext HTTP/2 on loopback.
inline constexpr const char* kShieldTarget = "127.0.0.1:31056";
// Bound of one RegisterAppContext call, well below kInterval: a hung shield
// agent cannot hold the scheduler until the next pass is due.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(60);
// The line that ends every pass (module "DEVICE_TOKEN", info): read by
// administrators and by `tessaryn-hwd check` from hwd.log, so fixed texts.
inline constexpr const char* kRegisteredLine = loglines::kPassRegistered.data();
inline constexpr const char* kNotRegisteredLine = loglines::kPassNotRegistered.data();
// The reason a pass failed is kept short in its outcome line; the pass's own
// lines before it carry the whole text.
inline constexpr std::size_t kOutcomeReasonLimit = 512;
// Value of the request's "os" field.
inline constexpr const char* kOS = "Linux";

}  // namespace tessaryn::device_token
