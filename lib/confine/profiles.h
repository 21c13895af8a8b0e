// The four processes of the agent and what each keeps after start, side by
// side; each applies its own with confine::Apply.
//
// | process    | user          | filter   | writes        | programs | TCP connect       | scoped | limits            |
// |------------|---------------|----------|---------------|----------|-------------------|--------|-------------------|
// | agent      | the agent's*  | kAgent   | its log dir   | none     | none              | yes    | -                 |
// | launcher   | the agent's   | kLauncher| nothing       | none     | (its passes')     | yes    | 256 processes     |
// | pass       | the agent's   | kPass    | nothing       | none     | server and shield | yes    | 256 proc., 1 GiB  |
// | host facts | root          | none     | /dev/null     | yes      | none              | yes    | -                 |
//
// * root when its log directory cannot be handed over to the agent's user
//   (identity.h: TakeOverDir); it says so in its "confined:" line.
#pragma once

#include <sys/resource.h>

#include <string>

#include "lib/confine/confine.h"

namespace tessaryn::confine {

// Processes and threads the agent's user may have while a launcher or a
// pass runs: the agent's threads, the launcher, and the passes with the
// threads of their clients, with room to spare; a fork bomb stops here.
inline constexpr rlim_t kUserProcessLimit = 256;

// The resident agent: writes beneath `logDir`, connects nowhere, threads
// only. `unprivileged` is false when the log directory stays root's.
[[nodiscard]] Profile AgentProfile(std::string logDir, bool unprivileged);
// The pass launcher: forks and ends passes; its filter and Landlock layer
// stay in force under each pass's own, so they allow what a pass does.
[[nodiscard]] Profile LauncherProfile();
// A pass process: threads only, connections only to the ports its input
// names (added with RestrictConnect once it read them), `maxAddressSpace`
// bytes of address space (0: as inherited).
[[nodiscard]] Profile PassProfile(rlim_t maxAddressSpace);
// The host facts child: root with its capabilities, for dmidecode; runs
// programs, writes nothing but its pipe and /dev/null, connects nowhere.
[[nodiscard]] Profile HostFactsProfile();

}  // namespace tessaryn::confine
