// The items of this machine: the log directory, the module, the shield agent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/confine/identity.h"
#include "lib/errs/errs.h"
#include "lib/fd/fd.h"
#include "lib/loglines/loglines.h"
#include "pkg/bridge/remote/module_check.h"
#include "pkg/check/check.h"
#include "pkg/check/util.h"

namespace tessaryn::check {
namespace {

// Switches to GiB at 2^30: 1610612736 gives "1.5 GiB" and 536870912 gives "512.0 MiB". There is no
// smaller unit, so 1024 bytes read "0.0 MiB".
std::string Bytes(std::uint64_t n) {
  constexpr double kMiB = 1024.0 * 1024.0;
  if (n >= std::uint64_t{1} << 30) return fmt::format("{:.1f} GiB", static_cast<double>(n) / (kMiB * 1024.0));
  return fmt::format("{:.1f} MiB", static_cast<double>(n) / kMiB);
}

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
  // Non-blocking, so that connect does not wait and the waiting is done in poll, where `timeout`
  // bounds it; a blocking connect would wait as long as the kernel does.
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (raw < 0) return errno;
  auto sock = fd::MoveHigh(fd::UniqueFd(raw));
  if (!sock) return EMFILE;
  if (::connect(sock->Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  if (errno != EINPROGRESS) return errno;
  pollfd p{sock->Get(), POLLOUT, 0};
  // A fixed deadline: a signal that interrupts poll leads to a new round with only the time left,
  // not the full timeout again.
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
  // poll also wakes when the connect has failed, so its return does not prove a connection;
  // SO_ERROR holds the outcome, 0 for connected or, for example, ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock->Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The free space of the directory's file system, told to `facts` and, when
// short or unknown, to `problems` and `fixes`; returns its text ("1.5 GiB
// free").
std::string JudgeFreeSpace(const std::string& dir, std::uint64_t minFreeBytes, nlohmann::json& facts,
                           std::vector<std::string>& problems, std::vector<std::string>& fixes) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    problems.push_back(errs::FromErrno(errno, "free space unknown").Text());
    fixes.push_back("run the check as root");
    return "free space unknown";
  }
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 393216
  // blocks of 4096 bytes are 1.5 GiB. The cast comes first so that the product is computed in 64
  // bits.
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  facts["free_bytes"] = free;
  if (free < minFreeBytes) {
    problems.push_back(fmt::format("less than the {} the log needs", Bytes(minFreeBytes)));
    fixes.push_back(fmt::format("free space on the file system of {}", dir));
  }
  return fmt::format("{} free", Bytes(free));
}

}  // namespace

// Root is accepted whatever the agent's user is; with an agent user of 990, owners 0 and 990 pass
// and 1000 does not. Without one, the only other owner accepted is confine::kOverflowUid.
bool LogDirOwnerAccepted(uid_t owner, std::optional<uid_t> agentUser) {
  return owner == 0 || owner == agentUser.value_or(confine::kOverflowUid);
}

// A path that is missing, cannot be examined or is not a directory ends the check at once.
// Otherwise owner, mode and free space are all judged before the item is made, so one run names
// every problem found, with its fix.
Item CheckLogDir(const std::string& dir, std::uint64_t minFreeBytes, std::optional<uid_t> agentUser) {
  const std::string key = "log_dir";
  const std::string title = "log directory";
  // As the package makes it for the agent's user; without that user, root's,
  // which the agent takes over at start.
  const std::string_view owns = agentUser ? confine::kUserName : std::string_view("root");
  const std::string make = fmt::format("install -d -o {0} -g {0} -m 0755 {1}", owns, dir);
  nlohmann::json facts = {
      {"path", dir}, {"owner_uid", nullptr}, {"group_gid", nullptr}, {"mode", nullptr}, {"free_bytes", nullptr}};
  // Holds `facts` by reference and copies them at the call, so each return carries what was
  // learned up to then; the rest stays null.
  auto with = [&facts](Item item) {
    item.facts = facts;
    return item;
  };
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the directory's place is seen as one, even
  // when it points to a good directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    // Kept because the calls below, which build strings, may change errno.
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
  // Only write access for group or others counts: 0755 and 0700 pass, 0775 does not, and 1777 does
  // not either despite its sticky bit.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problems.push_back(fmt::format("mode {:04o} lets others write in it", mode));
    fixes.push_back(fmt::format("chmod go-w {}", dir));
  }
  // Has to run before the verdict, as it adds to `facts`, `problems` and `fixes`.
  const std::string space = JudgeFreeSpace(dir, minFreeBytes, facts, problems, fixes);
  const std::string found = fmt::format("{}: owner {}, mode {:04o}, {}", dir, owner, mode, space);
  if (problems.empty()) return with(Ok(key, title, found));
  return with(Problem(key, title, fmt::format("{}; {}", found, Joined(problems, "; ")), Joined(fixes, "; ")));
}

// The verdict is OpenModule's alone. On success the details are read from the descriptor it
// opened, so they describe the very file that was accepted; if fstat fails, the text shows only
// the path and the item stays Ok.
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

// Only tries whether a TCP connection is accepted: no data is sent, and the socket is closed when
// Connect returns. A malformed address is reported without a connect and with its own fix, since
// starting the shield agent would not help there.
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

}  // namespace tessaryn::check
