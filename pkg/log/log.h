// Log set-up and the six module loggers. Every caller takes its module logger
// afresh at each call (log::IPC().Infof(...)), so a logger replaced by Init
// is never written to again.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/errs/errs.h"
#include "lib/logformat/logformat.h"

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
// once, on the main thread, before other threads log.
[[nodiscard]] errs::Status Init(Cfg cfg);

// The process-wide logger: the early logger until Init succeeds.
[[nodiscard]] std::shared_ptr<logformat::Logger> Current();
// Replaces the process-wide logger (Init; tests install capturing loggers).
void Replace(std::shared_ptr<logformat::Logger> logger);
// Changes the level of the current process logger, atomically.
void SetLevel(Level level);

namespace detail {
template <typename T>
concept Text = std::convertible_to<const T&, std::string_view>;

template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (Text<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::same_as<T, errs::Error>) {
    out.append(v.Text());
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace detail

// Operands in default text form, joined with one space between two
// neighbours only when neither is a text: ("ppid of tessaryn-hwd:", 4711)
// gives "ppid of tessaryn-hwd:4711".
template <typename... A>
[[nodiscard]] std::string JoinOperands(const A&... operands) {
  std::string out;
  bool prevText = true;
  bool first = true;
  [[maybe_unused]] auto one = [&]<typename T>(const T& v) {
    constexpr bool isText = detail::Text<T>;
    if (!first && !isText && !prevText) out.push_back(' ');
    detail::AppendOperand(out, v);
    prevText = isText;
    first = false;
  };
  (one(operands), ...);
  return out;
}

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

// Longest text of a plain diagnostic line; a longer one is cut and says its
// full length.
inline constexpr std::size_t kPlainLineLimit = 1024;
// Lines of one kind (the text up to its first colon) written per second; the
// rest are counted and summarised in one "... and N more" line.
inline constexpr std::size_t kPlainBurst = 5;

// Keeps the plain diagnostic stream from flooding its file: cuts long lines
// and summarises repeats. Not synchronized: PlainLine holds a lock around it.
class PlainThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // The texts to write now for `text` arriving at `now`: summaries of repeats
  // whose second is over, then `text` itself (cut) unless it is a repeat
  // beyond the burst.
  [[nodiscard]] std::vector<std::string> Admit(std::string_view text, Clock::time_point now);

 private:
  struct Kind {
    std::string key;
    Clock::time_point windowStart;
    std::size_t written = 0;       // lines of this kind written in the window
    std::uint64_t suppressed = 0;  // lines of this kind held back in the window
  };
  static constexpr std::size_t kMaxKinds = 16;
  void Flush(Kind& kind, std::vector<std::string>& out);
  std::vector<Kind> kinds_;
};

// The plain diagnostic stream: one line "YYYY/MM/DD hh:mm:ss op1 op2 ...\n"
// (local time, operands joined by single spaces) in one write(2) to fd 2,
// through the process-wide PlainThrottle.
void PlainLine(std::string_view text);

template <typename... A>
void Plain(const A&... operands) {
  std::string text;
  bool first = true;
  [[maybe_unused]] auto one = [&](const auto& v) {
    if (!first) text.push_back(' ');
    detail::AppendOperand(text, v);
    first = false;
  };
  (one(operands), ...);
  PlainLine(text);
}

}  // namespace tessaryn::log
