// The texts of the agent's log lines that are read back: by administrators
// (tessaryn-hwd(8) quotes them), by `tessaryn-hwd check` (pkg/check) and by
// tests. The code that writes a line and the code that reads it both take
// its text from here, so a line reworded is reworded for its readers too.
// Each text is part of what an installed agent writes: change one only
// together with its readers and the manual.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessaryn::loglines {

// The module loggers' names, the "[MODULE]" field of every structured line
// (pkg/log).
inline constexpr std::string_view kModuleDefault = "DEFAULT";
inline constexpr std::string_view kModuleJobManager = "JOB_MANAGER";
inline constexpr std::string_view kModuleGoRoutine = "GO_ROUTINE";
inline constexpr std::string_view kModuleAPI = "API";
inline constexpr std::string_view kModuleIPC = "IPC";
inline constexpr std::string_view kModuleDeviceToken = "DEVICE_TOKEN";
inline constexpr std::array<std::string_view, 6> kModules = {kModuleDefault, kModuleJobManager, kModuleGoRoutine,
                                                             kModuleAPI,     kModuleIPC,        kModuleDeviceToken};

// The first line of every run (module "DEFAULT", info):
// "agent started: version <version>, process id <pid>".
inline constexpr std::string_view kStartPrefix = "agent started: version ";
inline constexpr std::string_view kStartPidSep = ", process id ";
[[nodiscard]] inline std::string StartMessage(std::string_view version, long pid) {
  std::string out(kStartPrefix);
  out.append(version).append(kStartPidSep).append(std::to_string(pid));
  return out;
}

// The line that ends every pass (module "DEVICE_TOKEN", info); a pass that
// failed carries its reason in the error field.
inline constexpr std::string_view kPassRegistered = "device token registered";
inline constexpr std::string_view kPassNotRegistered = "device token not registered";

// A named guarded task's first and last lines (module "GO_ROUTINE", info):
// "<name> started", "<name> stopped". A stop waits for the stopped lines of
// the jobs' tasks before it ends the process.
inline constexpr std::string_view kTaskStartedSuffix = " started";
inline constexpr std::string_view kTaskStoppedSuffix = " stopped";
// The scheduler's task name in those lines.
inline constexpr std::string_view kSchedulerTask = "JobMng Scheduler";

// The message of the line a logger writes before the first line that comes
// through after lines were lost: the count, "line was" or "lines were", the
// times of the first and the last lost line (RFC 3339, local time) and why
// the first could not be written.
inline constexpr std::string_view kLostLinesFormat =
    "{} log {} lost between {} and {}: the log could not be written ({})";

// What an administrator does about a removed log directory: in the system
// log's line about it and in `tessaryn-hwd check`'s fix.
inline constexpr std::string_view kRemovedDirFix =
    "make the directory again if it is missing (/opt/Tessaryn/bin/tessaryn-hwd check shows how), then restart the "
    "Tessaryn client, which starts a new agent";

// How to put back the package's pass module: in the refusal of a module that
// is no regular file (logged as "load HTTPS client: ...") and in
// `tessaryn-hwd check`'s fix for any refused module.
inline constexpr std::string_view kReinstallModule =
    "apt-get install --reinstall tessaryn-hwd (installed from a repository) or dpkg -i with the package's .deb "
    "(installed with dpkg -i, where apt-get reinstalls nothing)";

}  // namespace tessaryn::loglines
