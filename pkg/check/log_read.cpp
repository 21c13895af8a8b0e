#include "pkg/check/log_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/loglines/loglines.h"
#include "pkg/check/check.h"
#include "pkg/check/constants.h"
#include "pkg/check/util.h"

namespace tessaryn::check {
namespace {

// A line of the structured log (lib/logformat, NestedFormatter as the agent
// sets it up): "<RFC 3339 stamp> [<LEVL>] " then "[<field value>] " for each
// field in name order ("error" before "module"), then the message.
struct LogLine {
  std::string_view stamp;
  std::string_view level;
  std::string_view rest;  // fields and message
};

// 2023-03-09T14:05:07Z or 2023-03-09T14:05:07+08:00
bool IsStamp(std::string_view s) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (s.size() < kShape.size() || !HasShape(s.substr(0, kShape.size()), kShape)) return false;
  const std::string_view zone = s.substr(kShape.size());
  return zone == "Z" || HasShape(zone, "+dd:dd") || HasShape(zone, "-dd:dd");
}

std::optional<LogLine> ParseLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !IsStamp(line.substr(0, space))) return std::nullopt;
  std::string_view after = line.substr(space);
  // " [LEVL] "
  if (after.size() < 8 || !after.starts_with(" [") || after.substr(6, 2) != "] ") return std::nullopt;
  const std::string_view level = after.substr(2, 4);
  if (!std::ranges::all_of(level, [](char c) { return c >= 'A' && c <= 'Z'; })) return std::nullopt;
  return LogLine{.stamp = line.substr(0, space), .level = level, .rest = after.substr(8)};
}

// The message of a line whose only field is a module's name; nullopt for
// any other line.
std::optional<std::string_view> ModuleMessage(std::string_view rest, std::string_view module) {
  const std::string prefix = fmt::format("[{}] ", module);
  if (!rest.starts_with(prefix)) return std::nullopt;
  return rest.substr(prefix.size());
}

// The newest rotated log file's name in the directory `dirFd`, or empty.
// Rotated names carry their local time in a fixed-width form, so the newest
// sorts last; only names of that exact shape count (a name is outside text,
// and it may reach an error text).
std::string NewestRotated(int dirFd) {
  const int listRaw = ::fcntl(dirFd, F_DUPFD_CLOEXEC, fd::kMinOwnFd);
  if (listRaw < 0) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listRaw), ::closedir);
  if (!dir) {
    ::close(listRaw);
    return {};
  }
  std::string newest;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view n = entry->d_name;
    if (n.starts_with(kRotatedPrefix) && n.ends_with(kRotatedSuffix) &&
        HasShape(n.substr(kRotatedPrefix.size(), n.size() - kRotatedPrefix.size() - kRotatedSuffix.size()),
                 kRotatedTimeShape) &&
        n > newest) {
      newest = n;
    }
  }
  return newest;
}

// The last `tailBytes` of a file; `cut` when that is not the whole file.
struct TailBytes {
  std::string text;
  bool cut = false;
};

