// The host facts as the agent keeps them, and the agent's side of the
// gathering child (pkg/facts): the pipe it makes and the reader of its facts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "lib/fd/fd.h"

namespace tessaryn::helper {

// The six host facts; an unobtainable one is empty.
struct HostFacts {
  std::string hostName;
  std::string deviceName;  // the host name again
  std::string osPrettyName;
  std::string manufacturer;
  std::string productName;
  std::string serialNumber;
};

// The child process that gathers the host facts (pkg/facts/main.h), as its
// reader sees it.
struct HostFactsChild {
  pid_t pid = -1;
  fd::UniqueFd facts;  // the read end of the child's messages; invalid when no child runs
  std::chrono::steady_clock::time_point deadline;
};

// The gathering child started by another process than the one that reads
// its facts (the agent's pass launcher, forked first, so that the agent's
// start does not wait for a second fork): the pipe is made first, the reader
// keeps `reader` (its pid stays -1) and closes `writeEnd` once the forking
// process has it.
struct HostFactsPipe {
  HostFactsChild reader;
  fd::UniqueFd writeEnd;  // invalid when no pipe could be made
};
[[nodiscard]] HostFactsPipe MakeHostFactsPipe(std::chrono::seconds timeLimit);

// Facts that are still arriving, and a way to stop waiting for them.
struct PendingHostFacts {
  std::shared_future<HostFacts> facts;
  // Makes `facts` ready at once with what has arrived (async-signal-safe,
  // any thread, any number of times).
  std::function<void()> abandon;
};

// Reads the child's messages on a thread of its own (owned by the returned
// future's shared state) until the child closes its end, the deadline
// passes or `abandon` is called; the facts are the last whole message, or
// empty ones.
[[nodiscard]] PendingHostFacts ReadHostFactsFromChild(HostFactsChild child);

}  // namespace tessaryn::helper
