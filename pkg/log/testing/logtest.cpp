/*
 * Records log entries in memory and puts the recorder in place of the process logger for the life
 * of a scope. One mutex guards the recorded lines, and readers get copies.
 */
#include "pkg/log/testing/logtest.h"

namespace tessaryn::log::testing {

void CaptureLogger::Write(const logformat::Entry& entry) {
  CapturedLine line{entry.level, entry.message, "", "", entry.fields};
  for (const auto& f : entry.fields) {
    if (f.key == "module") line.module = f.value;
    if (f.key == "error") line.error = f.value;
  }
  sync::MutexLock lock(linesMu_);
  lines_.push_back(std::move(line));
}

std::vector<CapturedLine> CaptureLogger::Lines() const {
  sync::MutexLock lock(linesMu_);
  return lines_;
}

std::vector<CapturedLine> CaptureLogger::Find(const std::string& message) const {
  std::vector<CapturedLine> out;
  sync::MutexLock lock(linesMu_);
  for (const auto& l : lines_) {
    if (l.message == message) out.push_back(l);
  }
  return out;
}

bool CaptureLogger::Has(Level level, const std::string& message) const {
  // Find takes and releases linesMu_ itself, so it must not be held here.
  for (const auto& l : Find(message)) {
    if (l.level == level) return true;
  }
  return false;
}

void CaptureLogger::Clear() {
  sync::MutexLock lock(linesMu_);
  lines_.clear();
}

ScopedLogCapture::ScopedLogCapture(Level level)
    : previous_(Current()), capture_(std::make_shared<CaptureLogger>(level)) {
  // previous_ was read from the slot before this, or the destructor would put the capture back.
  Replace(capture_);
}

ScopedLogCapture::~ScopedLogCapture() { Replace(previous_); }

}  // namespace tessaryn::log::testing
