/*
 * Decides whether the module at a path may be mapped, and words a refusal so that it says what was
 * found and, for a wrong kind, owner or mode, which shell command to run. OpenModule drives the
 * whole: it opens the file without following a link, judges kind, owner and mode, then has the
 * image checked, all on the one descriptor it returns. The path is looked at again only after a
 * failed open, to word the reason. The image check goes from identification bytes to header to
 * tables, because each stage needs what the one before it settled.
 */
#include "pkg/bridge/remote/module_check.h"

#include <elf.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/loglines/loglines.h"

namespace tessaryn::remote {

namespace {

using Ehdr = ElfW(Ehdr);
using Phdr = ElfW(Phdr);

// The most program headers a module may have (ld.so reads them at once).
constexpr std::size_t kMaxProgramHeaders = 1024;

std::string ClassName(unsigned c) {
  switch (c) {
    case ELFCLASS32:
      return "32-bit";
    case ELFCLASS64:
      return "64-bit";
    default:
      return fmt::format("unknown class {}", c);
  }
}

// A listed machine is shown by name and e_machine number, another by its number alone, so the
// refusal still tells which machine the file was built for.
std::string MachineName(unsigned m) {
  switch (m) {
    case EM_386:
      return "x86 (3)";
    case EM_X86_64:
      return "x86-64 (62)";
    case EM_ARM:
      return "ARM (40)";
    case EM_AARCH64:
      return "AArch64 (183)";
    case EM_RISCV:
      return "RISC-V (243)";
    case EM_PPC64:
      return "PowerPC 64 (21)";
    case EM_S390:
      return "S/390 (22)";
    case EM_MIPS:
      return "MIPS (8)";
    default:
      return fmt::format("machine {}", m);
  }
}

// Reads exactly `len` bytes at `offset`; false when the file ends first.
errs::Result<bool> ReadAt(int fd, void* buf, std::size_t len, std::uint64_t offset, std::string_view shownPath) {
  std::size_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked for, so each round asks for the rest: with 64 wanted
    // and 40 read, the next call asks for 24 at offset + 40. An interrupted call has read nothing
    // and is repeated with `done` unchanged.
    const ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(errs::FromErrno(errno, fmt::format("read {}", shownPath)));
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// offset + size <= fileSize, without overflow.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t fileSize) {
  // The first test keeps the subtraction from wrapping. In a file of 100 bytes, offset 90 with
  // size 20 fails because only 10 bytes are left. An offset near the 64-bit maximum fails at once,
  // where offset + size could wrap to a small sum and pass.
  return offset <= fileSize && size <= fileSize - offset;
}

// `path` as one word of a shell command: bare when it holds only safe
// characters, else in single quotes.
std::string ShellWord(std::string_view path) {
  // An empty path is not bare: unquoted it would vanish from the command, while as '' it stays a
  // word.
  const bool bare = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._+-").find(c) != std::string_view::npos;
  });
  if (bare) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the quoted part is closed, an
      // escaped quote added and a new part opened: it's.so becomes 'it'\''s.so'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// "a directory", "a symbolic link", ... for a file that is not regular.
std::string_view KindName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// "mode 0664, owner uid 1000 (alice)".
std::string ModeAndOwner(const ModuleFileFacts& found, std::string (*ownerName)(uid_t)) {
  std::string owner = fmt::format("uid {}", found.owner);
  // The one call of `ownerName`. Since only refusals build this text, an accepted file never
  // causes a lookup.
  if (const std::string name = ownerName(found.owner); !name.empty()) owner += fmt::format(" ({})", name);
  // The mask drops the file kind and keeps setuid, setgid and sticky beside the permissions:
  // S_IFREG | 04775 is shown as 4775, S_IFREG | 0644 as 0644.
  return fmt::format("mode {:04o}, owner {}", found.mode & 07777, owner);
}

// Limits what a user database entry can put into an error text: 1 to 32 characters, with no
// spaces, line breaks or control characters among them.
bool PlainUserName(std::string_view name) {
  return !name.empty() && name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

}  // namespace

ModuleFileFacts FactsOf(const struct stat& st) { return ModuleFileFacts{st.st_mode, st.st_uid}; }

std::string OwnerName(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  // The strings of `pw` lie in `buf`, so the name is copied into the result before `buf` goes. A
  // failed lookup (also an entry too big for the 4096 bytes), an unknown uid and a name that is
  // not plain all end in the empty string, and the refusal then shows the uid alone.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      PlainUserName(found->pw_name)) {
    return found->pw_name;
  }
  return {};
}

