// Test support: a logger that records every entry, installed process-wide
// for the lifetime of a ScopedLogCapture.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/logformat/logformat.h"
#include "lib/sync/mutex.h"
#include "pkg/log/log.h"

namespace tessaryn::log::testing {

// One recorded line, fields flattened for easy assertions.
struct CapturedLine {
  Level level;
  std::string message;
  std::string module;  // value of the "module" field, "" if none
  std::string error;   // value of the "error" field, "" if none
  std::vector<logformat::Field> fields;
};

class CaptureLogger final : public logformat::Logger {
 public:
  explicit CaptureLogger(Level level = Level::kTrace) : Logger(level) {}
  void Write(const logformat::Entry& entry) override;

  [[nodiscard]] std::vector<CapturedLine> Lines() const;
  // Lines whose message equals `message` exactly.
  [[nodiscard]] std::vector<CapturedLine> Find(const std::string& message) const;
  [[nodiscard]] bool Has(Level level, const std::string& message) const;
  void Clear();

 private:
  mutable sync::Mutex linesMu_;
  std::vector<CapturedLine> lines_ GUARDED_BY(linesMu_);
};

// Installs a CaptureLogger as the process logger; restores the previous one.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(Level level = Level::kTrace);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  CaptureLogger& operator*() const { return *capture_; }
  CaptureLogger* operator->() const { return capture_.get(); }

 private:
  std::shared_ptr<logformat::Logger> previous_;
  std::shared_ptr<CaptureLogger> capture_;
};

}  // namespace tessaryn::log::testing
