// Structured log lines: levels, entries, the NestedFormatter line layout, and
// the process logger interface with its configured (file or stdout) form.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errs/errs.h"

namespace tessaryn::logformat {

// Lower is more severe; a line is written when its level <= the logger's level.
enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// Upper-cased full name: "PANIC" ... "TRACE", "UNKNOWN" outside 0..6.
[[nodiscard]] std::string_view LevelUpperName(Level level);
// Lower-case name as the early logger writes it: "panic" ... "warning" ... "trace".
[[nodiscard]] std::string_view LevelLowerName(Level level);

// One field of an entry, its value already in default text form.
struct Field {
  std::string key;
  std::string value;
};

// What a formatter gets for one log call.
struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  std::vector<Field> fields;  // unique keys, in no particular order
};

// Line layout of the configured logger: time stamp, coloured " [LEVL] ",
// fields as "[value] " or "[key:value] ", the message and a newline.
class NestedFormatter {
 public:
  std::vector<std::string> FieldsOrder;  // fields written first, in this order
  // Empty: the default layout "Jan _2 15:04:05.000" ("Mar  9 14:05:07.123");
  // kRFC3339: RFC 3339 to whole seconds with the local offset; any other
  // value is a strftime(3) layout.
  std::string TimestampFormat;
  bool HideKeys = false;        // write only values of fields
  bool NoColors = false;        // no colour escape codes
  bool NoFieldsColors = false;  // end the colour after the level, not after the fields
  bool ShowFullLevel = false;   // whole level name instead of four letters
  bool TrimMessages = false;    // strip white space around the message

  // The bytes of one line, newline included. Never fails.
  [[nodiscard]] std::string Format(const Entry& entry) const;
};

// TimestampFormat value for RFC 3339 to whole seconds with the local offset
// ("2023-03-09T14:05:07+08:00", "Z" for a zero offset).
inline constexpr std::string_view kRFC3339 = "RFC3339";

// The RFC 3339 form of `t` in local time to whole seconds:
// "2023-03-09T14:05:07+08:00", or "...Z" when the local offset is zero.
[[nodiscard]] std::string FormatRFC3339(std::chrono::system_clock::time_point t);

// Where a configured logger's lines go.
class LineWriter {
 public:
  virtual ~LineWriter() = default;
  // Writes one whole line. Called under the logger's lock, one line at a time.
  [[nodiscard]] virtual errs::Status WriteLine(std::string_view line) = 0;
};

// Told when a configured logger's lines stop reaching its output and when
// they reach it again: once each per episode, never once per line. Called
// under the logger's lock, on the thread whose line failed or came through,
// so the calls of one logger never overlap and come in episode order.
class WriteHealthSink {
 public:
  virtual ~WriteHealthSink() = default;
  // The first line of an episode failed with `err` (not for the removed
  // directory, which LogDirRemoved tells).
  virtual void WritesFailing(const errs::Error& err) = 0;
  // A line failed because the log's directory was removed
  // (ErrLogDirRemoved): once per episode, whatever failed before it.
  virtual void LogDirRemoved(const errs::Error& err) = 0;
  // A line came through again after `lost` lines had failed.
  virtual void WritesWorkAgain(std::uint64_t lost) = 0;
};

// The process logger. Thread-safe: any thread may log or change the level.
class Logger {
 public:
  explicit Logger(Level level) : level_(static_cast<std::uint32_t>(level)) {}
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }
  void SetLevel(Level level) { level_.store(static_cast<std::uint32_t>(level), std::memory_order_relaxed); }
  [[nodiscard]] bool IsLevelEnabled(Level level) const { return level <= GetLevel(); }

  // Writes one entry whose level the caller has already found enabled.
  virtual void Write(const Entry& entry) = 0;

 private:
  std::atomic<std::uint32_t> level_;
};

// How a logger tells of its own failures.
struct WriteReporting {
  // Hears of each episode of failures and of its end; may be null.
  std::shared_ptr<WriteHealthSink> health;
  // Fields of the line the logger writes itself, at warning level, before
  // the first line that comes through after an episode: how many lines were
  // lost, between which times, and why (loglines::kLostLinesFormat).
  std::vector<Field> noticeFields;
};

// The configured logger: NestedFormatter (RFC 3339 stamps, HideKeys, colours
// only on stdout) writing one line per write(2) to the size-rotating file at
// `path`, or to standard output when `path` is empty.
// A write failure is reported as "Failed to write to log, <error>\n" on
// standard error and the next line tries again; the lines lost meanwhile
// are counted and reported as `reporting` says.
[[nodiscard]] std::shared_ptr<Logger> NewStructuredLogger(const std::string& path, Level level,
                                                          WriteReporting reporting = {});

// A logger that formats each entry with `formatter` and hands the line to
// `out` under a lock of its own; failures are reported as above.
[[nodiscard]] std::shared_ptr<Logger> NewLogger(NestedFormatter formatter, std::unique_ptr<LineWriter> out, Level level,
                                                WriteReporting reporting = {});

}  // namespace tessaryn::logformat
