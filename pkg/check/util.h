// Inside `tessaryn-hwd check` (pkg/check): the small helpers its parts
// share. Not the room's face (check.h).
#pragma once

#include <sys/types.h>

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logsafe/logsafe.h"
#include "pkg/check/check.h"

namespace tessaryn::check {

// A text read from a file, ready for the output: its bytes are as the log
// wrote them (already escaped where the agent escapes), so backslashes are
// kept and anything else unsafe is escaped; cut at `limit`.
[[nodiscard]] std::string Shown(std::string_view outside, std::size_t limit = logsafe::kBodyLimit);
[[nodiscard]] std::string Joined(const std::vector<std::string>& parts, std::string_view sep);
// An item found well, or a problem with what to do about it.
[[nodiscard]] Item Ok(std::string key, std::string title, std::string detail);
[[nodiscard]] Item Problem(std::string key, std::string title, std::string detail, std::string fix);
// "root" for uid 0, or the number when the name is unknown; the same for groups.
[[nodiscard]] std::string UserName(uid_t uid);
[[nodiscard]] std::string GroupName(gid_t gid);
// The uid of the user the agent runs as after its start, when this machine
// has that user: found as the agent finds it.
[[nodiscard]] std::optional<uid_t> AgentUserId();
// A small file read whole (/proc/<pid>/stat, comm, /proc/uptime), at most
// `limit` bytes; nullopt when it cannot be opened or read.
[[nodiscard]] std::optional<std::string> ReadSmall(const std::string& path, std::size_t limit = 4096);
// `s` has the shape of `shape`, in which 'd' stands for a digit and every
// other character for itself.
[[nodiscard]] bool HasShape(std::string_view s, std::string_view shape);

// The whole of `text` as a number; nullopt for anything else.
template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tessaryn::check
