// Fixed values of the configured log file output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessaryn::logformat {

// Largest size of one log file: 10 MiB. No file grows beyond it.
inline constexpr std::uint64_t kMaxFileSize = 10ULL * 1024 * 1024;
// Rotated files kept, the newest by the time in their names.
inline constexpr std::size_t kMaxBackups = 3;
// Rotated files older than this (by the time in their names) are deleted.
inline constexpr std::chrono::hours kMaxAge{30 * 24};

// Permission bits of a created log directory and of a new log file (umask applies).
inline constexpr mode_t kDirMode = 0744;
inline constexpr mode_t kFileMode = 0644;

}  // namespace tessaryn::logformat
