// hwd-parent's command line: the help of each command and the options of
// "run". A wrong command line ends with status 2 after saying what to fix.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/kit/hwd-parent/supervision.h"

namespace tessaryn::hwdparent {

// What "run" was asked to do.
struct RunOptions {
  std::string agent = std::string(kInstalledAgent);
  std::string script;
  bool bytes = false;
  bool jsonTrace = false;  // --json
  bool privateOpt = false;
  bool mgmtServer = false;
  std::string mgmtAnswer = "ok";  // the stand-in management server's scenario
  bool shield = false;
  std::optional<std::string> shieldFail;  // the stand-in shield agent refuses with this message
  bool shieldHang = false;                // the stand-in shield agent never answers
  bool keepGoing = false;
  int timeoutSeconds = 30;
  std::string domain;
  std::string deviceId = "demo-device-0001";
};

// hwd-parent's own help.
[[nodiscard]] std::string_view MainHelp();
// The help of a command ("run", "frame", "decode", "mgmt-server",
// "shield"); empty for any other.
[[nodiscard]] std::string_view HelpText(std::string_view command);

// Whether the command's arguments ask for its help (--help, -h).
[[nodiscard]] bool WantsHelp(int argc, char** argv);

// Says what is wrong with the command line of `command`; returns 2.
int UsageError(std::string_view text, std::string_view command);

// Whether `answer` is a scenario of the stand-in management server
// (--mgmt-answer, mgmt-server --answer).
[[nodiscard]] bool IsMgmtAnswer(std::string_view answer);

// The options of "run"; nullopt, after a usage error, for a wrong command line.
[[nodiscard]] std::optional<RunOptions> ParseRunOptions(int argc, char** argv);

}  // namespace tessaryn::hwdparent
