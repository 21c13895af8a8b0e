// The host facts child (hwd-facts): the process that gathers the host facts
// with the rights the agent gives up after start (running programs,
// reading the firmware tables) and writes them on the facts pipe
// (pkg/helper/facts_pipe.h). It is the leader of its own process group, and
// that whole group (the pipelines with it) is killed when the time limit
// passes or when the agent ends, however it ends: nothing ever waits for
// it. The agent's reader of its facts is pkg/helper's.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "pkg/helper/hostinfo.h"

namespace tessaryn::facts {

// Forks the gathering child writing its facts to `writeEnd`, from a process
// that has a single thread and root's rights. The child ends at its time
// limit, with the process that forked it, and when `agent` (the process the
// facts are for) ends. Its pid, or -1 when it could not be started.
[[nodiscard]] pid_t ForkHostFactsChild(int writeEnd, std::chrono::seconds timeLimit, pid_t agent);

// Makes the facts pipe and forks the gathering child from this process,
// which reads its facts (helper::ReadHostFactsFromChild). Call while this
// process has a single thread; the kernel reaps the child when SIGCHLD is
// set to SA_NOCLDWAIT first. When no child can be started the facts stay
// empty.
[[nodiscard]] helper::HostFactsChild StartHostFactsChild(std::chrono::seconds timeLimit);

}  // namespace tessaryn::facts
