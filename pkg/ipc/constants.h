// Fixed values of the event handler job.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "pkg/jobmng/jobmng.h"

namespace tessaryn::ipcjob {

inline constexpr std::string_view kJobName = "IPC_EVENT_HANDLER_DAEMONJOB";
inline constexpr std::int64_t kPriority = 97;

// How long the end of a run waits for its quit event to reach the pipe, so
// that a stop's _exit does not cut it off; a parent that does not read
// cannot hold the stop longer.
inline constexpr std::chrono::milliseconds kQuitWriteWait = std::chrono::seconds(1);
// Time between two heartbeats sent to the parent.
inline constexpr jobmng::Duration kHeartbeatPeriod = std::chrono::seconds(10);

// The pipe ends the parent hands over: this process reads frames from the
// first and writes its own to the second.
inline constexpr int kParentReadFd = 3;
inline constexpr int kParentWriteFd = 4;

// Exit status when the parent asks this process to quit.
inline constexpr int kQuitExitStatus = 1;

}  // namespace tessaryn::ipcjob
