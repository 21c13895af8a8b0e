// Fixed values of the entry, assembled in one place.
#pragma once

#include <chrono>
#include <string_view>

namespace tessaryn::entry {

// Release, short commit id and build date; printed for the argument "version".
// One value set by the build (TESSARYN_VERSION_TEXT in CMake), so the binary
// and its package never disagree.
#ifndef TESSARYN_VERSION_TEXT
#error "TESSARYN_VERSION_TEXT comes from the build: cmd/tessaryn-hwd/CMakeLists.txt"
#endif
inline constexpr std::string_view kVersionText = TESSARYN_VERSION_TEXT;

// The file that captures the process's standard error (descriptor 2).
// The log directory: after start the only place the agent may write.
inline constexpr std::string_view kLogDir = "/opt/Tessaryn/logs";
inline constexpr std::string_view kStdErrCapturePath = "/opt/Tessaryn/logs/hwd.stderr.log";
// The structured log handed to the log set-up.
inline constexpr std::string_view kLogPath = "/opt/Tessaryn/logs/hwd.log";
// The configured level at start, and the level SIGUSR2 restores.
inline constexpr std::string_view kLogLevelName = "INFO";

// Mode of a new capture file (umask applies).
inline constexpr unsigned kCaptureFileMode = 0644;

// How long a stop waits for the jobs' tasks to log their stopped lines.
inline constexpr std::chrono::seconds kStopLinesWait{3};
// How long the start waits for the link's run to begin before it reads stop
// signals.
inline constexpr std::chrono::milliseconds kRunBeginWait{1000};

// How often the parent watchdog looks at the parent process id.
inline constexpr std::chrono::seconds kParentWatchdogPeriod{60};
// The parent id of an orphan handed to init.
inline constexpr int kLostParentPid = 1;

// Exit statuses.
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 1;

}  // namespace tessaryn::entry