errs::Status JudgeModuleFile(const ModuleFileFacts& found, std::string_view shownPath, uid_t agentUid,
                             std::string (*ownerName)(uid_t)) {
  const std::string p = ShellWord(shownPath);
  // What puts the module back as the package installs it: root's alone.
  const std::string rootsAlone = fmt::format("chown root:root {} && chmod 0644 {}", p, p);
  auto refuse = [&](const std::string& why) {
    return errs::Fail(errs::Error::New(fmt::format("{}: {}", shownPath, why)));
  };
  // Must come before the write bits are tested: on Linux a link's own mode is normally 0777, which
  // would be reported as a writable file and hide the real reason.
  if (S_ISLNK(found.mode)) {
    return refuse(fmt::format(
        "a symbolic link, and the agent loads only the file itself; to fix: put the module there in place of the "
        "link: cp --remove-destination \"$(readlink -f {})\" {} && {}",
        p, p, rootsAlone));
  }
  if (!S_ISREG(found.mode)) {
    return refuse(
        fmt::format("{}, not the module file; to fix: move it aside and reinstall the agent: mv {} {}.refused, then {}",
                    KindName(found.mode), p, p, loglines::kReinstallModule));
  }
  // An owner can change the mode at will, so a foreign owner is refused even where the mode denies
  // writing. For agent uid 1000 a file of uid 0 or 1000 passes; for agent uid 0 only root's does.
  if (found.owner != 0 && found.owner != agentUid) {
    return refuse(
        fmt::format("owned by a user other than root ({}); to fix: {}", ModeAndOwner(found, ownerName), rootsAlone));
  }
  // One of the two bits is enough: 0664 leaves 0020 and is refused, 0755 leaves 0 and passes. The
  // owner's own write bit is not tested, since the owner was settled just above.
  if ((found.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return refuse(
        fmt::format("writable by others than its owner ({}); to fix: {}", ModeAndOwner(found, ownerName), rootsAlone));
  }
  return {};
}

std::string ModulePath(std::string_view binaryDir, std::string_view dirFromBinary, std::string_view fileName) {
  namespace fs = std::filesystem;
  // The ".." is removed as text, so /opt/x/bin with ../lib gives /opt/x/lib even if bin does not
  // exist. This needs a `binaryDir` whose links are already resolved, because ".." behind a link
  // would lead elsewhere on disk.
  fs::path dir = (fs::path(binaryDir) / fs::path(dirFromBinary)).lexically_normal();
  // The directory as the open will find it, its links resolved; the file
  // name is not, so a link there stays a link.
  const std::unique_ptr<char, decltype(&::free)> real(::realpath(dir.c_str(), nullptr), &::free);
  // realpath gives null when the directory is missing or cannot be resolved. The path made by text
  // then stands, so the caller still has a path to open and to name in its error.
  if (real != nullptr) dir = real.get();
  std::string out = dir.string();
  // The root directory, or a `dirFromBinary` written with a slash at its end, already brings the
  // separator.
  if (!out.ends_with('/')) out += '/';
  return out + std::string(fileName);
}

// Class and byte order follow from the compiler, but the machine needs a branch for each
// architecture. A build for one that is not listed stops at the #error instead of comparing
// modules with machine 0.
ElfTarget ThisBuildElfTarget() {
  ElfTarget t{};
  t.elfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  t.dataEncoding = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
  t.machine = EM_X86_64;
#elif defined(__aarch64__)
  t.machine = EM_AARCH64;
#elif defined(__i386__)
  t.machine = EM_386;
#elif defined(__arm__)
  t.machine = EM_ARM;
#elif defined(__riscv)
  t.machine = EM_RISCV;
#elif defined(__powerpc64__)
  t.machine = EM_PPC64;
#elif defined(__s390x__)
  t.machine = EM_S390;
#elif defined(__mips__)
  t.machine = EM_MIPS;
#else
#error "ThisBuildElfTarget: add this architecture's EM_ value"
#endif
  return t;
}

// `target` must have this build's ELF class: once the file's class equals the target's, the rest
// is read with this build's Ehdr and Phdr. Offsets and sizes taken from the file are compared with
// its length before they are used to read.
errs::Status CheckModuleImage(int fd, std::string_view shownPath, const ElfTarget& target) {
  auto refuse = [&](const std::string& why) {
    return errs::Fail(errs::Error::New(fmt::format("{}: {}", shownPath, why)));
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) return errs::Fail(errs::FromErrno(errno, fmt::format("stat {}", shownPath)));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);

  // The identification bytes first, so a file of another class is named as such.
  unsigned char ident[EI_NIDENT] = {};
  // A short read is not refused at once; `*got` is looked at only after the empty and magic tests.
  // So a text of 15 bytes is called not an ELF file, while 10 bytes cut from a real module are
  // called truncated.
  auto got = ReadAt(fd, ident, sizeof ident, 0, shownPath);
  if (!got) return errs::Fail(got.error());
  if (fileSize == 0) return refuse("truncated: the file is empty");
  // A short file that does not start as an ELF file is named as not one.
  const std::size_t magicBytes = std::min<std::uint64_t>(fileSize, SELFMAG);
  if (std::memcmp(ident, ELFMAG, magicBytes) != 0) return refuse("not an ELF file");
  if (!*got) return refuse(fmt::format("truncated: {} bytes, too short for an ELF header", fileSize));
  if (ident[EI_CLASS] != target.elfClass) {
    return refuse(fmt::format("built for another architecture: ELF class {}, this build loads {}",
                              ClassName(ident[EI_CLASS]), ClassName(target.elfClass)));
  }
  if (ident[EI_DATA] != target.dataEncoding) {
    return refuse(fmt::format("built for another architecture: byte order {}, this build's is {}", ident[EI_DATA],
                              target.dataEncoding));
  }
  if (ident[EI_VERSION] != EV_CURRENT) return refuse(fmt::format("unknown ELF version {}", ident[EI_VERSION]));

  // The class matches this build's, so the header is this build's Ehdr.
  Ehdr eh{};
  got = ReadAt(fd, &eh, sizeof eh, 0, shownPath);
  if (!got) return errs::Fail(got.error());
  if (!*got) return refuse(fmt::format("truncated: {} bytes, too short for an ELF header", fileSize));
  if (eh.e_machine != target.machine) {
    return refuse(fmt::format("built for another architecture: {}, this build is {}", MachineName(eh.e_machine),
                              MachineName(target.machine)));
  }
  if (eh.e_type != ET_DYN) return refuse(fmt::format("not a shared object (ELF type {})", eh.e_type));
  if (eh.e_version != EV_CURRENT) return refuse(fmt::format("unknown ELF version {}", eh.e_version));
  if (eh.e_ehsize < sizeof(Ehdr)) return refuse(fmt::format("corrupt ELF header: header size {}", eh.e_ehsize));
  // Exact, unlike the header size above, because the table is read in one go into an array of Phdr
  // and so must have the same stride.
  if (eh.e_phentsize != sizeof(Phdr)) {
    return refuse(fmt::format("corrupt ELF header: program header size {}, expected {}", eh.e_phentsize, sizeof(Phdr)));
  }
  // PN_XNUM says that the real count is kept in a section header, which is not followed here. The
  // upper limit also bounds the allocation below: 1024 headers of 56 bytes are 57344 bytes on a
  // 64-bit build.
  if (eh.e_phnum == 0 || eh.e_phnum == PN_XNUM || eh.e_phnum > kMaxProgramHeaders) {
    return refuse(fmt::format("corrupt ELF header: {} program headers", eh.e_phnum));
  }
  const std::uint64_t tableSize = std::uint64_t{eh.e_phnum} * sizeof(Phdr);
  if (!Inside(eh.e_phoff, tableSize, fileSize)) {
    return refuse(
        fmt::format("truncated: the program header table (offset {}, {} bytes) ends past the end of "
                    "the file ({} bytes)",
                    eh.e_phoff, tableSize, fileSize));
  }

  std::vector<Phdr> table(eh.e_phnum);
  got = ReadAt(fd, table.data(), tableSize, eh.e_phoff, shownPath);
  if (!got) return errs::Fail(got.error());
  // The table lay inside the size fstat gave, so a short read here means the file shrank in the
  // meantime.
  if (!*got) return refuse(fmt::format("truncated while being read ({} bytes)", fileSize));

  std::size_t loads = 0;
  // A segment with no bytes in the file, such as the usual PT_GNU_STACK, is not range checked,
  // since its offset leads to nothing that is read.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Phdr& ph = table[i];
    if (ph.p_type == PT_LOAD) {
      ++loads;
      // More memory than file is normal, the rest being filled with zeros; the reverse has no
      // meaning for a loader.
      if (ph.p_filesz > ph.p_memsz) {
        return refuse(fmt::format("corrupt ELF file: load segment {} holds {} bytes of file in {} bytes of memory", i,
                                  ph.p_filesz, ph.p_memsz));
      }
    }
    // Every segment's bytes in the file (the load segments that are mapped,
    // and those ld.so reads through them: dynamic section, notes, TLS image).
    if (ph.p_filesz != 0 && !Inside(ph.p_offset, ph.p_filesz, fileSize)) {
      return refuse(
          fmt::format("truncated: {} segment {} (offset {}, {} bytes) ends past the end of the file "
                      "({} bytes)",
                      ph.p_type == PT_LOAD ? "load" : "program", i, ph.p_offset, ph.p_filesz, fileSize));
    }
  }
  if (loads == 0) return refuse("corrupt ELF file: no load segment");
  // The section header table is not mapped, but linkers write it last: a
  // file cut anywhere after the segments shows here.
  if (eh.e_shoff != 0) {
    // Both factors are 16 bits wide, so the 64-bit product cannot overflow. An offset of 0 means
    // that the file has no section header table and skips this test.
    const std::uint64_t sections = std::uint64_t{eh.e_shnum} * eh.e_shentsize;
    if (!Inside(eh.e_shoff, sections, fileSize)) {
      return refuse(
          fmt::format("truncated: the section header table (offset {}, {} bytes) ends past the end of "
                      "the file ({} bytes)",
                      eh.e_shoff, sections, fileSize));
    }
  }
  return {};
}

