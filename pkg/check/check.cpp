#include "pkg/check/check.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "lib/confine/identity.h"
#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/module_check.h"
#include "pkg/check/constants.h"

namespace tessaryn::check {
namespace {

// A text read from a file, ready for the output: its bytes are as the log
// wrote them (already escaped where the agent escapes), so backslashes are
// kept and anything else unsafe is escaped; cut at `limit`.
std::string Shown(std::string_view outside, std::size_t limit = logsafe::kBodyLimit) {
  return logsafe::Contain(outside, limit, {}, logsafe::Form::kSelfEscaped);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.append(sep);
    out.append(p);
  }
  return out;
}

Item Ok(std::string key, std::string title, std::string detail) {
  Item item;
  item.key = std::move(key);
  item.title = std::move(title);
  item.ok = true;
  item.detail = std::move(detail);
  return item;
}

Item Problem(std::string key, std::string title, std::string detail, std::string fix) {
  Item item = Ok(std::move(key), std::move(title), std::move(detail));
  item.ok = false;
  item.fix = std::move(fix);
  return item;
}

// "root" for uid 0, or the number when the name is unknown.
std::string UserName(uid_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  std::array<char, 4096> buf{};
  group gr{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// The uid of the user the agent runs as after its start, when this machine
// has that user: found as the agent finds it.
std::optional<uid_t> AgentUserId() {
  const confine::Identity identity = confine::ResolveIdentity();
  if (identity.packageUser) return identity.uid;
  return std::nullopt;
}

std::string Bytes(std::uint64_t n) {
  constexpr double kMiB = 1024.0 * 1024.0;
  if (n >= std::uint64_t{1} << 30) return fmt::format("{:.1f} GiB", static_cast<double>(n) / (kMiB * 1024.0));
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / kMiB);
}

// A small file read whole (/proc/<pid>/stat, comm, /proc/uptime), at most
// `limit` bytes; nullopt when it cannot be opened or read.
std::optional<std::string> ReadSmall(const std::string& path, std::size_t limit = 4096) {
  auto file = fd::Open(path, O_RDONLY, 0, {.noFollow = true, .nonBlocking = true, .regularOnly = true});
  if (!file) return std::nullopt;
  std::string buf(limit, '\0');
  auto n = fd::ReadFull(file->Get(), buf.data(), buf.size());
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

template <typename T>
std::optional<T> Number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- log lines ----

// A line of the structured log (lib/logformat, NestedFormatter as the agent
// sets it up): "<RFC 3339 stamp> [<LEVL>] " then "[<field value>] " for each
// field in name order ("error" before "module"), then the message.
struct LogLine {
  std::string_view stamp;
  std::string_view level;
  std::string_view rest;  // fields and message
};

// `s` has the shape of `shape`, in which 'd' stands for a digit and every
// other character for itself.
bool HasShape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == 'd' ? !digit : s[i] != shape[i]) return false;
  }
  return true;
}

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

// The start line: "agent started: version <version>, process id <pid>".
struct StartLine {
  std::string version;  // as in the file, not yet contained
  pid_t pid = 0;
};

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

// A pass's outcome line: "[DEVICE_TOKEN] device token registered", or
// "[<error>] [DEVICE_TOKEN] device token not registered".
struct PassLine {
  std::string stamp;
  bool registered = false;
  std::optional<std::string> reason;  // the error field, as in the file
};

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

// ---- processes ----

struct ProcStat {
  pid_t ppid = 0;
  std::uint64_t startTicks = 0;  // since boot
};

// /proc/<pid>/stat: the name in parentheses may hold anything, so the fields
// are counted after its last ')'.
std::optional<ProcStat> ParseStat(std::string_view stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (state): ppid is field 4, starttime field 22.
  if (fields.size() < 20) return std::nullopt;
  auto ppid = Number<pid_t>(fields[1]);
  auto start = Number<std::uint64_t>(fields[19]);
  if (!ppid || !start) return std::nullopt;
  return ProcStat{.ppid = *ppid, .startTicks = *start};
}

// The number on the "Seccomp_filters:" line of /proc/<pid>/status: the
// seccomp filters stacked on the process. 0 when there is no such line (a
// kernel before 5.9).
int SeccompFilters(std::string_view status) {
  constexpr std::string_view kKey = "Seccomp_filters:";
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    return Number<int>(line).value_or(0);
  }
  return 0;
}

