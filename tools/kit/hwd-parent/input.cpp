/*
 * Checks what the user supplies before other code acts on it. Failures come back as nullopt, with
 * the reason in `why` where a function takes one. JSON arguments given as @PATH go through the
 * bounded file reader, so its limit holds for them too.
 */
#include "tools/kit/hwd-parent/input.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tessaryn::hwdparent {

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::optional<std::string> ReadFileBounded(const std::string& path, std::string& why) {
  std::error_code ec;
  // The size is checked first so that a huge file is refused without being loaded.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    why = fmt::format("cannot read {}: {}", path, ec.message());
    return std::nullopt;
  }
  if (size > kMaxInputFile) {
    why = fmt::format("{} is larger than {} bytes", path, kMaxInputFile);
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  // Tests `in`, not `out`: copying an empty file marks `out` as failed, yet it is a valid, empty
  // result.
  if (!in) {
    why = fmt::format("cannot read {}", path);
    return std::nullopt;
  }
  return out.str();
}

std::optional<std::string> JsonArgument(const std::string& arg, std::string& why) {
  std::string text = arg;
  if (arg.starts_with("@")) {
    auto file = ReadFileBounded(arg.substr(1), why);
    if (!file) return std::nullopt;
    text = *file;
  }
  // Only checks; the text is returned unchanged, spacing and key order included.
  if (!nlohmann::json::accept(text)) {
    why = arg.starts_with("@") ? fmt::format("{} does not hold valid JSON", arg.substr(1))
                               : "the data is not valid JSON (quote it as one argument, or use @FILE)";
    return std::nullopt;
  }
  return text;
}

std::optional<int> SignalNumber(std::string_view name) {
  // "SIGTERM" becomes "TERM"; lower case is not recognised.
  if (name.starts_with("SIG")) name.remove_prefix(3);
  static const std::map<std::string_view, int> kSignals = {{"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"TERM", SIGTERM},
                                                           {"INT", SIGINT},   {"HUP", SIGHUP},   {"KILL", SIGKILL},
                                                           {"QUIT", SIGQUIT}};
  if (auto it = kSignals.find(name); it != kSignals.end()) return it->second;
  return std::nullopt;
}

}  // namespace tessaryn::hwdparent
