// The HTTPS client module's image, checked before it is mapped: a module cut
// short (a full disk during an upgrade, a half-copied file) or not built for
// this machine is refused with a reason instead of being mapped, since a
// mapping that runs past the end of its file kills the process (SIGBUS) at
// the first touch.
#pragma once

#include <cstdint>
#include <string_view>

#include "lib/errs/errs.h"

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

}  // namespace tessaryn::remote
