// Fixed values of the host facts: their time limit and the facts pipe's
// bounds.
#pragma once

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

}  // namespace tessaryn::helper
