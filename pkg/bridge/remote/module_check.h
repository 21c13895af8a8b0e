// The HTTPS client module, opened and judged before it is mapped: who may
// change it, and its image. A module cut short (a full disk during an
// upgrade, a half-copied file) or not built for this machine is refused with
// a reason instead of being mapped, since a mapping that runs past the end
// of its file kills the process (SIGBUS) at the first touch.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"

namespace tessaryn::remote {

// What an ELF file must be for this build to load it.
struct ElfTarget {
  std::uint8_t elfClass;      // ELFCLASS32 or ELFCLASS64
  std::uint8_t dataEncoding;  // ELFDATA2LSB or ELFDATA2MSB
  std::uint16_t machine;      // EM_*
};

// The target of the running build.
[[nodiscard]] ElfTarget ThisBuildElfTarget();

// Reads the file open on `fd` (with pread, so the descriptor's offset stays)
// and checks that it is a shared object of `target` whose ELF header,
// program header table and every segment's file contents (each PT_LOAD
// among them) lie inside the file as it is now. The error's text is the
// reason alone, naming `shownPath` ("<path>: truncated: ...").
[[nodiscard]] errs::Status CheckModuleImage(int fd, std::string_view shownPath,
                                            const ElfTarget& target = ThisBuildElfTarget());

// What the agent found at the module's path.
struct ModuleFileFacts {
  mode_t mode = 0;  // st_mode: the kind of file and its permission bits
  uid_t owner = 0;  // st_uid
};

// The facts of `st`. Nothing is looked up: a sound module costs no user
// database read.
[[nodiscard]] ModuleFileFacts FactsOf(const struct stat& st);

// The user name of `uid`, looked up when a refusal names the owner; empty
// when unknown or not a plain user name (letters, digits, "_", "-", "."
// only).
[[nodiscard]] std::string OwnerName(uid_t uid);

// Whether the agent, running as `agentUid`, may load the file found: a
// regular file that nobody but its owner, root or `agentUid`, may change.
// A refusal says what was found (the kind of file, or the mode in octal and
// the owner) and the fix, for example
// "<path>: writable by others than its owner (mode 0664, owner uid 1000
// (alice)); to fix: chown root:root <path> && chmod 0644 <path>".
// `ownerName` names the owner in a refusal (never called for a sound file).
[[nodiscard]] errs::Status JudgeModuleFile(const ModuleFileFacts& found, std::string_view shownPath, uid_t agentUid,
                                           std::string (*ownerName)(uid_t) = OwnerName);

// The module's path for a binary in `binaryDir` (itself resolved, as
// /proc/self/exe gives it): "<binaryDir>/<dirFromBinary>/<fileName>" with
// "." and ".." resolved and the directory's own links resolved when it
// exists; the file name is kept as it stands, a link there never followed.
[[nodiscard]] std::string ModulePath(std::string_view binaryDir, std::string_view dirFromBinary,
                                     std::string_view fileName);

// The module at `path` opened and judged as the agent does before mapping
// it: code that runs as root, so only a regular file that is not a link
// (opened without following one, and without waiting on a FIFO), that
// nobody but its owner may change, the owner being root or `agentUser` (the
// agent's effective user), and whose image passes CheckModuleImage. The
// checked descriptor, to be mapped through /proc/self/fd. The health check
// judges with the same function, so both always agree.
[[nodiscard]] errs::Result<fd::UniqueFd> OpenModule(const std::string& path, uid_t agentUser);

}  // namespace tessaryn::remote
