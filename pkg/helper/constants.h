// Fixed values of the helper room.
#pragma once

#include <string_view>

#include <chrono>
#include <cstddef>

namespace tessaryn::helper {

// How long the host facts may take to gather; what has not come by then
// stays empty, as when a command fails.
inline constexpr std::chrono::seconds kHostFactsTimeLimit{10};
// Each fact is cut to this size, and the gathering child's stream to this
// size in all (a handful of messages).
inline constexpr std::size_t kMaxHostFactSize = 4096;
inline constexpr std::size_t kMaxHostFactsStream = 64 * 1024;

// The shell ExecShell runs; absolute, so no search of PATH.
inline constexpr const char* kShellPath = "/bin/bash";

// Prints the value of every PRETTY_NAME line of /etc/os-release.
inline constexpr std::string_view kOSReleaseCmdline =
    "cat /etc/os-release | grep PRETTY_NAME | awk -F '=' '{print $2}'";

// Prints the DMI system lines we keep; exits 1 when dmidecode prints nothing.
inline constexpr std::string_view kDMICmdline =
    "dmidecode  --type system | grep -E 'Manufacturer|Product Name|Serial Number'";

}  // namespace tessaryn::helper
