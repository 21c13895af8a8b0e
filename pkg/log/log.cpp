#include "pkg/log/log.h"

#include <algorithm>

#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"
#include "lib/sync/slot.h"
#include "pkg/log/early.h"

namespace tessaryn::log {
namespace {

// The process-wide logger. Readers copy the pointer; Init and tests replace it.
// Never destroyed: threads may still log while the process exits, and the
// file writer's clean-up thread must not be joined from a static destructor.
sync::Slot<logformat::Logger>& LoggerSlot() {
  static auto* const slot = new sync::Slot<logformat::Logger>(std::make_shared<EarlyLogger>(Level::kInfo));
  return *slot;
}

ModuleLogger Module(const char* name) { return ModuleLogger(Current(), {{"module", name}}); }

}  // namespace

const errs::Error& ErrInvalidConfiguration() {
  static const errs::Error kErr = errs::Error::New("invalid configuration");
  return kErr;
}

errs::Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // ASCII only: level names are ASCII, and the locale must not matter.
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  struct Named {
    std::string_view name;
    Level level;
  };
  static constexpr Named kNames[] = {
      {"panic", Level::kPanic},  {"fatal", Level::kFatal}, {"error", Level::kError}, {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"info", Level::kInfo},   {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& n : kNames) {
    if (n.name == lower) return n.level;
  }
  return errs::Fail(errs::Error::New(fmt::format("not a valid log level: {}", Quote(name))));
}

errs::Status Cfg::Validate() {
  if (Level.empty()) Level = "INFO";
  auto parsed = ParseLevel(Level);
  if (!parsed) return errs::Fail(ErrInvalidConfiguration().Wrap(parsed.error().Text()));
  parsedLevel = *parsed;
  return {};
}

errs::Status Init(Cfg cfg, std::shared_ptr<logformat::WriteHealthSink> health) {
  if (auto ok = cfg.Validate(); !ok) {
    return errs::Fail(ok.error().Wrap("failed to init log package"));
  }
  // The logger's own line about lost lines is the entry's, as its other
  // lines about the log are.
  Replace(logformat::NewStructuredLogger(
      cfg.Path, cfg.parsedLevel,
      {.health = std::move(health), .noticeFields = {{"module", std::string(loglines::kModuleDefault)}}}));
  return {};
}

std::shared_ptr<logformat::Logger> Current() { return LoggerSlot().Load(); }

void Replace(std::shared_ptr<logformat::Logger> logger) { LoggerSlot().Store(std::move(logger)); }

void SetLevel(Level level) { Current()->SetLevel(level); }

ModuleLogger ModuleLogger::WithField(std::string key, std::string value) const {
  ModuleLogger out = *this;
  auto it = std::ranges::find(out.fields_, key, &logformat::Field::key);
  if (it != out.fields_.end()) {
    it->value = std::move(value);
  } else {
    out.fields_.push_back({std::move(key), std::move(value)});
  }
  return out;
}

ModuleLogger ModuleLogger::WithError(const errs::Error& err) const { return WithField("error", err.Text()); }

void ModuleLogger::Log(Level level, std::string message) const {
  if (!IsLevelEnabled(level)) return;
  // One line never grows past the line bound, however much it quotes.
  logformat::Entry entry{std::chrono::system_clock::now(), level, logsafe::BoundLine(std::move(message)), fields_};
  logger_->Write(entry);
}

ModuleLogger Default() { return Module(loglines::kModuleDefault.data()); }
ModuleLogger JobManager() { return Module(loglines::kModuleJobManager.data()); }
ModuleLogger GoRoutine() { return Module(loglines::kModuleGoRoutine.data()); }
ModuleLogger API() { return Module(loglines::kModuleAPI.data()); }
ModuleLogger IPC() { return Module(loglines::kModuleIPC.data()); }
ModuleLogger DeviceToken() { return Module(loglines::kModuleDeviceToken.data()); }

}  // namespace tessaryn::log
