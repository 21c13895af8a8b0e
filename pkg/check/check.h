// The administrator's health check, `tessaryn-hwd check`: is the log
// directory sound, would the agent load its HTTPS client, does the shield
// agent listen, which agent runs, and how did the last pass go. It only
// reads (files, /proc, one TCP connect that sends nothing), starts no thread
// and no process, and works as root or not: what it may not read is
// reported as such. Everything it reads from files is outside text and
// reaches the output only contained (lib/logsafe).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/check/constants.h"

namespace tessaryn::check {

// Where the check looks. The entry assembles the production values; tests
// point them at temporary directories and ports of their own.
struct Config {
  std::string logDir;         // the agent's log directory
  std::string modulePath;     // the HTTPS client module where the agent finds it
  std::string shieldAddress;  // "<IPv4 address>:<port>" of the shield agent
  std::string agentBinary;    // the agent binary: an agent runs this very file (device and inode)
  std::string versionText;    // this build's version, compared with the running agents'
  std::string procRoot = "/proc";
  pid_t self = 0;  // this process, never counted as an agent
  // The free space the log directory needs: two of the log's largest files.
  std::uint64_t minFreeBytes = 0;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::size_t tailBytes = kTailBytes;  // read of each log file, from its end
};

// One judged item.
struct Item {
  std::string key;                                  // its JSON key: "log_dir", "module", "shield", "agent", "last_pass"
  std::string title;                                // its name in the text output: "log directory", ...
  bool ok = false;                                  // false: a problem
  std::string detail;                               // what was found, one line; outside text in it contained
  std::string fix;                                  // what to do; empty when ok
  nlohmann::json facts = nlohmann::json::object();  // the item's facts for scripts
};

struct Report {
  std::vector<Item> items;
  [[nodiscard]] bool Healthy() const;
};

// Whether the log directory may belong to `owner`: to root, or to the user
// the agent takes it over for at start. `agentUser` is the uid of the user
// _tessaryn-hwd, nullopt when this machine has no such user; the agent then
// runs as the overflow user 65534 instead.
[[nodiscard]] bool LogDirOwnerAccepted(uid_t owner, std::optional<uid_t> agentUser);
// A real directory (not a link), of an accepted owner (above), writable by
// nobody else, at least `minFreeBytes` available.
[[nodiscard]] Item CheckLogDir(const std::string& dir, std::uint64_t minFreeBytes, std::optional<uid_t> agentUser);
// The module as the agent would judge it (remote::OpenModule; the agent runs
// as root).
[[nodiscard]] Item CheckModule(const std::string& path);
// A TCP connect within `timeout`; nothing is sent.
[[nodiscard]] Item CheckShield(const std::string& address, std::chrono::milliseconds timeout);

// The last lines of hwd.log in a log directory, and of its newest rotated
// file when hwd.log does not have what is looked for. Each file is opened
// relative to the directory without following links, only if regular, and
// only its last `tailBytes` are read; the cut first line and an unfinished
// last line are dropped.
class LogHistory {
 public:
  LogHistory(std::string dir, std::size_t tailBytes);

  // The last whole line for which `match` holds, newest first: hwd.log, then
  // the newest rotated file.
  [[nodiscard]] std::optional<std::string> FindLast(const std::function<bool(std::string_view)>& match);
  // Why a file could not be read ("open /x/hwd.log: permission denied"), in
  // the order met; a missing file is not noted.
  [[nodiscard]] const std::vector<std::string>& Unreadable() const { return unreadable_; }

 private:
  struct Tail {
    bool loaded = false;
    std::vector<std::string> lines;
  };
  void Load(Tail& tail, bool rotated);

  const std::string dir_;
  const std::size_t tailBytes_;
  Tail current_;
  Tail rotated_;
  std::vector<std::string> unreadable_;
};

// The running agents, each with its uptime and the version of its start line
// in the log: processes other than config.self whose executable is the file
// config.agentBinary (by device and inode: a path can read the same in
// another mount namespace), or, where the executable may not be read (the
// check without root), whose name is "tessaryn-hwd" - the item then says it
// told them by name only. Never counted: the agent binary's processes whose
// parent runs it too (the host facts' child, the launcher, the passes), and
// those named as the launcher or a pass or stacking a pass's filters (their
// leftovers). A problem when none runs, one runs another version than this
// build, or one holds open a log directory that was removed while it runs
// (seen in /proc/<pid>/fd, as root; without root the item says it cannot
// tell): that agent writes no line again until it is restarted.
[[nodiscard]] Item CheckAgents(const Config& config, LogHistory& log);
// The last pass's outcome line in the log: "device token registered" is ok,
// "device token not registered" a problem with the line's error as reason.
[[nodiscard]] Item CheckLastPass(const std::string& logDir, LogHistory& log);

// Every item, in the order above.
[[nodiscard]] Report Run(const Config& config);
// One line per item: "ok       <title>: <detail>" or
// "problem  <title>: <detail>; to do: <fix>".
[[nodiscard]] std::string Text(const Report& report);
// One JSON object and a newline (keys in README.md).
[[nodiscard]] std::string Json(const Report& report);

// The command: `args` are those after "check". Prints the report (or the
// help, the version, a usage error on standard error) and returns the exit
// status: 0 when all is well, 1 otherwise.
[[nodiscard]] int Main(std::span<const std::string_view> args, Config config);

}  // namespace tessaryn::check
