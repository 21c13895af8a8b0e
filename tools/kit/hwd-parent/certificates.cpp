#include "tools/kit/hwd-parent/certificates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/kit/cafingerprint/cafingerprint.h"
#include "tools/kit/hwd-parent/supervision.h"

namespace tessaryn::hwdparent {
namespace {

// The files the stand-in management server's directory holds.
constexpr std::string_view kMgmtFiles[] = {"ca.key",     "ca.pem",     "server.key",
                                           "server.csr", "server.pem", "requests.jsonl"};

// Opens (making it, mode 0700, when missing) the directory of the stand-in
// management server's files: only a directory, not a link, owned by the
// caller and writable by nobody else, in a parent directory where no one
// else can swap it. Its files from an earlier run are removed (never
// followed) and each is created anew, exclusively and without following
// links. -1, with `why` set, when it is refused.
int PrepareMgmtDir(const std::string& dir, std::string& why) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    why = fmt::format("cannot make the directory {}: {}", dir, std::strerror(errno));
    return -1;
  }
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    why = err == ELOOP || err == ENOTDIR
              ? fmt::format("{} is a link or not a directory; give a directory of your own", dir)
              : fmt::format("cannot open the directory {}: {}", dir, std::strerror(err));
    return -1;
  }
  auto refuse = [&](std::string text) {
    why = std::move(text);
    ::close(fd);
    return -1;
  };
  struct stat st {};
  struct stat parent {};
  struct stat byPath {};
  if (::fstat(fd, &st) != 0) return refuse(fmt::format("cannot stat {}: {}", dir, std::strerror(errno)));
  if (st.st_uid != ::geteuid()) {
    return refuse(
        fmt::format("{} is owned by uid {}, not by you (uid {}): another user could change its files; "
                    "give a directory of your own, or none (a private temporary one is made)",
                    dir, st.st_uid, ::geteuid()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(
        fmt::format("{} may be written by others (mode {:o}); make it writable by you alone (chmod "
                    "go-w), or give none (a private temporary one is made)",
                    dir, st.st_mode & 07777));
  }
  const int parentFd = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool parentOk = parentFd >= 0 && ::fstat(parentFd, &parent) == 0;
  if (parentFd >= 0) ::close(parentFd);
  if (!parentOk) return refuse(fmt::format("cannot stat the directory above {}", dir));
  if ((parent.st_mode & S_IWOTH) != 0 && (parent.st_mode & S_ISVTX) == 0) {
    return refuse(
        fmt::format("the directory above {} may be written by anyone (mode {:o}, not sticky), so {} could "
                    "be swapped; give another directory",
                    dir, parent.st_mode & 07777, dir));
  }
  if (::stat(dir.c_str(), &byPath) != 0 || byPath.st_dev != st.st_dev || byPath.st_ino != st.st_ino) {
    return refuse(fmt::format("{} changed while it was checked", dir));
  }
  for (std::string_view name : kMgmtFiles) {
    const std::string n(name);
    if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return refuse(fmt::format("cannot remove {}/{} of an earlier run: {}", dir, n, std::strerror(errno)));
    }
    const mode_t mode = name.ends_with(".key") ? 0600 : 0644;
    const int f = ::openat(fd, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (f < 0) return refuse(fmt::format("cannot create {}/{}: {}", dir, n, std::strerror(errno)));
    ::close(f);
  }
  return fd;
}

// A certificate as a log line holds it, with each escaped line feed ("\\n")
// made a line feed again.
std::string Unescaped(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped.substr(i).starts_with("\\n")) {
      out += '\n';
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

}  // namespace

bool MakeCertificates(const std::string& dir, std::string& why) {
  std::string recipe = KitProgram("make-cert", why);
  if (recipe.empty()) return false;
  // It runs in `dir`: a --kit-dir given relative must still name it.
  std::error_code ec;
  recipe = std::filesystem::absolute(recipe, ec).string();
  const int fd = PrepareMgmtDir(dir, why);
  if (fd < 0) return false;
  ::close(fd);
  auto run = [&](std::vector<std::string> args, std::string_view what) {
    if (RunQuiet(args, dir) == 0) return true;
    why = fmt::format("{} failed to {} (is openssl installed? apt-get install openssl)", recipe, what);
    return false;
  };
  return run({"sh", recipe, "ca", "ca"}, "make the CA") &&
         run({"sh", recipe, "server", "server", "ca"}, "make the server certificate");
}

std::string WithoutPem(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Built by appending, never by replacing in place: GCC 12 at -O3 warns
  // falsely (-Wrestrict) on std::string::replace.
  std::string out;
  std::size_t done = 0;  // text before it is in `out`
  for (auto b = text.find(kBegin); b != std::string_view::npos; b = text.find(kBegin, done)) {
    auto e = text.find(kEnd, b);
    if (e == std::string_view::npos) break;
    e += kEnd.size();
    if (text.substr(e).starts_with("\\n")) e += 2;
    out += text.substr(done, b - done);
    out += kit::ShownCA(Unescaped(text.substr(b, e - b)));
    done = e;
  }
  out += text.substr(done);
  return out;
}

}  // namespace tessaryn::hwdparent
