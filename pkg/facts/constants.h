// Fixed values of the host facts child: the commands it runs.
#pragma once

#include <string_view>

namespace tessaryn::facts {

// The shell ExecShell runs; absolute, so no search of PATH.
inline constexpr const char* kShellPath = "/bin/bash";

// Prints the value of every PRETTY_NAME line of /etc/os-release.
inline constexpr std::string_view kOSReleaseCmdline =
    "cat /etc/os-release | grep PRETTY_NAME | awk -F '=' '{print $2}'";

// Prints the DMI system lines we keep; exits 1 when dmidecode prints nothing.
inline constexpr std::string_view kDMICmdline =
    "dmidecode  --type system | grep -E 'Manufacturer|Product Name|Serial Number'";

}  // namespace tessaryn::facts
