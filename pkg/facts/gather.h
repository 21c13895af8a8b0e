// What the host facts child does: the host name lookup, the two pipelines
// and their parsers, and ExecShell, which runs them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::facts {

// Runs "/bin/bash" "-c" cmdline (posix_spawn, no PATH search, stdin and stderr
// on /dev/null, default signal dispositions, empty signal mask) and returns
// its standard output unchanged. A non-zero exit gives "exit status N"; death
// by a signal gives "signal: <name>".
[[nodiscard]] errs::Result<std::string> ExecShell(const std::string& cmdline);

// Pure parsers, fed with the pipelines' output.
// Removes every double quote, then every line feed.
[[nodiscard]] std::string ParseOSPrettyName(std::string_view pipelineOutput);
// Applies the DMI lines ("\tManufacturer: Acme") to `facts`.
void ParseDMI(std::string_view pipelineOutput, helper::HostFacts& facts);

// Runs the host name lookup and the two pipelines. Never fails. The process
// must not ignore SIGCHLD meanwhile, or the shells cannot be waited for.
// `progress`, when given, receives the facts gathered so far after each step
// (host name, OS name, DMI).
[[nodiscard]] helper::HostFacts GatherHostFacts(const std::function<void(const helper::HostFacts&)>& progress = {});

}  // namespace tessaryn::facts
