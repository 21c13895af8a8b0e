// Log set-up and the six module loggers. Every caller takes its module logger
// afresh at each call (log::IPC().Infof(...)), so a logger replaced by Init
// is never written to again.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"
#include "lib/plainlog/plainlog.h"

namespace tessaryn::log {

using logformat::Level;

// Logging configuration.
struct Cfg {
  std::string Path;                                        // log file; empty means standard output
  std::string Level;                                       // level name; empty means "INFO"
  logformat::Level parsedLevel = logformat::Level::kInfo;  // filled in by Validate

  [[nodiscard]] errs::Status Validate();
};

// "invalid configuration".
[[nodiscard]] const errs::Error& ErrInvalidConfiguration();

// Lower-cases `name` and maps it to a level; the error quotes the name.
[[nodiscard]] errs::Result<Level> ParseLevel(std::string_view name);

// Validates cfg and replaces the process logger by the configured one. Runs
// once, on the main thread, before other threads log. `health`, when given,
// hears of each episode of lines that cannot be written.
[[nodiscard]] errs::Status Init(Cfg cfg, std::shared_ptr<logformat::WriteHealthSink> health = nullptr);

// The process-wide logger: the early logger until Init succeeds.
[[nodiscard]] std::shared_ptr<logformat::Logger> Current();
// Replaces the process-wide logger (Init; tests install capturing loggers).
void Replace(std::shared_ptr<logformat::Logger> logger);
// Changes the level of the current process logger, atomically.
void SetLevel(Level level);

using plainlog::JoinOperands;

// A module logger: the process logger plus fields. Cheap to copy; holds the
// logger it was made from, so take a fresh one per call.
class ModuleLogger {
 public:
  ModuleLogger(std::shared_ptr<logformat::Logger> logger, std::vector<logformat::Field> fields)
      : logger_(std::move(logger)), fields_(std::move(fields)) {}

  // A logger carrying one more field (replacing a field of the same name).
  [[nodiscard]] ModuleLogger WithField(std::string key, std::string value) const;
  // The field "error" with the error's text.
  [[nodiscard]] ModuleLogger WithError(const errs::Error& err) const;

  [[nodiscard]] bool IsLevelEnabled(Level level) const { return logger_->IsLevelEnabled(level); }

  // Writes `message` at `level` when enabled.
  void Log(Level level, std::string message) const;

  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kError, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kWarn, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kInfo, f, std::forward<A>(a)...);
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    Logf(Level::kDebug, f, std::forward<A>(a)...);
  }

  template <typename... A>
  void Error(const A&... ops) const {
    LogOperands(Level::kError, ops...);
  }
  template <typename... A>
  void Warn(const A&... ops) const {
    LogOperands(Level::kWarn, ops...);
  }
  template <typename... A>
  void Info(const A&... ops) const {
    LogOperands(Level::kInfo, ops...);
  }
  template <typename... A>
  void Debug(const A&... ops) const {
    LogOperands(Level::kDebug, ops...);
  }

 private:
  template <typename... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a) const {
    if (!IsLevelEnabled(level)) return;
    Log(level, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void LogOperands(Level level, const A&... ops) const {
    if (!IsLevelEnabled(level)) return;
    Log(level, JoinOperands(ops...));
  }

  std::shared_ptr<logformat::Logger> logger_;
  std::vector<logformat::Field> fields_;
};

// The module loggers, field "module" = the name in the comment.
[[nodiscard]] ModuleLogger Default();      // "DEFAULT"
[[nodiscard]] ModuleLogger JobManager();   // "JOB_MANAGER"
[[nodiscard]] ModuleLogger GoRoutine();    // "GO_ROUTINE"
[[nodiscard]] ModuleLogger API();          // "API"
[[nodiscard]] ModuleLogger IPC();          // "IPC"
[[nodiscard]] ModuleLogger DeviceToken();  // "DEVICE_TOKEN"

// The plain diagnostic stream (see lib/plainlog) as part of logging's face.
using plainlog::kPlainBurst;
using plainlog::kPlainLineLimit;
using plainlog::PlainLine;
using plainlog::PlainThrottle;

// One line on the plain diagnostic stream, operands joined by single spaces.
template <typename... A>
void Plain(const A&... operands) {
  PlainLine(JoinOperands<plainlog::Spacing::kEvery>(operands...));
}

}  // namespace tessaryn::log
