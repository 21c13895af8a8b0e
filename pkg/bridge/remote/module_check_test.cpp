// The module's image check: good images pass; images cut short anywhere,
// files that are not ELF, ELF files of another machine or kind and headers
// that point outside the file are refused with a reason.
#include "pkg/bridge/remote/module_check.h"

#include <elf.h>
#include <link.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaryn::remote {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Bytes = std::vector<unsigned char>;

// A small shared object of this build's kind: header, two program headers
// (a load segment over the whole file and a dynamic segment inside it),
// then some bytes.
struct Image {
  // The object's bytes are the file, so the order of these members is the file's layout. On a
  // 64-bit build that is 64 + 2 * 56 + 256 = 432 bytes.
  ElfW(Ehdr) eh{};
  ElfW(Phdr) ph[2]{};
  unsigned char body[256]{};

  // Builds an image that passes every check, as the starting point for the damaged ones. The
  // section fields stay zero, which the check takes as having no section header table.
  Image() {
    const ElfTarget t = ThisBuildElfTarget();
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = t.elfClass;
    eh.e_ident[EI_DATA] = t.dataEncoding;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = t.machine;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = offsetof(Image, ph);
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(ElfW(Phdr));
    eh.e_phnum = 2;
    ph[0].p_type = PT_LOAD;
    ph[0].p_offset = 0;
    ph[0].p_filesz = sizeof(Image);
    // Larger than the file part, as a segment with a zero-filled tail has it. The room also lets a
    // test raise p_filesz by one and still meet the range check, not the comparison of the two
    // sizes.
    ph[0].p_memsz = sizeof(Image) + 4096;
    ph[1].p_type = PT_DYNAMIC;
    ph[1].p_offset = offsetof(Image, body);
    ph[1].p_filesz = 64;
    ph[1].p_memsz = 64;
  }

  [[nodiscard]] Bytes ToBytes() const {
    const auto* p = reinterpret_cast<const unsigned char*>(this);
    return Bytes(p, p + sizeof *this);
  }
};

// Every call starts from a fresh valid image, so a refusal can only come from what `change` did to
// it.
Bytes Mutated(const std::function<void(Image&)>& change) {
  Image image;
  change(image);
  return image.ToBytes();
}

// A module that cannot be read gives empty bytes and no error here, so callers check the size
// before they rely on the content.
Bytes BuiltModule() {
  std::ifstream in(TESSARYN_REMOTE_MODULE, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only shortens: resizing upwards would add zero bytes that the module does not have.
Bytes Cut(Bytes b, std::size_t n) {
  if (b.size() > n) b.resize(n);
  return b;
}

// Checks `bytes` as a file of its own; "" when it passes, else the reason.
std::string Check(const Bytes& bytes, const ElfTarget& target = ThisBuildElfTarget()) {
  // A file in memory gives the check a real descriptor to stat and read, and leaves nothing on
  // disk. The failure texts below are not empty and lack the path that refusals start with, so a
  // broken setup fails both the passing and the refusing cases.
  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  if (fd < 0) return "memfd_create failed";
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      return "write failed";
    }
    done += static_cast<std::size_t>(n);
  }
  auto s = CheckModuleImage(fd, "/x/lib/m.so", target);
  ::close(fd);
  return s ? std::string() : s.error().Text();
}

// Never this build's own machine: an AArch64 build gets x86-64, all others get AArch64.
std::uint16_t OtherMachine() { return ThisBuildElfTarget().machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64; }

TEST(ModuleCheckTest, GoodImagesPass) {
  EXPECT_EQ(Check(Image().ToBytes()), "");
  const Bytes module = BuiltModule();
  // The size rules out a missing or empty module, and makes the cuts at 4 KiB and 64 KiB in the
  // next test real cuts.
  ASSERT_GT(module.size(), 64u * 1024) << "the built module " << TESSARYN_REMOTE_MODULE;
  EXPECT_EQ(Check(module), "");
}

