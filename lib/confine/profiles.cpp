/*
 * Builds the settings for each kind of process as plain data and applies none of them. A field not
 * named in a braced list keeps the default that Profile declares, so a new restriction takes hold
 * here through that default or an added line.
 */
#include "lib/confine/profiles.h"

#include <utility>

namespace tessaryn::confine {

// Fields must be named in the order Profile declares them.
Profile AgentProfile(std::string logDir, bool unprivileged) {
  return {.name = "agent",
          .unprivileged = unprivileged,
          .filter = Filter::kAgent,
          .writableDir = std::move(logDir),
          .writableFiles = {"/dev/null"}};
}

Profile LauncherProfile() {
  return {.name = "launcher",
          .unprivileged = true,
          .filter = Filter::kLauncher,
          .anyConnect = true,
          .maxProcesses = kUserProcessLimit};
}

Profile PassProfile(rlim_t maxAddressSpace) {
  return {.name = "pass",
          .unprivileged = true,
          .filter = Filter::kPass,
          .anyConnect = true,
          .maxProcesses = kUserProcessLimit,
          .maxAddressSpace = maxAddressSpace};
}

Profile HostFactsProfile() {
  return {.name = "host facts",
          .unprivileged = false,
          .keepCapabilities = true,
          .filter = Filter::kNone,
          .writableFiles = {"/dev/null"},
          .mayExecute = true};
}

}  // namespace tessaryn::confine
