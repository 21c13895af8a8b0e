// Inside `tessaryn-hwd check` (pkg/check): the agent's lines read back
// from its log (the texts are lib/loglines's). Not the room's face.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace tessaryn::check {

// The start line: "agent started: version <version>, process id <pid>".
struct StartLine {
  std::string version;  // as in the file, not yet contained
  pid_t pid = 0;
};

// The start line's version and process id; nullopt for any other line.
[[nodiscard]] std::optional<StartLine> ParseStartLine(std::string_view line);

// A pass's outcome line: "[DEVICE_TOKEN] device token registered", or
// "[<error>] [DEVICE_TOKEN] device token not registered".
struct PassLine {
  std::string stamp;
  bool registered = false;
  std::optional<std::string> reason;  // the error field, as in the file
};

// The outcome's time, whether it registered and its reason; nullopt for any
// other line (also a line of another module whose message ends like one).
[[nodiscard]] std::optional<PassLine> ParsePassLine(std::string_view line);

}  // namespace tessaryn::check
