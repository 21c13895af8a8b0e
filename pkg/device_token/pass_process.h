// Each token pass in a process of its own (pkg/launcher): the resident agent
// hands the pass its input, writes the lines the pass sends through its own
// log (contained again, with the pass's secrets masked), and writes the
// outcome line. The pass process (pkg/pass) loads the pass module
// (pass_module.h), runs the pass and ends. A crash, a kill, a hang past kPassTimeLimit or
// malformed output ends only that pass, as a failed pass with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "pkg/device_token/token_sync.h"
#include "pkg/launcher/launcher.h"

namespace tessaryn::device_token {

// Longest a pass process may run: the whole HTTPS exchange, the shield
// call, and the process's own start.
inline constexpr std::chrono::seconds kPassTimeLimit{100};
// A pass writes a handful of lines; more, or more bytes, is misbehaviour.
inline constexpr std::size_t kMaxPassLines = 256;
inline constexpr std::size_t kMaxPassLineBytes = std::size_t{1} << 20;
// Pass processes at once: the scheduled pass, the one out of turn, and
// passes that are ending.
inline constexpr std::size_t kMaxPassProcesses = 4;

// Runs each pass in a process of `launcher` (null: every pass fails with
// `launcherError`).
[[nodiscard]] PassRunner ProcessPassRunner(std::shared_ptr<launcher::Launcher> launcher, std::string launcherError = {},
                                           std::chrono::milliseconds timeLimit = kPassTimeLimit);

// Longest a judge of CA texts may take: a process's start, the module's
// load and the parse.
inline constexpr std::chrono::seconds kJudgeTimeLimit{10};

// Judges CA texts in a pass process of `launcher` (remote::SetTrustJudge),
// with the module's own parse. Null launcher: every judge fails with
// `launcherError`.
[[nodiscard]] remote::TrustJudge ProcessTrustJudge(std::shared_ptr<launcher::Launcher> launcher,
                                                   std::string launcherError = {},
                                                   std::chrono::milliseconds timeLimit = kJudgeTimeLimit);

}  // namespace tessaryn::device_token
