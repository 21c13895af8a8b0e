// The processes hwd-parent runs and watches: the agent, the stand-ins and
// the kit's other programs, found only beside hwd-parent (or in --kit-dir),
// and the interrupt that ends a run through its clean-up.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/harness/harness.h"

namespace tessaryn::hwdparent {

inline constexpr std::string_view kInstalledAgent = "/opt/Tessaryn/bin/tessaryn-hwd";
inline constexpr std::string_view kShieldAddress = "127.0.0.1:31056";

// The signal (SIGINT, SIGTERM) that asked to stop: the run ends through its
// normal clean-up (agent, stand-ins, temporary directories) instead of dying
// with them left behind, and exits 128 + that signal. 0 until then.
extern volatile std::sig_atomic_t gInterrupted;

// SIGPIPE ignored; SIGINT and SIGTERM set gInterrupted.
void InstallInterruptHandlers();

// The directory of the kit's other programs given with --kit-dir; empty:
// the directory of this binary. Set once, before any command runs.
void SetKitDir(std::string dir);

// Where a kit program (shield-peer, mgmt-server, make-cert) is: in --kit-dir when given,
// else beside this binary; never anywhere else. It and its directory must be
// changeable by nobody but root or the caller, since the kit often runs as
// root. Empty, with `why` set, when it is not there or not to be trusted.
[[nodiscard]] std::string KitProgram(std::string_view name, std::string& why);

// Runs a command in `dir` to its end with standard output and error
// discarded; its exit status.
[[nodiscard]] int RunQuiet(const std::vector<std::string>& args, const std::string& dir);

// A private (mode 0700) temporary directory; empty when it cannot be made.
[[nodiscard]] std::string MakeTempDir();

// A child process of the kit with its standard output on a pipe we read.
struct Child {
  pid_t pid = -1;
  int outFd = -1;  // its standard output and error
  int inFd = -1;   // its standard input (the management server ends when it closes)
  std::string pending;

  // Closes its standard input, ends it (SIGTERM) and reaps it.
  void Stop();
};

// Starts a stand-in with its standard output and error on a pipe we read
// and its standard input on one we write. It gets SIGTERM when hwd-parent
// dies, however it dies (kill -9 included), so no stand-in outlives the run
// holding the shield port.
[[nodiscard]] bool SpawnChild(const std::vector<std::string>& args, Child& child, std::string& why);

// Reads what the child wrote; whole lines go to `line`.
void DrainChild(Child& child, const std::function<void(const std::string&)>& line);

// The lines of a stand-in's records file (JSON objects), parsed; lines not
// yet whole or not JSON are skipped.
[[nodiscard]] std::vector<nlohmann::json> ReadRecords(const std::string& path);

// The size of a regular file, 0 when there is none.
[[nodiscard]] std::size_t FileSize(const std::string& path);

// Whether `agent` can be started as asked; when not, says why (the run
// then ends with status 1, as for any agent that does not start).
[[nodiscard]] bool AgentCanStart(const std::string& agent, bool privateOpt);

// Starts `agent` the way the client does; says why and returns null when it
// cannot. With `privateOpt`, an agent installed under /opt keeps its bin/
// and lib/ in the private /opt.
[[nodiscard]] std::unique_ptr<harness::AgentProcess> StartAgent(const std::string& agent, bool privateOpt);

}  // namespace tessaryn::hwdparent
