// Fixed values of the health check: what it looks for and how much it reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tessaryn::check {

// The agent's process name (/proc/<pid>/comm), and the user the module is
// judged for: the agent starts as root, so as root's agent would judge it.
inline constexpr std::string_view kAgentName = "tessaryn-hwd";
inline constexpr uid_t kAgentUser = 0;
// The names the agent binary's other processes give themselves: its pass
// launcher (pkg/launcher), the launcher's pass processes, and the host
// facts' gatherer the launcher forks at start (pkg/helper).
inline constexpr std::string_view kLauncherName = "hwd-launcher";
inline constexpr std::string_view kPassName = "hwd-pass";
inline constexpr std::string_view kFactsName = "hwd-facts";
// A pass process stacks a seccomp filter on its launcher's, which is the
// agent's: /proc/<pid>/status counts at least this many for it, and one
// fewer for the agent and the launcher.
inline constexpr int kPassMinFilters = 2;

// The structured log in the log directory, and its rotated files
// ("hwd-2023-03-09T14-05-07.123.log": local time, fixed width).
inline constexpr std::string_view kLogFileName = "hwd.log";
inline constexpr std::string_view kRotatedPrefix = "hwd-";
inline constexpr std::string_view kRotatedTimeShape = "dddd-dd-ddTdd-dd-dd.ddd";  // d: a digit
inline constexpr std::string_view kRotatedSuffix = ".log";

// The lines it reads in the log are the agent's own: lib/loglines.

// How much of each log file is read, from its end.
inline constexpr std::size_t kTailBytes = std::size_t{1} << 20;
// How long the connect to the shield agent may take.
inline constexpr std::chrono::milliseconds kConnectTimeout{1000};

// Exit statuses.
inline constexpr int kExitHealthy = 0;
inline constexpr int kExitProblem = 1;

}  // namespace tessaryn::check
