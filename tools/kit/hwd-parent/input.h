// What the user hands hwd-parent: step lines, files of data or frames, JSON
// arguments and signal names, read with bounds and errors that say what to fix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::hwdparent {

// Bound on a JSON or raw-frame file read by a step; the agent refuses larger frames anyway.
inline constexpr std::uintmax_t kMaxInputFile = 16u << 20;

// `s` without leading and trailing blanks (space, tab, carriage return).
[[nodiscard]] std::string Trim(std::string_view s);

// The whole file, bounded; an error text that says what to fix.
[[nodiscard]] std::optional<std::string> ReadFileBounded(const std::string& path, std::string& why);

// DATA argument: JSON text or @PATH; checked to be JSON.
[[nodiscard]] std::optional<std::string> JsonArgument(const std::string& arg, std::string& why);

// USR1, USR2, TERM, INT, HUP, KILL or QUIT, with or without "SIG".
[[nodiscard]] std::optional<int> SignalNumber(std::string_view name);

}  // namespace tessaryn::hwdparent