// The file `name` in `dirFd`, opened without following links and only if
// regular; `shown` names it in errors.
errs::Result<TailBytes> ReadTail(int dirFd, const std::string& name, const std::string& shown, std::size_t tailBytes) {
  auto file = fd::OpenAt(dirFd, name, O_RDONLY, 0, {.noFollow = true, .nonBlocking = true, .regularOnly = true}, shown);
  if (!file) return errs::Fail(file.error());
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return errs::Fail(errs::FromErrno(errno, "stat " + shown));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = size > tailBytes ? size - tailBytes : 0;
  TailBytes out{.text = std::string(static_cast<std::size_t>(size - offset), '\0'), .cut = offset > 0};
  if (::lseek(file->Get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    return errs::Fail(errs::FromErrno(errno, "seek " + shown));
  }
  auto n = fd::ReadFull(file->Get(), out.text.data(), out.text.size(), shown);
  if (!n) return errs::Fail(n.error());
  out.text.resize(*n);
  return out;
}

// The whole lines of a tail: it begins inside a line when `cut`, and a last
// line without its newline was never finished.
std::vector<std::string> WholeLines(std::string_view view, bool cut) {
  std::vector<std::string> lines;
  if (cut) {
    const std::size_t first = view.find('\n');
    view.remove_prefix(first == std::string_view::npos ? view.size() : first + 1);
  }
  const std::size_t last = view.rfind('\n');
  view = last == std::string_view::npos ? std::string_view() : view.substr(0, last + 1);
  while (!view.empty()) {
    const std::size_t end = view.find('\n');
    lines.emplace_back(view.substr(0, end));
    view.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

std::optional<StartLine> ParseStartLine(std::string_view line) {
  auto parsed = ParseLine(line);
  if (!parsed) return std::nullopt;
  for (std::string_view module : loglines::kModules) {
    auto message = ModuleMessage(parsed->rest, module);
    if (!message || !message->starts_with(loglines::kStartPrefix)) continue;
    std::string_view tail = message->substr(loglines::kStartPrefix.size());
    const std::size_t sep = tail.rfind(loglines::kStartPidSep);
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    auto pid = Number<pid_t>(tail.substr(sep + loglines::kStartPidSep.size()));
    if (!pid || *pid <= 0) return std::nullopt;
    return StartLine{.version = std::string(tail.substr(0, sep)), .pid = *pid};
  }
  return std::nullopt;
}

std::optional<PassLine> ParsePassLine(std::string_view line) {
  auto parsed = ParseLine(line);
  if (!parsed) return std::nullopt;
  const std::string_view rest = parsed->rest;
  PassLine out;
  out.stamp = std::string(parsed->stamp);
  if (auto message = ModuleMessage(rest, loglines::kModuleDeviceToken)) {
    if (*message == loglines::kPassRegistered) {
      out.registered = true;
      return out;
    }
    if (*message == loglines::kPassNotRegistered) return out;
    return std::nullopt;
  }
  const std::string tail = fmt::format("] [{}] {}", loglines::kModuleDeviceToken, loglines::kPassNotRegistered);
  if (!rest.starts_with('[') || !rest.ends_with(tail)) return std::nullopt;
  const std::string_view reason = rest.substr(1, rest.size() - 1 - tail.size());
  // A line of another module whose message ends like an outcome line (a
  // server's text in it) shows the module's field inside what would be the
  // error: not an outcome line.
  for (std::string_view module : loglines::kModules) {
    if (reason.starts_with(fmt::format("{}] ", module)) ||
        reason.find(fmt::format("] [{}] ", module)) != std::string_view::npos) {
      return std::nullopt;
    }
  }
  out.reason = std::string(reason);
  return out;
}

LogHistory::LogHistory(std::string dir, std::size_t tailBytes) : dir_(std::move(dir)), tailBytes_(tailBytes) {}

void LogHistory::Load(Tail& tail, bool rotated) {
  tail.loaded = true;
  // Missing is no fault here: the log directory's own item reports it.
  auto dirFd = fd::Open(dir_, O_RDONLY | O_DIRECTORY, 0, {.noFollow = true});
  if (!dirFd) {
    if (::access(dir_.c_str(), F_OK) == 0) unreadable_.push_back(dirFd.error().Text());
    return;
  }
  std::string name(kLogFileName);
  if (rotated) {
    name = NewestRotated(dirFd->Get());
    if (name.empty()) return;
  }
  const std::string shown = fmt::format("{}/{}", dir_, name);
  struct stat st {};
  if (::fstatat(dirFd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
  auto bytes = ReadTail(dirFd->Get(), name, shown, tailBytes_);
  if (!bytes) {
    unreadable_.push_back(bytes.error().Text());
    return;
  }
  tail.lines = WholeLines(bytes->text, bytes->cut);
}

std::optional<std::string> LogHistory::FindLast(const std::function<bool(std::string_view)>& match) {
  for (auto [tail, rotated] : {std::pair{&current_, false}, std::pair{&rotated_, true}}) {
    if (!tail->loaded) Load(*tail, rotated);
    for (auto it = tail->lines.rbegin(); it != tail->lines.rend(); ++it) {
      if (match(*it)) return *it;
    }
  }
  return std::nullopt;
}

}  // namespace tessaryn::check
