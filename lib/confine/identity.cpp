/*
 * Chooses the unprivileged user and group for the agent's processes and gives them a directory
 * root made. ResolveIdentity loads the passwd file into memory and has FindUser scan it; a file
 * that cannot be opened, is too large or lacks a usable entry ends in the overflow ids.
 * TakeOverDir then works for that identity through one open descriptor, so the directory it checks
 * is the one it hands over even if the path changes meanwhile.
 */
#include "lib/confine/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"

namespace tessaryn::confine {
namespace {

// A user database larger than this is not read: the overflow ids serve.
constexpr std::size_t kMaxPasswdBytes = 4 * 1024 * 1024;

// Digits alone count: from_chars takes no sign or space for an unsigned type and reports overflow,
// and the end check turns away 998x. `out` may be changed even on failure.
bool ParseId(std::string_view text, unsigned& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string Identity::Text() const {
  const std::string ids = "uid " + std::to_string(uid) + ", gid " + std::to_string(gid);
  if (packageUser) return std::string(kUserName) + " (" + ids + ")";
  return "the overflow user (" + ids + "; no user " + std::string(kUserName) + ")";
}

bool FindUser(std::string_view text, std::string_view name, uid_t& uid, gid_t& gid) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // name:password:uid:gid:...
    std::string_view fields[4];
    std::size_t i = 0;
    for (; i < 4; ++i) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      fields[i] = line.substr(0, colon);
      line.remove_prefix(colon + 1);
    }
    // Four colons are needed, so a line with none after the gid is passed over and the search goes
    // on.
    if (i < 4 || fields[0] != name) continue;
    unsigned u = 0;
    unsigned g = 0;
    // Root's ids are never taken for the agent's, whatever the file says.
    if (!ParseId(fields[2], u) || !ParseId(fields[3], g) || u == 0 || g == 0) return false;
    uid = u;
    gid = g;
    return true;
  }
  return false;
}

Identity ResolveIdentity(const std::string& passwdPath) {
  Identity id;
  auto file = fd::Open(passwdPath, O_RDONLY | O_CLOEXEC, 0, {.noFollow = true, .regularOnly = true});
  if (!file) return id;
  std::string text;
  char buf[16384];
  while (text.size() < kMaxPasswdBytes) {
    auto n = fd::ReadSome(file->Get(), buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  // A file of exactly the limit is refused too, since the loop stops there without knowing whether
  // more follows.
  if (text.size() >= kMaxPasswdBytes) return id;
  id.packageUser = FindUser(text, kUserName, id.uid, id.gid);
  if (!id.packageUser) {
    id.uid = kOverflowUid;
    id.gid = kOverflowGid;
  }
  return id;
}

std::string TakeOverDir(const std::string& dir, std::span<const std::string_view> files, const Identity& identity) {
  const fd::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.Valid()) {
    // With O_DIRECTORY and O_NOFOLLOW together, a symbolic link can show up as either error.
    if (errno == ELOOP || errno == ENOTDIR) return "is not a directory (or is a symbolic link)";
    return "cannot be opened (" + errs::FromErrno(errno).Text() + ")";
  }
  struct stat st {};
  if (::fstat(dirFd.Get(), &st) != 0) return "cannot be read (" + errs::FromErrno(errno).Text() + ")";
  if (st.st_uid == identity.uid) return "";
  if (st.st_uid != 0) return "is owned by uid " + std::to_string(st.st_uid) + ", neither root nor the agent's user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "is writable by others than root";
  // Root's alone until the last step: nothing in it can be another user's
  // link or planted file.
  for (const std::string_view name : files) {
    const std::string n(name);
    struct stat f {};
    if (::fstatat(dirFd.Get(), n.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A second link is another name for the same file, perhaps elsewhere, and a change of owner
    // here would hold there too.
    if (!S_ISREG(f.st_mode) || f.st_nlink != 1 || f.st_uid != 0) continue;
    // Best effort: the directory's own hand-over below decides the answer.
    [[maybe_unused]] const int handed =
        ::fchownat(dirFd.Get(), n.c_str(), identity.uid, identity.gid, AT_SYMLINK_NOFOLLOW);
  }
  // If this fails, files already given away stay with the identity.
  if (::fchown(dirFd.Get(), identity.uid, identity.gid) != 0) {
    return "cannot be handed over (" + errs::FromErrno(errno).Text() + ")";
  }
  return "";
}

}  // namespace tessaryn::confine
