#include "lib/confine/confine.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/securebits.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "lib/errs/errs.h"

namespace tessaryn::confine {
namespace {

// The kernel's Landlock interface, spelled out here because the system
// headers may predate the versions the running kernel offers (network rules
// came with version 4, truncation with 3). The kernel's ABI does not change.
constexpr std::uint64_t kFsExecute = 1ULL << 0;
constexpr std::uint64_t kFsWriteFile = 1ULL << 1;
constexpr std::uint64_t kFsRemoveDir = 1ULL << 4;
constexpr std::uint64_t kFsRemoveFile = 1ULL << 5;
constexpr std::uint64_t kFsMakeChar = 1ULL << 6;
constexpr std::uint64_t kFsMakeDir = 1ULL << 7;
constexpr std::uint64_t kFsMakeReg = 1ULL << 8;
constexpr std::uint64_t kFsMakeSock = 1ULL << 9;
constexpr std::uint64_t kFsMakeFifo = 1ULL << 10;
constexpr std::uint64_t kFsMakeBlock = 1ULL << 11;
constexpr std::uint64_t kFsMakeSym = 1ULL << 12;
constexpr std::uint64_t kFsRefer = 1ULL << 13;     // version 2
constexpr std::uint64_t kFsTruncate = 1ULL << 14;  // version 3
constexpr std::uint64_t kNetBindTcp = 1ULL << 0;   // version 4
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // read by the kernel only when the size says so
};

struct [[gnu::packed]] PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

// Closes on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

std::string ErrnoText(int errnum) { return errs::FromErrno(errnum).Text(); }

// Empties every capability set of the calling thread. An empty bounding set
// needs CAP_SETPCAP, which root has until the end of this function; without
// it the other sets are still emptied and the bounding set is reported kept.
bool DropCapabilities(std::string& why) {
  // A root that regains capabilities through exec or setuid would undo the
  // rest; locked so that nothing can turn this back on. Best effort: it
  // needs CAP_SETPCAP too.
  (void)::prctl(PR_SET_SECUREBITS,
                SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP | SECBIT_NO_SETUID_FIXUP_LOCKED |
                    SECBIT_KEEP_CAPS_LOCKED | SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                0, 0, 0);
  int boundingErr = 0;
  for (int cap = 0; cap < 64; ++cap) {
    const int in = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (in < 0) break;  // past the kernel's last capability
    if (in == 1 && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && boundingErr == 0) boundingErr = errno;
  }
  int ambientErr = 0;
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) ambientErr = errno;

  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) {
    why = "capabilities (capset: " + ErrnoText(errno) + ")";
    return false;
  }

  // Read back what holds: only an empty result counts.
  if (::syscall(SYS_capget, &header, data) != 0) {
    why = "capabilities (capget: " + ErrnoText(errno) + ")";
    return false;
  }
  for (const auto& d : data) {
    if (d.effective != 0 || d.permitted != 0 || d.inheritable != 0) {
      why = "capabilities (not all dropped)";
      return false;
    }
  }
  for (int cap = 0; cap < 64; ++cap) {
    const int in = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (in < 0) break;
    if (in == 1) {
      why = "capabilities (bounding set kept: " + ErrnoText(boundingErr != 0 ? boundingErr : EPERM) + ")";
      return false;
    }
  }
  for (int cap = 0; cap < 64; ++cap) {
    const int in = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
    if (in < 0) break;
    if (in == 1) {
      why = "capabilities (ambient set kept: " + ErrnoText(ambientErr != 0 ? ambientErr : EPERM) + ")";
      return false;
    }
  }
  return true;
}

// The system calls refused outright, by name; names this kernel or
// libseccomp does not know are skipped.
const std::vector<std::string> kRefused = {
    // running programs
    "execve", "execveat",
    // other processes' memory and tracing
    "ptrace", "process_vm_readv", "process_vm_writev",
    // mounting and changing the file system view
    "mount", "umount2", "pivot_root", "chroot", "fsopen", "fsconfig", "fsmount", "fspick", "move_mount", "open_tree",
    "mount_setattr",
    // namespaces (clone's namespace flags are checked separately)
    "unshare", "setns",
    // kernel modules and kexec
    "init_module", "finit_module", "delete_module", "kexec_load", "kexec_file_load",
    // bpf, perf, keyrings
    "bpf", "perf_event_open", "add_key", "request_key", "keyctl",
    // signals by descriptor or by bare thread id, whose target cannot be
    // checked here (tgkill and kill are checked below)
    "pidfd_send_signal", "tkill",
    // listening for connections: the agent only ever connects
    "listen",
    // io_uring runs operations that this filter never sees
    "io_uring_setup", "io_uring_enter", "io_uring_register",
    // the rest of what only an administrator's tool does
    "userfaultfd", "reboot", "swapon", "swapoff", "sethostname", "setdomainname", "open_by_handle_at",
    "name_to_handle_at", "acct", "iopl", "ioperm", "settimeofday", "clock_settime", "clock_adjtime", "adjtimex"};

