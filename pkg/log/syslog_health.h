// The system log as the witness of a log that cannot be written (a full or
// failing disk, a removed log directory): one line when the lines start
// failing, one when they come through again, never one per lost line.
// syslog(3), facility LOG_DAEMON, ident kSyslogIdent with the process id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"

namespace tessaryn::log {

inline constexpr const char* kSyslogIdent = "tessaryn-hwd";

// Hands one line to the system log at a syslog(3) level (LOG_ERR, ...).
using SyslogSend = std::function<void(int level, const std::string& text)>;

// Sets the ident, the process id and the facility of every later syslog(3)
// line, and connects to /dev/log now: once confined the agent makes no
// socket, so a later reconnection (after a failed send) fails and its lines
// are lost. (Where systemd holds /dev/log, the connection outlives a restart
// of the journal.) Main thread, at start, before the confinement.
void OpenSyslog();

// syslog(level, "%s", text).
void SendToSyslog(int level, const std::string& text);

class SyslogHealth final : public logformat::WriteHealthSink {
 public:
  // `logPath`: the log the lines are about.
  explicit SyslogHealth(std::string logPath, SyslogSend send = SendToSyslog);

  // LOG_ERR "cannot write the log <path>: <error>; its lines are lost until it can be written again".
  void WritesFailing(const errs::Error& err) override;
  // LOG_ERR "the log directory <dir> was removed while the agent runs: its
  // lines are lost until the agent is restarted; to fix: <loglines::kRemovedDirFix>".
  void LogDirRemoved(const errs::Error& err) override;
  // LOG_NOTICE "the log <path> can be written again; <n> lines were lost".
  void WritesWorkAgain(std::uint64_t lost) override;

 private:
  const std::string logPath_;
  const std::string logDir_;  // logPath_'s directory
  const SyslogSend send_;
};

}  // namespace tessaryn::log
