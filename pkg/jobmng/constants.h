// Fixed values of the job manager.
#pragma once

#include <chrono>

namespace tessaryn::jobmng {

// Tick period of the scheduler of the process-wide manager.
inline constexpr std::chrono::nanoseconds kDefaultScheduleInterval = std::chrono::seconds(30);

}  // namespace tessaryn::jobmng
