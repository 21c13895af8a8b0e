// The HTTPS client module, opened and judged before it is mapped: who may
// change it, and its image. A module cut short (a full disk during an
// upgrade, a half-copied file) or not built for this machine is refused with
// a reason instead of being mapped, since a mapping that runs past the end
// of its file kills the process (SIGBUS) at the first touch.
#pragma once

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

// The module at `path` opened and judged as the agent does before mapping
// it: code that runs as root, so only a regular file that is not a link
// (opened without following one, and without waiting on a FIFO), that
// nobody but its owner may change, the owner being root or `agentUser` (the
// agent's effective user), and whose image passes CheckModuleImage. The
// checked descriptor, to be mapped through /proc/self/fd. The health check
// judges with the same function, so both always agree.
[[nodiscard]] errs::Result<fd::UniqueFd> OpenModule(const std::string& path, uid_t agentUser);

}  // namespace tessaryn::remote
