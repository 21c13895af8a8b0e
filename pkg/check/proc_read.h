// Inside `tessaryn-hwd check` (pkg/check): the running agents read from
// /proc. Not the room's face.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/check/check.h"

namespace tessaryn::check {

struct ProcStat {
  pid_t ppid = 0;
  std::uint64_t startTicks = 0;  // since boot
};

// Whether the log directory an agent holds open is still on disk.
enum class HeldDir {
  kInPlace,  // none of the directories it holds was removed
  kRemoved,  // one was: the agent writes no line again
  kHidden,   // its descriptors are not ours to look at (the check without root)
};

struct Agent {
  pid_t pid = 0;
  ProcStat stat;
  bool byName = false;  // its executable was hidden: told by its name alone
  HeldDir logDir = HeldDir::kInPlace;
  std::string removedDir;  // with kRemoved: the directory's path as the agent saw it, not yet contained
};

struct Agents {
  std::vector<Agent> found;  // by pid
  // Why some were told by name only, when they were: what the administrator
  // can do about it.
  std::string byNameWhy;
};

// The agents among the processes under config.procRoot (see CheckAgents).
[[nodiscard]] Agents FindAgents(const Config& config);

// Seconds since boot by <procRoot>/uptime; nullopt when unreadable.
[[nodiscard]] std::optional<double> UptimeSeconds(const std::string& procRoot);
// "42 s", "5 min", "3 h 2 min", "2 d 4 h".
[[nodiscard]] std::string Duration(std::uint64_t seconds);

}  // namespace tessaryn::check
