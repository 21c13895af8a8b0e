#include "pkg/log/syslog_health.h"

#include <syslog.h>

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"

namespace tessaryn::log {

void OpenSyslog() { ::openlog(kSyslogIdent, LOG_PID | LOG_NDELAY, LOG_DAEMON); }

void SendToSyslog(int level, const std::string& text) { ::syslog(level, "%s", text.c_str()); }

SyslogHealth::SyslogHealth(std::string logPath, SyslogSend send)
    : logPath_(std::move(logPath)),
      logDir_(std::filesystem::path(logPath_).parent_path().string()),
      send_(send ? std::move(send) : SyslogSend(SendToSyslog)) {}

void SyslogHealth::WritesFailing(const errs::Error& err) {
  // The error is ours (a path and the system's text), kept to one line all the same.
  send_(LOG_ERR, fmt::format("cannot write the log {}: {}; its lines are lost until it can be written again", logPath_,
                             logsafe::Contain(err.Text(), logsafe::kNameLimit)));
}

void SyslogHealth::LogDirRemoved(const errs::Error& /*err*/) {
  // The writer never follows a directory made later under the name (the
  // agent's confinement would not let it write there either): only a new
  // agent, started on the directory there now, writes again.
  send_(LOG_ERR, fmt::format("the log directory {} was removed while the agent runs: its lines are lost until the "
                             "agent is restarted; to fix: {}",
                             logDir_, loglines::kRemovedDirFix));
}

void SyslogHealth::WritesWorkAgain(std::uint64_t lost) {
  send_(LOG_NOTICE, fmt::format("the log {} can be written again; {} {} lost", logPath_, lost,
                                lost == 1 ? "line was" : "lines were"));
}

}  // namespace tessaryn::log