bool InstallSeccomp(std::string& why) {
  scmp_filter_ctx ctx = ::seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    why = "seccomp (cannot make a filter)";
    return false;
  }
  struct Release {
    scmp_filter_ctx ctx;
    ~Release() { ::seccomp_release(ctx); }
  } release{ctx};

  const std::uint32_t refuse = SCMP_ACT_ERRNO(EPERM);
  int rc = 0;
  // Every thread, also one a runtime may have started before main.
  if (rc == 0) rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_CTL_TSYNC, 1);
  // System calls of another architecture (the 32-bit entry points) are
  // refused as a whole: the rules below name the native ones only.
  if (rc == 0) rc = ::seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ERRNO(ENOSYS));
  for (const std::string& name : kRefused) {
    if (rc != 0) break;
    const int nr = ::seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    rc = ::seccomp_rule_add(ctx, refuse, nr, 0);
  }
  // clone3 passes its flags in memory a filter cannot read: refused as
  // unknown, so the C library falls back to clone.
  if (rc == 0) rc = ::seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  for (const std::uint64_t flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC, CLONE_NEWUSER,
                                   CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWTIME}) {
    if (rc != 0) break;
    rc = ::seccomp_rule_add(ctx, refuse, SCMP_SYS(clone), 1, SCMP_A0_64(SCMP_CMP_MASKED_EQ, flag, flag));
  }
  // Signals only to this process itself (its threads included).
  const auto self = static_cast<std::uint32_t>(::getpid());
  if (rc == 0) rc = ::seccomp_rule_add(ctx, refuse, SCMP_SYS(kill), 1, SCMP_A0_32(SCMP_CMP_NE, self));
  if (rc == 0) rc = ::seccomp_rule_add(ctx, refuse, SCMP_SYS(tgkill), 1, SCMP_A0_32(SCMP_CMP_NE, self));
  if (rc == 0) rc = ::seccomp_rule_add(ctx, refuse, SCMP_SYS(rt_sigqueueinfo), 1, SCMP_A0_32(SCMP_CMP_NE, self));
  if (rc == 0) rc = ::seccomp_rule_add(ctx, refuse, SCMP_SYS(rt_tgsigqueueinfo), 1, SCMP_A0_32(SCMP_CMP_NE, self));
  if (rc != 0) {
    why = "seccomp (" + ErrnoText(-rc) + ")";
    return false;
  }
  rc = ::seccomp_load(ctx);
  if (rc != 0) {
    why = "seccomp (" + ErrnoText(-rc) + ")";
    return false;
  }
  return true;
}

// The Landlock version in force, or 0 with `why` set.
int InstallLandlock(const Options& options, bool& net, std::string& why) {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (version < 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return 0;
  }
  const int abi = static_cast<int>(version < options.maxLandlockAbi ? version : options.maxLandlockAbi);
  if (abi < 1) {
    why = "landlock (not supported by this kernel)";
    return 0;
  }

  RulesetAttr attr{};
  attr.handledAccessFs = kFsExecute | kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir |
                         kFsMakeReg | kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  std::uint64_t logDirAccess = kFsWriteFile | kFsRemoveFile | kFsMakeReg;
  std::uint64_t fileAccess = kFsWriteFile;
  if (abi >= 2) {
    attr.handledAccessFs |= kFsRefer;
    logDirAccess |= kFsRefer;
  }
  if (abi >= 3) {
    attr.handledAccessFs |= kFsTruncate;
    logDirAccess |= kFsTruncate;
    fileAccess |= kFsTruncate;
  }
  // No rule allows a port, so binding any TCP port is refused.
  std::size_t attrSize = sizeof attr.handledAccessFs;
  if (abi >= 4) {
    attr.handledAccessNet = kNetBindTcp;
    attrSize = sizeof attr;
  }

  const long rulesetFd = ::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0);
  if (rulesetFd < 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return 0;
  }
  Fd ruleset(static_cast<int>(rulesetFd));

  auto allow = [&](const std::string& path, int flags, std::uint64_t access) {
    // The directory as the log writer finds it. A missing one grants
    // nothing: the agent cannot start without it anyway.
    Fd target(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (target.Get() < 0) return;
    PathBeneathAttr rule{access, target.Get()};
    (void)::syscall(SYS_landlock_add_rule, ruleset.Get(), kRulePathBeneath, &rule, 0);
  };
  if (!options.logDir.empty()) allow(options.logDir, O_DIRECTORY, logDirAccess);
  for (const std::string& file : options.writableFiles) allow(file, 0, fileAccess);

  if (::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return 0;
  }
  net = abi >= 4;
  return abi;
}

}  // namespace

std::string Report::Text() const {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (noCapabilities) add("no capabilities");
  if (noNewPrivs) add("no new privileges");
  if (seccomp) add("seccomp");
  if (landlockAbi > 0) add("landlock " + std::to_string(landlockAbi));
  if (text.empty()) text = "nothing";
  if (!missing.empty()) {
    text += "; not in force: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) text += ", ";
      text += missing[i];
    }
  }
  return text;
}

const std::vector<std::string>& RefusedSyscalls() { return kRefused; }

Report Apply(const Options& options) {
  Report report;
  std::string why;

  // Without CAP_SYS_ADMIN, both seccomp and Landlock need this first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    report.noNewPrivs = true;
  } else {
    report.missing.push_back("no new privileges (" + ErrnoText(errno) + ")");
  }

  // Landlock before the capabilities go: opening the rule's directory and
  // file must see what root sees.
  if (!options.landlock) {
    report.missing.emplace_back("landlock (turned off)");
  } else {
    report.landlockAbi = InstallLandlock(options, report.landlockNet, why);
    if (report.landlockAbi == 0) report.missing.push_back(why);
  }

  if (DropCapabilities(why)) {
    report.noCapabilities = true;
  } else {
    report.missing.push_back(why);
  }

  // Last: the filter refuses calls the steps above make.
  if (!options.seccomp) {
    report.missing.emplace_back("seccomp (turned off)");
  } else if (InstallSeccomp(why)) {
    report.seccomp = true;
  } else {
    report.missing.push_back(why);
  }
  return report;
}

}  // namespace tessaryn::confine
