// Placeholder implementation so the rest of the tree links; replaced by the
// full formatter and rotating writer.
#include "lib/logformat/logformat.h"

#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

namespace tessaryn::logformat {

std::string_view LevelUpperName(Level level) {
  static constexpr std::string_view kNames[] = {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  const auto i = static_cast<std::uint32_t>(level);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

std::string_view LevelLowerName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  const auto i = static_cast<std::uint32_t>(level);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

std::string NestedFormatter::Format(const Entry& entry) const {
  std::string out = fmt::format("[{}] ", LevelUpperName(entry.level).substr(0, 4));
  for (const auto& f : entry.fields) out.append("[").append(f.value).append("] ");
  out.append(entry.message).push_back('\n');
  return out;
}

namespace {
class StdoutLogger final : public Logger {
 public:
  using Logger::Logger;
  void Write(const Entry& entry) override {
    const std::string line = formatter_.Format(entry);
    std::lock_guard lock(writeMu_);
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }

 private:
  NestedFormatter formatter_;
  std::mutex writeMu_;
};
}  // namespace

std::shared_ptr<Logger> NewStructuredLogger(const std::string& /*path*/, Level level) {
  return std::make_shared<StdoutLogger>(level);
}

}  // namespace tessaryn::logformat
