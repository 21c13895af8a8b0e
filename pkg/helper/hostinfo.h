// Host facts and ExecShell.
#pragma once

#include <future>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"

namespace tessaryn::helper {

// Runs "/bin/bash" "-c" cmdline (posix_spawn, no PATH search, stdin and stderr
// on /dev/null, default signal dispositions, empty signal mask) and returns
// its standard output unchanged. A non-zero exit gives "exit status N"; death
// by a signal gives "signal: <name>".
[[nodiscard]] errs::Result<std::string> ExecShell(const std::string& cmdline);

// The six host facts; an unobtainable one is empty.
struct HostFacts {
  std::string hostName;
  std::string deviceName;  // the host name again
  std::string osPrettyName;
  std::string manufacturer;
  std::string productName;
  std::string serialNumber;
};

// Pure parsers, fed with the pipelines' output.
// Removes every double quote, then every line feed.
[[nodiscard]] std::string ParseOSPrettyName(std::string_view pipelineOutput);
// Applies the DMI lines ("\tManufacturer: Acme") to `facts`.
void ParseDMI(std::string_view pipelineOutput, HostFacts& facts);

// Runs the host name lookup and the two pipelines. Never fails. The process
// must not ignore SIGCHLD meanwhile, or the shells cannot be waited for.
[[nodiscard]] HostFacts GatherHostFacts();

// GatherHostFacts on a thread of its own, so that nobody waits for the
// pipelines before the facts are needed. The thread belongs to the returned
// state and ends with the pipelines; without a thread the facts are gathered
// on the calling thread.
[[nodiscard]] std::shared_future<HostFacts> GatherHostFactsInBackground();

}  // namespace tessaryn::helper
