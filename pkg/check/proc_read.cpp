#include "pkg/check/proc_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "pkg/check/constants.h"
#include "pkg/check/util.h"

namespace tessaryn::check {
namespace {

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

// Every process under config.procRoot but config.self, by pid; those gone
// meanwhile are left out.
std::vector<Process> ReadProcesses(const Config& config, const std::optional<FileId>& binary,
                                   std::optional<uid_t> agentUser) {
  std::vector<Process> processes;
  auto dirFd = fd::Open(config.procRoot, O_RDONLY | O_DIRECTORY, 0);
  if (!dirFd) return processes;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd->Get()), ::closedir);
  if (!dir) return processes;
  (void)dirFd->Release();  // the DIR owns it now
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
  return processes;
}

}  // namespace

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
  // Every process, not only the candidates: a candidate is judged by its
  // parent too.
  const std::vector<Process> processes = ReadProcesses(config, binary, agentUser);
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

}  // namespace tessaryn::check