TEST(ModuleCheckTest, RefusesEachFaultWithItsReason) {
  const Bytes module = BuiltModule();
  ASSERT_GT(module.size(), 64u * 1024);
  // Two cases hold offsets that would wrap if they were added to a size. On a 64-bit build a table
  // offset of the maximum minus 4, plus 112 bytes, comes to 107, and a segment offset of the
  // maximum, plus 432 bytes, comes to 431. Both sums lie inside the 432 byte image, so only a
  // comparison without the addition refuses them.
  struct Case {
    const char* name;
    Bytes bytes;
    // A part of the reason that tells which check refused, so a case cannot pass because of some
    // other fault.
    const char* want;
  };
  // The cuts aim at different stages. Ten bytes end inside the 16 identification bytes; 40 bytes
  // hold those but not the whole header, and both get the same wording. Without its last byte the
  // module still has all its segments, so only the section header table reaches past the end.
  const Case cases[] = {
      {"empty", {}, "truncated: the file is empty"},
      {"cut in the identification", Cut(module, 10), "truncated: 10 bytes, too short for an ELF header"},
      {"cut in the header", Cut(module, 40), "truncated: 40 bytes, too short for an ELF header"},
      {"module cut at 4 KiB", Cut(module, 4096), "truncated: load segment"},
      {"module cut at 64 KiB", Cut(module, 64 * 1024), "truncated: load segment"},
      {"module short of one byte", Cut(module, module.size() - 1), "truncated: the section header table"},
      {"text", Bytes{'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 'e', 'x', 'i', 't', '\n'}, "not an ELF file"},
      {"text the size of a header", Bytes(200, 'x'), "not an ELF file"},
      {"another class",
       Mutated([](Image& i) { i.eh.e_ident[EI_CLASS] = sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64; }),
       "built for another architecture: ELF class"},
      {"another byte order", Mutated([](Image& i) {
         // Swaps to the opposite order, whichever this build has, so the case holds on little and
         // big endian machines.
         i.eh.e_ident[EI_DATA] = i.eh.e_ident[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
       }),
       "built for another architecture: byte order"},
      {"another machine", Mutated([](Image& i) { i.eh.e_machine = OtherMachine(); }), "built for another architecture"},
      {"an executable", Mutated([](Image& i) { i.eh.e_type = ET_EXEC; }), "not a shared object (ELF type 2)"},
      {"a relocatable object", Mutated([](Image& i) { i.eh.e_type = ET_REL; }), "not a shared object (ELF type 1)"},
      {"wrong program header size", Mutated([](Image& i) { i.eh.e_phentsize = 8; }), "program header size 8"},
      {"no program headers", Mutated([](Image& i) { i.eh.e_phnum = 0; }), "0 program headers"},
      {"program header table past the end", Mutated([](Image& i) { i.eh.e_phoff = sizeof(Image) - 8; }),
       "truncated: the program header table"},
      {"program header table offset overflowing",
       Mutated([](Image& i) { i.eh.e_phoff = std::numeric_limits<decltype(i.eh.e_phoff)>::max() - 4; }),
       "truncated: the program header table"},
      {"load segment past the end", Mutated([](Image& i) { i.ph[0].p_filesz = sizeof(Image) + 1; }),
       "truncated: load segment 0"},
      {"load segment offset overflowing",
       Mutated([](Image& i) { i.ph[0].p_offset = std::numeric_limits<decltype(i.ph[0].p_offset)>::max(); }),
       "truncated: load segment 0"},
      {"load segment larger in file than in memory", Mutated([](Image& i) { i.ph[0].p_memsz = i.ph[0].p_filesz - 1; }),
       "corrupt ELF file: load segment 0"},
      {"dynamic segment past the end", Mutated([](Image& i) { i.ph[1].p_offset = sizeof(Image) - 8; }),
       "truncated: program segment 1"},
      {"no load segment", Mutated([](Image& i) { i.ph[0].p_type = PT_NOTE; }), "no load segment"},
      {"section header table past the end", Mutated([](Image& i) {
         // Only 16 bytes are left behind this offset, while two section headers need 128 on a
         // 64-bit build.
         i.eh.e_shoff = sizeof(Image) - 16;
         i.eh.e_shnum = 2;
         i.eh.e_shentsize = sizeof(ElfW(Shdr));
       }),
       "truncated: the section header table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Check(c.bytes);
    EXPECT_THAT(got, StartsWith("/x/lib/m.so: "));
    EXPECT_THAT(got, HasSubstr(c.want));
  }
}

TEST(ModuleCheckTest, TheTargetDecides) {
  // The image is the one that passes in the first test. Only the target differs, which shows that
  // the check compares with its argument and not with the running build.
  ElfTarget other = ThisBuildElfTarget();
  other.machine = OtherMachine();
  EXPECT_THAT(Check(Image().ToBytes(), other), HasSubstr("built for another architecture"));
}

TEST(ModuleCheckTest, ReadsWithoutMovingTheOffset) {
  const Bytes bytes = Image().ToBytes();
  const int fd = ::memfd_create("module", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Any offset other than 0 and the file's end would do: a check that used read, or sought back to
  // the start afterwards, would not leave it at 5.
  ASSERT_EQ(::lseek(fd, 5, SEEK_SET), 5);
  EXPECT_TRUE(CheckModuleImage(fd, "m.so"));
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
  ::close(fd);
}

// What the agent opens: who may change the file, and what kind of file it is,
// decide before the image does.
TEST(ModuleCheckTest, OpensOnlyAModuleNobodyElseMayChange) {
  namespace fs = std::filesystem;
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/tessaryn-module-check-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // Needs only to differ from root; chown takes a number and asks for no account behind it.
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    // Receives a path where nothing exists yet and puts there what the case is about; the missing
    // case leaves it empty.
    std::function<void(const fs::path& module)> prepare;
    uid_t agentUser;
    const char* want;  // "" when it opens
  };
  // The mode is set outright, so that the cases do not depend on the permissions the build gave
  // its module.
  const auto copy = [](const fs::path& module) {
    fs::copy_file(TESSARYN_REMOTE_MODULE, module);
    fs::permissions(module, fs::perms(0644));
  };
  const bool root = ::geteuid() == 0;
  std::vector<Case> cases = {
      {"in place", copy, 0, ""},
      {"missing", [](const fs::path&) {}, 0, "no such file or directory"},
      {"writable by the group",
       [&](const fs::path& m) {
         copy(m);
         // 0664 adds the group's write bit alone and 0646 in the next case the others' alone, so
         // each half of the tested mask is shown to refuse by itself.
         fs::permissions(m, fs::perms(0664));
       },
       0, "writable by others than its owner (mode 0664"},
      {"writable by others",
       [&](const fs::path& m) {
         copy(m);
         fs::permissions(m, fs::perms(0646));
       },
       0, "writable by others than its owner (mode 0646"},
      {"a symbolic link", [](const fs::path& m) { fs::create_symlink(TESSARYN_REMOTE_MODULE, m); }, 0,
       "a symbolic link, and the agent loads only the file itself"},
      {"a directory", [](const fs::path& m) { fs::create_directory(m); }, 0, "a directory, not the module file"},
      {"a FIFO", [](const fs::path& m) { ASSERT_EQ(::mkfifo(m.c_str(), 0644), 0); }, 0,
       "a named pipe (FIFO), not the module file"},
      {"cut short",
       [&](const fs::path& m) {
         copy(m);
         // Kind, owner and mode stay as `copy` left them, so this refusal has to come from the
         // image check that follows them.
         fs::resize_file(m, 4096);
       },
       0, "truncated"},
  };
  // Giving a file to another user takes root, so these cases run only then. The same foreign file
  // is refused for agent uid 0 and opens for agent uid 65534, its owner.
  if (root) {
    const auto foreign = [&](const fs::path& m) {
      copy(m);
      ASSERT_EQ(::chown(m.c_str(), kOtherUser, kOtherUser), 0);
    };
    cases.push_back({"owned by another user", foreign, 0, "owned by a user other than root"});
    cases.push_back({"owned by the agent's user", foreign, kOtherUser, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the file name, so what one case leaves behind does not get in the
    // way of the next.
    const fs::path module = dir / c.name;
    c.prepare(module);
    auto opened = OpenModule(module.string(), c.agentUser);
    if (*c.want == '\0') {
      EXPECT_TRUE(opened) << opened.error().Text();
    } else {
      ASSERT_FALSE(opened);
      // Refusals from the failed open, the file's facts and the image must all name the path.
      EXPECT_THAT(opened.error().Text(), HasSubstr(module.string()));
      EXPECT_THAT(opened.error().Text(), HasSubstr(c.want));
    }
  }
  fs::remove_all(dir);
}

// Each refusal says what was found (the kind of file, or the mode in octal
// and the owner) and the fix, the path as given; what the agent may load
// passes.
TEST(ModuleCheckTest, JudgesTheFileAndSaysWhatToDo) {
  const std::string p = "/opt/Tessaryn/lib/tessaryn-hwd-remote.so";
  // Spelled out by hand, not taken from the code under test. The path holds only letters, digits,
  // slashes, dots and hyphens, so it stands unquoted in the commands.
  const std::string rootsAlone = "chown root:root " + p + " && chmod 0644 " + p;
  // The file as found, and its owner's name as the user database gives it.
  struct Found {
    mode_t mode;
    uid_t owner;
    // Empty stands for an owner the user database has no name for; the refusal then shows the uid
    // alone.
    const char* ownerName;
  };
  struct Case {
    const char* name;
    Found found;
    uid_t agent;
    std::string shown;
    std::string want;  // empty: may be loaded
  };
  // The wanted texts are compared whole. The accepted files show that read and execute bits do not
  // matter: 0755 passes, and so does 0600 when the agent itself is the owner. The last path has a
  // space and a quote in it: it is shown as given in front, and quoted for the shell inside the
  // commands.
  const Case cases[] = {
      {"root's, 0644", {S_IFREG | 0644, 0, "root"}, 0, p, ""},
      {"root's, 0755", {S_IFREG | 0755, 0, "root"}, 0, p, ""},
      {"the agent user's own", {S_IFREG | 0600, 1000, "alice"}, 1000, p, ""},
      {"writable by the group",
       {S_IFREG | 0664, 0, "root"},
       0,
       p,
       p + ": writable by others than its owner (mode 0664, owner uid 0 (root)); to fix: " + rootsAlone},
      {"writable by all, owner without a name",
       {S_IFREG | 0666, 0, ""},
       0,
       p,
       p + ": writable by others than its owner (mode 0666, owner uid 0); to fix: " + rootsAlone},
      {"another user's",
       {S_IFREG | 0644, 1000, "alice"},
       0,
       p,
       p + ": owned by a user other than root (mode 0644, owner uid 1000 (alice)); to fix: " + rootsAlone},
      {"setuid bits shown",
       {S_IFREG | 04775, 0, "root"},
       0,
       p,
       p + ": writable by others than its owner (mode 4775, owner uid 0 (root)); to fix: " + rootsAlone},
      {"a symbolic link",
       {S_IFLNK | 0777, 0, "root"},
       0,
       p,
       p +
           ": a symbolic link, and the agent loads only the file itself; to fix: put the module there in place of "
           "the link: cp --remove-destination \"$(readlink -f " +
           p + ")\" " + p + " && " + rootsAlone},
      {"a directory",
       {S_IFDIR | 0755, 0, "root"},
       0,
       p,
       p + ": a directory, not the module file; to fix: move it aside and reinstall the agent: mv " + p + " " + p +
           ".refused, then apt-get install --reinstall tessaryn-hwd (installed from a repository) or dpkg -i with the "
           "package's .deb (installed with dpkg -i, where apt-get reinstalls nothing)"},
      {"a FIFO",
       {S_IFIFO | 0644, 0, "root"},
       0,
       p,
       p + ": a named pipe (FIFO), not the module file; to fix: move it aside and reinstall the agent: mv " + p + " " +
           p +
           ".refused, then apt-get install --reinstall tessaryn-hwd (installed from a repository) or dpkg -i with the "
           "package's .deb (installed with dpkg -i, where apt-get reinstalls nothing)"},
      {"a path the shell would split",
       {S_IFREG | 0664, 0, "root"},
       0,
       "/tmp/my prefix/lib/it's.so",
       "/tmp/my prefix/lib/it's.so: writable by others than its owner (mode 0664, owner uid 0 (root)); to fix: "
       "chown root:root '/tmp/my prefix/lib/it'\\''s.so' && chmod 0644 '/tmp/my prefix/lib/it'\\''s.so'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // JudgeModuleFile takes a plain function pointer, and only a lambda without captures converts
    // to one. Static variables can be used in it without capture; they outlive the round, so both
    // are set again for each case.
    static const char* ownerName = nullptr;
    static int lookups = 0;
    ownerName = c.found.ownerName;
    lookups = 0;
    const errs::Status judged = JudgeModuleFile({c.found.mode, c.found.owner}, c.shown, c.agent, [](uid_t) {
      ++lookups;
      return std::string(ownerName);
    });
    if (c.want.empty()) {
      EXPECT_TRUE(judged) << judged.error().Text();
      EXPECT_EQ(lookups, 0) << "a sound module costs no user database read";
    } else {
      ASSERT_FALSE(judged);
      EXPECT_EQ(judged.error().Text(), c.want);
    }
  }
}

// The owner is named only when the name is a plain one, and only in a
// refusal.
TEST(ModuleCheckTest, ARefusalNamesAKnownOwner) {
  struct stat st {};
  st.st_mode = S_IFREG | 0664;
  st.st_uid = 0;
  // Rests on the machine's user database: uid 0 must be called root there, and 3999999 must belong
  // to nobody.
  EXPECT_EQ(OwnerName(0), "root");
  EXPECT_EQ(OwnerName(3999999), "");  // nobody's
  // The name lookup is left at its default, so this refusal goes through the real user database,
  // unlike the cases above.
  const auto judged = JudgeModuleFile(FactsOf(st), "/m.so", 0);
  ASSERT_FALSE(judged);
  EXPECT_THAT(judged.error().Text(), HasSubstr("(mode 0664, owner uid 0 (root))"));
  st.st_uid = 3999999;
  EXPECT_EQ(FactsOf(st).owner, 3999999u);
  EXPECT_EQ(FactsOf(st).mode, S_IFREG | 0664u);
}

// The path is shown as it resolves: no "bin/../lib", the directory's links
// resolved, a link in the file's own place left as it is.
TEST(ModuleCheckTest, ModulePathIsShownResolved) {
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/tessaryn-module-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The temporary directory may itself be reached through a link. ModulePath resolves links in the
  // directory, so the wanted paths must start from a resolved root to compare equal.
  const fs::path root = fs::canonical(tmpl);
  fs::create_directories(root / "a/bin");
  fs::create_directories(root / "a/lib");
  fs::create_directories(root / "b/bin");
  fs::create_directories(root / "elsewhere/lib");
  fs::create_directory_symlink(root / "elsewhere/lib", root / "b/lib");
  // The link's target is never created. That does not matter here, because ModulePath appends the
  // file name as text and does not look at the file.
  fs::create_symlink(root / "elsewhere/lib/m.so", root / "a/lib/m.so");
  struct Case {
    const char* name;
    fs::path binaryDir;
    std::string want;
  };
  // Nothing is created under c, so realpath fails there and the path made by text is wanted. In
  // the last case the dots are gone before the directory is looked up.
  const Case cases[] = {
      {"plain prefix, the file itself a link", root / "a/bin", (root / "a/lib/m.so").string()},
      {"lib a link to another directory", root / "b/bin", (root / "elsewhere/lib/m.so").string()},
      {"no lib directory", root / "c/bin", (root / "c/lib/m.so").string()},
      {"a binary directory spelled with dots", root / "a/./bin/../bin", (root / "a/lib/m.so").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModulePath(c.binaryDir.string(), "../lib", "m.so"), c.want);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tessaryn::remote