// The real user id on the "Uid:" line of /proc/<pid>/status.
std::optional<uid_t> RealUid(std::string_view status) {
  constexpr std::string_view kKey = "\nUid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + kKey.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return Number<uid_t>(rest.substr(0, rest.find_first_of(" \t\n")));
}

// A file, whatever path names it and in whichever mount namespace.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What a process's executable is to the check.
enum class Exe {
  kAgentBinary,  // the agent binary itself
  kOther,        // another file, or none (a kernel thread, a zombie, gone)
  kHidden,       // not ours to look at: another user's process, the check without root
};

struct Process {
  pid_t pid = 0;
  std::string comm;  // as in the file without its newline; compared, never shown
  ProcStat stat;
  Exe exe = Exe::kOther;
};

// `binary` nullopt: the agent binary could not be examined, so no executable
// is known to be it and each is taken as hidden.
Exe ExeOf(const std::string& procDir, const std::optional<FileId>& binary, const std::string& agentBinary,
          std::optional<uid_t> agentUser) {
  const std::string link = procDir + "/exe";
  struct stat st {};
  // stat follows the link to the process's own executable, which need not be
  // reachable by the path its text shows.
  if (::stat(link.c_str(), &st) != 0) {
    const int err = errno;
    return err == EACCES || err == EPERM ? Exe::kHidden : Exe::kOther;
  }
  if (!binary) return Exe::kHidden;
  if (FileId{.dev = st.st_dev, .ino = st.st_ino} == *binary) return Exe::kAgentBinary;
  // An agent whose binary was replaced since its start (an upgrade) runs a
  // file no path names any more, and its link reads "<path> (deleted)".
  // Only root or the agent's user can have started or become the agent:
  // another user's program of that path is not taken for it.
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (n <= 0 || std::string_view(target.data(), static_cast<std::size_t>(n)) != agentBinary + " (deleted)") {
    return Exe::kOther;
  }
  auto status = ReadSmall(procDir + "/status", 16384);
  const std::optional<uid_t> uid = status ? RealUid(*status) : std::nullopt;
  return uid && LogDirOwnerAccepted(*uid, agentUser) ? Exe::kAgentBinary : Exe::kOther;
}

// Whether `comm` is a name the agent binary's own helper processes give
// themselves: its launcher, the passes, the facts' gatherer.
bool IsHelperName(std::string_view comm) { return comm == kLauncherName || comm == kPassName || comm == kFactsName; }

// Whether `p` runs the agent binary as far as can be told: by its executable,
// or where that is hidden, by a name the binary's processes bear.
bool RunsAgentBinary(const Process& p) {
  if (p.exe == Exe::kAgentBinary) return true;
  return p.exe == Exe::kHidden && (p.comm == kAgentName || IsHelperName(p.comm));
}

// Whether the log directory an agent holds open is still on disk.
enum class HeldDir {
  kInPlace,  // none of the directories it holds was removed
  kRemoved,  // one was: the agent writes no line again
  kHidden,   // its descriptors are not ours to look at (the check without root)
};

struct Agent {
  pid_t pid = 0;
  ProcStat stat;
  bool byName = false;  // its executable was hidden: told by its name alone
  HeldDir logDir = HeldDir::kInPlace;
  std::string removedDir;  // with kRemoved: the directory's path as the agent saw it, not yet contained
};

// The kernel's mark on the link of a descriptor whose file was removed.
constexpr std::string_view kDeletedMark = " (deleted)";

