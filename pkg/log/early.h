// The early logger: key=value lines on standard error, used from process
// start until Init installs the configured logger.
#pragma once

#include <string>

#include "lib/logformat/logformat.h"

namespace tessaryn::log {

class EarlyLogger final : public logformat::Logger {
 public:
  // `fd` is where lines go (standard error in production).
  explicit EarlyLogger(logformat::Level level, int fd = 2) : Logger(level), fd_(fd) {}
  void Write(const logformat::Entry& entry) override;

  // The line for `entry` when the output is not a terminal.
  [[nodiscard]] static std::string FormatKeyValue(const logformat::Entry& entry);

 private:
  int fd_;
};

}  // namespace tessaryn::log
