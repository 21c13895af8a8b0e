// The early logger: key=value lines on standard error, used from process
// start until Init installs the configured logger.
#pragma once

#include <string>
#include <string_view>

#include "lib/logformat/logformat.h"
#include "lib/sync/mutex.h"

namespace tessaryn::log {

// Lines are "time=<RFC 3339> level=<name> msg=<message> <field>=<value>...",
// fields in ascending byte order of their names, msg= left out when the
// message is empty. The same layout is used whether or not the output is a
// terminal. Thread-safe: one write per line, under a lock.
class EarlyLogger final : public logformat::Logger {
 public:
  // `fd` is where lines go (standard error in production); not owned.
  explicit EarlyLogger(logformat::Level level, int fd = 2) : Logger(level), fd_(fd) {}
  void Write(const logformat::Entry& entry) override;

  // The line for `entry`, newline included.
  [[nodiscard]] static std::string FormatKeyValue(const logformat::Entry& entry);

 private:
  sync::Mutex writeMu_;
  // Used only under writeMu_, so whole lines never interleave on it.
  const int fd_ GUARDED_BY(writeMu_);
};

// `v` as a double-quoted string: `"` and `\` escaped with a backslash,
// control characters as escape sequences (\n, \t, \x01, \u0085), bytes that
// are not UTF-8 as \xNN; other characters as they are.
[[nodiscard]] std::string Quote(std::string_view v);

// `v` as it is when every character is an ASCII letter or digit or one of
// - . / @ ^ _ + (the empty text too), else Quote(v).
[[nodiscard]] std::string KeyValueText(std::string_view v);

}  // namespace tessaryn::log