// The agent's log writer holds its log directory open for its whole life
// (lib/logformat): a directory among its descriptors that was removed is
// that one, and a directory made since under its name is another, in which
// the agent never writes. Read from /proc/<pid>/fd, which only root (or the
// agent's own user) may list.
HeldDir HeldLogDir(const std::string& procDir, std::string* removed) {
  const std::string fdDir = procDir + "/fd";
  auto dirFd = fd::Open(fdDir, O_RDONLY | O_DIRECTORY, 0);
  if (!dirFd) {
    // There but not ours to list, or gone meanwhile: nothing to say of a
    // process that no longer runs.
    return ::access(fdDir.c_str(), F_OK) == 0 ? HeldDir::kHidden : HeldDir::kInPlace;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd->Get()), ::closedir);
  if (!dir) return HeldDir::kInPlace;
  (void)dirFd->Release();  // the DIR owns it now
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!Number<int>(entry->d_name)) continue;
    const std::string link = fmt::format("{}/{}", fdDir, entry->d_name);
    struct stat st {};
    // stat follows the link to the open file itself, removed or not.
    if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::array<char, PATH_MAX> target{};
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size() - 1);
    if (n <= 0) continue;
    std::string_view text(target.data(), static_cast<std::size_t>(n));
    if (st.st_nlink != 0 && !text.ends_with(kDeletedMark)) continue;
    if (text.ends_with(kDeletedMark)) text.remove_suffix(kDeletedMark.size());
    *removed = std::string(text);
    return HeldDir::kRemoved;
  }
  return HeldDir::kInPlace;
}

struct Agents {
  std::vector<Agent> found;  // by pid
  // Why some were told by name only, when they were: what the administrator
  // can do about it.
  std::string byNameWhy;
};

Agents FindAgents(const Config& config) {
  Agents out;
  const std::optional<uid_t> agentUser = AgentUserId();
  std::optional<FileId> binary;
  if (struct stat st{}; ::stat(config.agentBinary.c_str(), &st) == 0) {
    binary = FileId{.dev = st.st_dev, .ino = st.st_ino};
    out.byNameWhy = "run the check as root to tell the agent from other programs of that name";
  } else {
    out.byNameWhy = fmt::format("{}, so the agent cannot be told from other programs of that name",
                                errs::FromErrno(errno, "the agent binary cannot be examined").Text());
  }
  auto dirFd = fd::Open(config.procRoot, O_RDONLY | O_DIRECTORY, 0);
  if (!dirFd) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd->Get()), ::closedir);
  if (!dir) return out;
  (void)dirFd->Release();  // the DIR owns it now
  // Every process, not only the candidates: a candidate is judged by its
  // parent too.
  std::vector<Process> processes;
  while (const dirent* entry = ::readdir(dir.get())) {
    auto pid = Number<pid_t>(entry->d_name);
    if (!pid || *pid == config.self) continue;
    const std::string base = fmt::format("{}/{}", config.procRoot, *pid);
    auto statText = ReadSmall(base + "/stat");
    if (!statText) continue;  // gone meanwhile
    auto stat = ParseStat(*statText);
    if (!stat) continue;
    std::string comm = ReadSmall(base + "/comm", 64).value_or("");
    if (comm.ends_with('\n')) comm.pop_back();
    processes.push_back(Process{.pid = *pid,
                                .comm = std::move(comm),
                                .stat = *stat,
                                .exe = ExeOf(base, binary, config.agentBinary, agentUser)});
  }
  std::ranges::sort(processes, {}, &Process::pid);
  for (const Process& p : processes) {
    const bool byName = p.exe == Exe::kHidden && p.comm == kAgentName;
    if (p.exe != Exe::kAgentBinary && !byName) continue;
    // The launcher, the passes and the facts' gatherer bear names of their
    // own; a pass that renamed itself still carries its extra filter
    // (status is readable without root).
    if (IsHelperName(p.comm)) continue;
    auto status = ReadSmall(fmt::format("{}/{}/status", config.procRoot, p.pid), 16384);
    if (status && SeccompFilters(*status) >= kPassMinFilters) continue;
    // The agent's forks (its launcher, the launcher's passes and host
    // facts' child) have a parent of the same binary.
    auto parent = std::ranges::lower_bound(processes, p.stat.ppid, {}, &Process::pid);
    if (parent != processes.end() && parent->pid == p.stat.ppid && RunsAgentBinary(*parent)) continue;
    Agent agent{.pid = p.pid, .stat = p.stat, .byName = byName, .logDir = HeldDir::kInPlace, .removedDir = {}};
    agent.logDir = HeldLogDir(fmt::format("{}/{}", config.procRoot, p.pid), &agent.removedDir);
    out.found.push_back(std::move(agent));
  }
  return out;
}

