// The unprivileged identity the agent's processes take after start, and the
// log directory handed over to it.
#pragma once

#include <sys/types.h>

#include <span>
#include <string>
#include <string_view>

namespace tessaryn::confine {

// The system user (and group of the same name) the package creates.
inline constexpr std::string_view kUserName = "_tessaryn-hwd";
// Where the package's user does not exist (a development tree, a test
// machine): the overflow user and group, which need no account.
inline constexpr uid_t kOverflowUid = 65534;
inline constexpr gid_t kOverflowGid = 65534;

struct Identity {
  uid_t uid = kOverflowUid;
  gid_t gid = kOverflowGid;
  bool packageUser = false;  // the package's user; else the overflow ids

  // "_tessaryn-hwd (uid 998, gid 998)" or "the overflow user (uid 65534,
  // gid 65534; no user _tessaryn-hwd)".
  [[nodiscard]] std::string Text() const;
};

// The package's user as /etc/passwd names it (its primary group with it),
// or the overflow ids. Reads the file directly, not through NSS: no module
// is loaded and no service asked at start. `passwdPath` is a test seam.
[[nodiscard]] Identity ResolveIdentity(const std::string& passwdPath = "/etc/passwd");

// The user's line in a passwd file's text, if any: its uid and gid.
[[nodiscard]] bool FindUser(std::string_view passwdText, std::string_view name, uid_t& uid, gid_t& gid);

// Hands the directory `dir` (a log directory root made) over to `identity`,
// so that a process running as it may make, rename and delete files there.
// Run as root before the switch. Taken over only when `dir` is a directory,
// not a link, owned by root and writable by nobody else (so nobody else
// could have put anything in it): then `files` in it that are root's
// regular files with one link are given to the identity first, then the
// directory itself. A directory that already belongs to the identity is
// kept as it is. Returns "" when the directory is the identity's, else why
// not, as a predicate ("is owned by uid 1000, ...", "is writable by others
// than root", "is not a directory (or is a symbolic link)", "cannot be
// opened (...)", "cannot be handed over (...)").
[[nodiscard]] std::string TakeOverDir(const std::string& dir, std::span<const std::string_view> files,
                                      const Identity& identity);

}  // namespace tessaryn::confine
