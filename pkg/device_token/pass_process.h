// Each token pass in a process of its own (pkg/launcher): the resident agent
// hands the pass its input, writes the lines the pass sends through its own
// log (contained again, with the pass's secrets masked), and writes the
// outcome line. The pass process loads the pass module (pass_module.h), runs
// the pass and ends. A crash, a kill, a hang past kPassTimeLimit or
// malformed output ends only that pass, as a failed pass with its reason.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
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
// The address space of a pass process: gRPC's and curl's threads and heaps
// fit many times over.
inline constexpr std::size_t kPassMemoryLimit = std::size_t{1} << 30;
// Pass processes at once: the scheduled pass, the one out of turn, and
// passes that are ending.
inline constexpr std::size_t kMaxPassProcesses = 4;

// The main of every pass process (launcher::LauncherOptions::passMain):
// reads its input from its channel, confines itself further (no file may be
// written at all), loads the module and runs the pass, its lines and
// outcome going back as frames.
void PassProcessMain(const confine::Identity& identity);

// The TCP ports a pass may connect to: the request's address's (443 for
// https, 80 for http, when it names none), the shield agent's, and each
// proxy's (1080 when it names none). An address without a usable port adds
// its default or nothing.
[[nodiscard]] std::vector<std::uint16_t> PassConnectPorts(std::string_view url, std::string_view shieldTarget,
                                                          const std::vector<std::string>& proxies);
// The port `address` ("scheme://user@host:port/path", "host:port",
// "[::1]:port") names, or `fallback`.
[[nodiscard]] std::uint16_t AddressPort(std::string_view address, std::uint16_t fallback);
// The proxies of the environment curl may use (https_proxy, HTTPS_PROXY,
// http_proxy, all_proxy, ALL_PROXY), as set.
[[nodiscard]] std::vector<std::string> ProxyAddresses();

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