std::optional<double> UptimeSeconds(const std::string& procRoot) {
  auto text = ReadSmall(procRoot + "/uptime", 256);
  if (!text) return std::nullopt;
  const std::size_t end = text->find_first_of(" .");
  auto whole = Number<std::uint64_t>(std::string_view(*text).substr(0, end));
  if (!whole) return std::nullopt;
  return static_cast<double>(*whole);
}

std::string Duration(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{} s", seconds);
  if (seconds < 3600) return fmt::format("{} min", seconds / 60);
  if (seconds < 86400) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  return fmt::format("{} d {} h", seconds / 86400, seconds % 86400 / 3600);
}

// ---- the shield agent's address ----

std::optional<sockaddr_in> ParseAddress(const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) return std::nullopt;
  auto port = Number<std::uint16_t>(std::string_view(address).substr(colon + 1));
  if (!port || *port == 0) return std::nullopt;
  addr.sin_port = htons(*port);
  return addr;
}

// 0 when connected; else the errno of the failure (ETIMEDOUT for none in time).
int Connect(const sockaddr_in& addr, std::chrono::milliseconds timeout) {
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (raw < 0) return errno;
  auto sock = fd::MoveHigh(fd::UniqueFd(raw));
  if (!sock) return EMFILE;
  if (::connect(sock->Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{sock->Get(), POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock->Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The help, naming the defaults the entry gave.
std::string Usage(const Config& defaults) {
  return fmt::format(
      "usage: tessaryn-hwd check [--json] [--help] [--version]\n"
      "                          [--log-dir DIR] [--module FILE] [--shield-address ADDRESS:PORT]\n"
      "Checks whether this machine's tessaryn-hwd can work, one line per item: the log directory\n"
      "(owner, mode, free space), the HTTPS module (owner and mode as the agent judges them), whether\n"
      "the shield agent listens, the running agent (process id, uptime, version, and as root whether\n"
      "its log directory was removed since it started) and the last pass's outcome in hwd.log. It only\n"
      "reads, and runs as root or not.\n"
      "  --json                one JSON object instead of lines\n"
      "  --log-dir DIR         the log directory (default {})\n"
      "  --module FILE         the HTTPS module (default {})\n"
      "  --shield-address A:P  the shield agent (default {})\n"
      "Exit status: 0 when all is well, 1 when a problem was found or the command line is wrong.\n",
      defaults.logDir, defaults.modulePath, defaults.shieldAddress);
}

}  // namespace

bool Report::Healthy() const {
  return std::ranges::all_of(items, [](const Item& i) { return i.ok; });
}

bool LogDirOwnerAccepted(uid_t owner, std::optional<uid_t> agentUser) {
  return owner == 0 || owner == agentUser.value_or(confine::kOverflowUid);
}

Item CheckLogDir(const std::string& dir, std::uint64_t minFreeBytes, std::optional<uid_t> agentUser) {
  const std::string key = "log_dir";
  const std::string title = "log directory";
  // As the package makes it for the agent's user; without that user, root's,
  // which the agent takes over at start.
  const std::string_view owns = agentUser ? confine::kUserName : std::string_view("root");
  const std::string make = fmt::format("install -d -o {0} -g {0} -m 0755 {1}", owns, dir);
  nlohmann::json facts = {
      {"path", dir}, {"owner_uid", nullptr}, {"group_gid", nullptr}, {"mode", nullptr}, {"free_bytes", nullptr}};
  auto with = [&facts](Item item) {
    item.facts = facts;
    return item;
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      return with(Problem(key, title, fmt::format("{} is missing; the agent does not start without it", dir),
                          fmt::format("as root: {} (the package tessaryn-hwd makes it when installed)", make)));
    }
    return with(Problem(key, title, errs::FromErrno(err, fmt::format("{} cannot be examined", dir)).Text(),
                        err == EACCES ? "run the check as root" : "look at the path's parent directories"));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return with(Problem(
        key, title, fmt::format("{} is {}, not a directory", dir, S_ISLNK(st.st_mode) ? "a symbolic link" : "a file"),
        fmt::format("as root, remove it and make the directory: {}", make)));
  }
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  const std::string owner = fmt::format("{}:{}", UserName(st.st_uid), GroupName(st.st_gid));
  const unsigned mode = st.st_mode & 07777;
  facts["owner_uid"] = st.st_uid;
  facts["group_gid"] = st.st_gid;
  facts["mode"] = fmt::format("{:04o}", mode);
  if (!LogDirOwnerAccepted(st.st_uid, agentUser)) {
    problems.push_back(fmt::format(
        "owned by {}, neither root nor the agent's user: that user may plant files where the agent writes", owner));
    fixes.push_back(fmt::format("chown {0}:{0} {1}", owns, dir));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problems.push_back(fmt::format("mode {:04o} lets others write in it", mode));
    fixes.push_back(fmt::format("chmod go-w {}", dir));
  }
  std::string space = "free space unknown";
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    facts["free_bytes"] = free;
    space = fmt::format("{} free", Bytes(free));
    if (free < minFreeBytes) {
      problems.push_back(fmt::format("less than the {} the log needs", Bytes(minFreeBytes)));
      fixes.push_back(fmt::format("free space on the file system of {}", dir));
    }
  } else {
    problems.push_back(errs::FromErrno(errno, "free space unknown").Text());
    fixes.push_back("run the check as root");
  }
  const std::string found = fmt::format("{}: owner {}, mode {:04o}, {}", dir, owner, mode, space);
  if (problems.empty()) return with(Ok(key, title, found));
  return with(Problem(key, title, fmt::format("{}; {}", found, Joined(problems, "; ")), Joined(fixes, "; ")));
}

Item CheckModule(const std::string& path) {
  Item item;
  auto opened = remote::OpenModule(path, kAgentUser);
  if (!opened) {
    item = Problem("module", "HTTPS module", opened.error().Text(),
                   fmt::format("reinstall the package: {}; the module must be a regular file owned by root, mode 0644",
                               loglines::kReinstallModule));
  } else {
    struct stat st {};
    std::string found = path;
    if (::fstat(opened->Get(), &st) == 0) {
      found = fmt::format("{}: owner {}:{}, mode {:04o}, {} bytes", path, UserName(st.st_uid), GroupName(st.st_gid),
                          st.st_mode & 07777, st.st_size);
    }
    item = Ok("module", "HTTPS module", found + "; the agent would load it");
  }
  item.facts["path"] = path;
  return item;
}

Item CheckShield(const std::string& address, std::chrono::milliseconds timeout) {
  const std::string fix = fmt::format(
      "start the shield agent (it serves {}); until it listens the agent registers no device token", address);
  Item item;
  auto addr = ParseAddress(address);
  if (!addr) {
    item = Problem("shield", "shield agent", fmt::format("{} is not an IPv4 address and port", address),
                   "give an address such as 127.0.0.1:31056");
  } else if (const int err = Connect(*addr, timeout); err == 0) {
    item = Ok("shield", "shield agent", fmt::format("{} listens", address));
  } else if (err == ETIMEDOUT) {
    item = Problem("shield", "shield agent",
                   fmt::format("{} did not accept a connection within {} ms", address, timeout.count()), fix);
  } else {
    item =
        Problem("shield", "shield agent", errs::FromErrno(err, fmt::format("{} does not listen", address)).Text(), fix);
  }
  item.facts["address"] = address;
  return item;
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
    // Rotated names carry their local time in a fixed-width form, so the
    // newest sorts last.
    const int listRaw = ::fcntl(dirFd->Get(), F_DUPFD_CLOEXEC, fd::kMinOwnFd);
    if (listRaw < 0) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listRaw), ::closedir);
    if (!dir) {
      ::close(listRaw);
      return;
    }
    // Only names of that exact shape: a name is outside text, and it may
    // reach an error text.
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
    if (newest.empty()) return;
    name = newest;
  }
  const std::string shown = fmt::format("{}/{}", dir_, name);
  struct stat st {};
  if (::fstatat(dirFd->Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return;
  auto file =
      fd::OpenAt(dirFd->Get(), name, O_RDONLY, 0, {.noFollow = true, .nonBlocking = true, .regularOnly = true}, shown);
  if (!file) {
    unreadable_.push_back(file.error().Text());
    return;
  }
  if (::fstat(file->Get(), &st) != 0) {
    unreadable_.push_back(errs::FromErrno(errno, "stat " + shown).Text());
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t offset = size > tailBytes_ ? size - tailBytes_ : 0;
  std::string bytes(static_cast<std::size_t>(size - offset), '\0');
  if (::lseek(file->Get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
    unreadable_.push_back(errs::FromErrno(errno, "seek " + shown).Text());
    return;
  }
  auto n = fd::ReadFull(file->Get(), bytes.data(), bytes.size(), shown);
  if (!n) {
    unreadable_.push_back(n.error().Text());
    return;
  }
  bytes.resize(*n);
  std::string_view view = bytes;
  // A tail begins inside a line unless it is the whole file; a last line
  // without its newline was never finished.
  if (offset > 0) {
    const std::size_t first = view.find('\n');
    view.remove_prefix(first == std::string_view::npos ? view.size() : first + 1);
  }
  const std::size_t last = view.rfind('\n');
  view = last == std::string_view::npos ? std::string_view() : view.substr(0, last + 1);
  while (!view.empty()) {
    const std::size_t end = view.find('\n');
    tail.lines.emplace_back(view.substr(0, end));
    view.remove_prefix(end + 1);
  }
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

Item CheckAgents(const Config& config, LogHistory& log) {
  const Agents found = FindAgents(config);
  const std::vector<Agent>& agents = found.found;
  Item item;
  if (agents.empty()) {
    item = Problem("agent", "running agent", "no agent runs",
                   "the agent runs as the Tessaryn client's child: start the client (or sign in to it)");
    item.facts["processes"] = nlohmann::json::array();
    return item;
  }
  const std::optional<double> uptime = UptimeSeconds(config.procRoot);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::vector<std::string> texts;
  std::vector<std::string> others;
  std::vector<std::string> removed;
  bool anyByName = false;
  bool anyHidden = false;
  nlohmann::json processes = nlohmann::json::array();
  for (const Agent& a : agents) {
    anyByName = anyByName || a.byName;
    anyHidden = anyHidden || a.logDir == HeldDir::kHidden;
    nlohmann::json p = {
        {"pid", a.pid},
        {"uptime_seconds", nullptr},
        {"version", nullptr},
        {"by_name", a.byName},
        {"log_dir_removed",
         a.logDir == HeldDir::kHidden ? nlohmann::json(nullptr) : nlohmann::json(a.logDir == HeldDir::kRemoved)}};
    std::string text = fmt::format("process {}", a.pid);
    if (uptime && ticks > 0) {
      const double started = static_cast<double>(a.stat.startTicks) / static_cast<double>(ticks);
      const auto up = static_cast<std::uint64_t>(std::max(0.0, *uptime - started));
      p["uptime_seconds"] = up;
      text += fmt::format(", up {}", Duration(up));
    }
    auto line = log.FindLast([pid = a.pid](std::string_view l) {
      auto start = ParseStartLine(l);
      return start && start->pid == pid;
    });
    if (line) {
      const std::string version = ParseStartLine(*line)->version;
      const std::string shown = Shown(version, logsafe::kNameLimit);
      p["version"] = shown;
      text += fmt::format(", version {}", shown);
      if (version != config.versionText) others.push_back(fmt::format("process {} runs {}", a.pid, shown));
    } else {
      text += ", version unknown (no start line for it in hwd.log)";
    }
    if (a.logDir == HeldDir::kRemoved) {
      removed.push_back(fmt::format(
          "process {} writes no log lines: the log directory it opened at start, {}, was removed while it runs", a.pid,
          Shown(a.removedDir, logsafe::kNameLimit)));
    }
    texts.push_back(std::move(text));
    processes.push_back(std::move(p));
  }
  std::string notes;
  if (anyByName) notes += fmt::format("; told by name only: {}", found.byNameWhy);
  if (anyHidden) notes += "; whether it still writes in the log directory on disk can be told only by root";
  std::vector<std::string> fixes;
  if (!removed.empty()) fixes.emplace_back(loglines::kRemovedDirFix);
  if (!others.empty()) fixes.emplace_back("restart the Tessaryn client so that it starts the installed agent");
  std::string detail = Joined(texts, "; ");
  if (!removed.empty()) detail += "; " + Joined(removed, "; ");
  if (!others.empty()) detail += fmt::format("; {}, this installation is {}", Joined(others, ", "), config.versionText);
  detail += notes;
  if (fixes.empty()) {
    item = Ok("agent", "running agent", detail);
  } else {
    item = Problem("agent", "running agent", detail, Joined(fixes, "; "));
  }
  item.facts["processes"] = std::move(processes);
  return item;
}

namespace {

// What a failed pass's answer means and what to do about it, told by the
// status and content type the outcome's reason ends with ("... (HTTP 401,
// content type text/html...)"). The first row that matches wins; each names
// its entry under TROUBLESHOOTING in tessaryn-hwd(8).
struct AnswerHint {
  int statusFrom;  // the statuses it covers, both included
  int statusTo;
  std::string_view contentType;  // the content type's start; empty: any
  std::string_view what;         // what the answer means, and what to do
  std::string_view entry;        // the words its troubleshooting entry is found by
};
constexpr AnswerHint kAnswerHints[] = {
    {401, 401, "",
     "the management server no longer accepts the user's session: the user must sign in again in the Tessaryn "
     "client",
     "HTTP 401"},
    {300, 399, "",
     "a redirect, which the agent does not follow: sign in to the network if it leads to a captive portal, else "
     "fix the server address the client sends",
     "HTTP 302"},
    {404, 404, "", "a wrong server address, or no device token API there: check the server address the client sends",
     "HTTP 404"},
    {502, 504, "",
     "a proxy in front of the management server answered for it (down or in maintenance): nothing to do on this "
     "machine; the next pass comes within 10 minutes",
     "HTTP 502, 503 or 504"},
    {500, 599, "",
     "the management server failed on its side: nothing to do on this machine; the next pass comes within 10 "
     "minutes",
     "HTTP 500"},
    {200, 299, "text/html",
     "an HTML page, not the management server's answer: sign in to the network if it is a captive portal, else "
     "fix the server address the client sends",
     "HTTP 200, content type text/html"},
    {200, 299, "text/plain",
     "a plain-text answer, not the management server's: the [API] line before it in the log shows its text (a "
     "proxy or filter, or a wrong server address)",
     "HTTP 200, content type text/plain"},
    {200, 299, "application/json",
     "the management server's own error answer: the [API] line before it in the log gives its code, action and "
     "message; when they ask for a new sign-in (relogin, an expired session), the user must sign in again in the "
     "Tessaryn client",
     "HTTP 200, content type application/json"},
};

std::optional<std::string> AnswerFix(std::string_view reason) {
  constexpr std::string_view kFacts = "(HTTP ";
  const std::size_t at = reason.rfind(kFacts);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view facts = reason.substr(at + kFacts.size());
  int status = 0;
  const auto [end, ec] = std::from_chars(facts.data(), facts.data() + facts.size(), status);
  if (ec != std::errc() || end == facts.data()) return std::nullopt;
  facts.remove_prefix(static_cast<std::size_t>(end - facts.data()));
  constexpr std::string_view kType = ", content type ";
  const std::string_view type = facts.starts_with(kType) ? facts.substr(kType.size()) : std::string_view();
  for (const AnswerHint& h : kAnswerHints) {
    if (status < h.statusFrom || status > h.statusTo) continue;
    if (!h.contentType.empty() && !type.starts_with(h.contentType)) continue;
    return fmt::format("{} (see \"{}\" under TROUBLESHOOTING in tessaryn-hwd(8))", h.what, h.entry);
  }
  return std::nullopt;
}

}  // namespace

Item CheckLastPass(const std::string& logDir, LogHistory& log) {
  auto line = log.FindLast([](std::string_view l) { return ParsePassLine(l).has_value(); });
  Item item;
  if (!line) {
    const std::vector<std::string>& unreadable = log.Unreadable();
    if (!unreadable.empty()) {
      item = Problem("last_pass", "last pass", fmt::format("the log cannot be read: {}", Joined(unreadable, "; ")),
                     "run the check as root");
    } else {
      item = Problem("last_pass", "last pass", fmt::format("no pass recorded in {}/{}", logDir, kLogFileName),
                     "the first pass comes about 30 s after the agent starts, then one every 10 minutes; if the "
                     "agent has run longer, see the lines of its log");
    }
    item.facts["time"] = nullptr;
    item.facts["registered"] = nullptr;
    item.facts["reason"] = nullptr;
    return item;
  }
  const PassLine pass = *ParsePassLine(*line);
  const std::string stamp = Shown(pass.stamp);
  if (pass.registered) {
    item = Ok("last_pass", "last pass", fmt::format("device token registered at {}", stamp));
    item.facts["reason"] = nullptr;
  } else {
    const std::string reason = pass.reason ? Shown(*pass.reason) : std::string("not given");
    std::optional<std::string> fix = pass.reason ? AnswerFix(*pass.reason) : std::nullopt;
    if (!fix) {
      fix = fmt::format(
          "see the lines before it in {}/{} and the entry for its reason under TROUBLESHOOTING in tessaryn-hwd(8); "
          "the next pass comes within 10 minutes",
          logDir, kLogFileName);
    }
    item = Problem("last_pass", "last pass", fmt::format("device token not registered at {}: {}", stamp, reason),
                   std::move(*fix));
    item.facts["reason"] = pass.reason ? nlohmann::json(reason) : nlohmann::json(nullptr);
  }
  item.facts["time"] = stamp;
  item.facts["registered"] = pass.registered;
  return item;
}

Report Run(const Config& config) {
  Report report;
  LogHistory log(config.logDir, config.tailBytes);
  report.items.push_back(CheckLogDir(config.logDir, config.minFreeBytes, AgentUserId()));
  report.items.push_back(CheckModule(config.modulePath));
  report.items.push_back(CheckShield(config.shieldAddress, config.connectTimeout));
  report.items.push_back(CheckAgents(config, log));
  Item lastPass = CheckLastPass(config.logDir, log);
  // No pass comes while the agent's log directory is gone: waiting for one
  // is no fix.
  const nlohmann::json& processes = report.items.back().facts["processes"];
  const bool dirRemoved = std::ranges::any_of(
      processes, [](const nlohmann::json& p) { return p.contains("log_dir_removed") && p["log_dir_removed"] == true; });
  if (dirRemoved && lastPass.facts["time"].is_null()) {
    lastPass.fix = "no pass is written while the running agent's log directory is removed: see the running agent";
  }
  report.items.push_back(std::move(lastPass));
  return report;
}

std::string Text(const Report& report) {
  std::string out;
  for (const Item& i : report.items) {
    if (i.ok) {
      out += fmt::format("ok       {}: {}\n", i.title, i.detail);
    } else {
      out += fmt::format("problem  {}: {}; to do: {}\n", i.title, i.detail, i.fix);
    }
  }
  return out;
}

std::string Json(const Report& report) {
  nlohmann::json out = nlohmann::json::object();
  out["healthy"] = report.Healthy();
  for (const Item& i : report.items) {
    nlohmann::json item = i.facts;
    item["status"] = i.ok ? "ok" : "problem";
    item["detail"] = i.detail;
    item["fix"] = i.fix;
    out[i.key] = std::move(item);
  }
  // Paths given on the command line may be any bytes: replaced, never thrown on.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int Main(std::span<const std::string_view> args, Config config) {
  bool json = false;
  const std::string help = Usage(config);
  auto usage = [&help](std::string_view why) {
    (void)fd::WriteAll(STDERR_FILENO, fmt::format("tessaryn-hwd check: {}\n{}", why, help));
    return kExitProblem;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= args.size()) return false;
      into = std::string(args[++i]);
      return true;
    };
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      (void)fd::WriteAll(STDOUT_FILENO, help);
      return kExitHealthy;
    } else if (a == "--version") {
      (void)fd::WriteAll(STDOUT_FILENO, config.versionText + "\n");
      return kExitHealthy;
    } else if (a == "--log-dir") {
      if (!value(config.logDir)) return usage("--log-dir needs a directory");
    } else if (a == "--module") {
      if (!value(config.modulePath)) return usage("--module needs a file");
    } else if (a == "--shield-address") {
      if (!value(config.shieldAddress)) return usage("--shield-address needs ADDRESS:PORT");
    } else {
      // The argument is the caller's own, but it is not echoed: a usage
      // error names the rule, not the input.
      return usage("unknown argument");
    }
  }
  const Report report = Run(config);
  const std::string out = json ? Json(report) : Text(report);
  if (auto s = fd::WriteAll(STDOUT_FILENO, out); !s) return kExitProblem;
  return report.Healthy() ? kExitHealthy : kExitProblem;
}

}  // namespace tessaryn::check