errs::Result<fd::UniqueFd> OpenModule(const std::string& path, uid_t agentUser) {
  auto file = fd::Open(path, O_RDONLY, 0, {.noFollow = true, .nonBlocking = true, .regularOnly = true});
  if (!file) {
    // The open decided; a look at what is there only makes the refusal say
    // what was found and what to do.
    struct stat there {};
    // lstat, so that a link is judged as a link. The path may have changed since the open failed,
    // so a file that now looks acceptable still ends in the open's own error.
    if (::lstat(path.c_str(), &there) == 0) {
      if (auto judged = JudgeModuleFile(FactsOf(there), path, agentUser); !judged) return errs::Fail(judged.error());
    }
    return errs::Fail(file.error());
  }
  // Facts come from the descriptor, not the path: what is judged is the very file that is handed
  // back, even if another is renamed into its place meanwhile.
  struct stat st {};
  if (::fstat(file->Get(), &st) != 0) return errs::Fail(errs::FromErrno(errno, "stat " + path));
  if (auto judged = JudgeModuleFile(FactsOf(st), path, agentUser); !judged) return errs::Fail(judged.error());
  // A file cut short or built for another machine would kill the agent
  // when mapped.
  if (auto image = CheckModuleImage(file->Get(), path); !image) return errs::Fail(image.error());
  return std::move(*file);
}

}  // namespace tessaryn::remote
