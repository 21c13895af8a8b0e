#include "lib/confine/confine.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"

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
  // Older kernels have no ambient set (EINVAL); capset below empties it anyway.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);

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
  // The ambient set needs no reading back: the kernel keeps it within the
  // permitted and inheritable sets, now empty.
  if (boundingErr != 0) {
    why = "capabilities (bounding set kept: " + ErrnoText(boundingErr) + ")";
    return false;
  }
  return true;
}

// The system calls refused outright.
constexpr RefusedCall kRefused[] = {
    // running programs
    {__NR_execve, "execve"},
    {__NR_execveat, "execveat"},
    // other processes' memory and tracing
    {__NR_ptrace, "ptrace"},
    {__NR_process_vm_readv, "process_vm_readv"},
    {__NR_process_vm_writev, "process_vm_writev"},
    // mounting and changing the file system view
    {__NR_mount, "mount"},
    {__NR_umount2, "umount2"},
    {__NR_pivot_root, "pivot_root"},
    {__NR_chroot, "chroot"},
    {__NR_fsopen, "fsopen"},
    {__NR_fsconfig, "fsconfig"},
    {__NR_fsmount, "fsmount"},
    {__NR_fspick, "fspick"},
    {__NR_move_mount, "move_mount"},
    {__NR_open_tree, "open_tree"},
    {__NR_mount_setattr, "mount_setattr"},
    // namespaces (clone's namespace flags are checked separately)
    {__NR_unshare, "unshare"},
    {__NR_setns, "setns"},
    // kernel modules and kexec
    {__NR_init_module, "init_module"},
    {__NR_finit_module, "finit_module"},
    {__NR_delete_module, "delete_module"},
    {__NR_kexec_load, "kexec_load"},
#ifdef __NR_kexec_file_load
    {__NR_kexec_file_load, "kexec_file_load"},
#endif
    // bpf, perf, keyrings
    {__NR_bpf, "bpf"},
    {__NR_perf_event_open, "perf_event_open"},
    {__NR_add_key, "add_key"},
    {__NR_request_key, "request_key"},
    {__NR_keyctl, "keyctl"},
    // signals by descriptor or by bare thread id, whose target cannot be
    // checked here (kill, tgkill and the queued forms are checked below)
    {__NR_pidfd_send_signal, "pidfd_send_signal"},
    {__NR_tkill, "tkill"},
    // listening for connections: the agent only ever connects
    {__NR_listen, "listen"},
    // io_uring runs operations that this filter never sees
    {__NR_io_uring_setup, "io_uring_setup"},
    {__NR_io_uring_enter, "io_uring_enter"},
    {__NR_io_uring_register, "io_uring_register"},
    // the rest of what only an administrator's tool does
    {__NR_userfaultfd, "userfaultfd"},
    {__NR_reboot, "reboot"},
    {__NR_swapon, "swapon"},
    {__NR_swapoff, "swapoff"},
    {__NR_sethostname, "sethostname"},
    {__NR_setdomainname, "setdomainname"},
    {__NR_open_by_handle_at, "open_by_handle_at"},
    {__NR_name_to_handle_at, "name_to_handle_at"},
    {__NR_acct, "acct"},
#ifdef __NR_iopl
    {__NR_iopl, "iopl"},
#endif
#ifdef __NR_ioperm
    {__NR_ioperm, "ioperm"},
#endif
    {__NR_settimeofday, "settimeofday"},
    {__NR_clock_settime, "clock_settime"},
    {__NR_clock_adjtime, "clock_adjtime"},
    {__NR_adjtimex, "adjtimex"},
};

// Signals that name their target process in the first argument: allowed
// only to this process itself (its threads included).
constexpr long kSignalCalls[] = {__NR_kill, __NR_tgkill, __NR_rt_sigqueueinfo, __NR_rt_tgsigqueueinfo};

// clone flags that make a namespace. (CLONE_NEWTIME is clone3's and
// unshare's only: in clone's flags its bit belongs to the exit signal.)
constexpr std::uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_RISCV64;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t kAuditArch = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t kAuditArch = 0;  // no filter: the layer is reported missing
#endif

// The filter, written out as classic BPF: a handful of comparisons run at
// every system call, and built in microseconds at start (a general filter
// library costs milliseconds there).
std::vector<sock_filter> FilterProgram(pid_t self, bool mayEndChildren) {
  std::vector<sock_filter> p;
  auto stmt = [&p](std::uint16_t code, std::uint32_t k) { p.push_back(BPF_STMT(code, k)); };
  auto jump = [&p](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    p.push_back(BPF_JUMP(code, k, jt, jf));
  };
  const std::uint32_t allow = SECCOMP_RET_ALLOW;
  const std::uint32_t eperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  const std::uint32_t enosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  // The low 32 bits of the first argument.
  const std::uint32_t arg0 = offsetof(seccomp_data, args) + (std::endian::native == std::endian::big ? 4 : 0);

  // System calls of another architecture (the 32-bit entry points) name
  // other numbers: refused as a whole.
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  stmt(BPF_RET | BPF_K, enosys);
  stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 entry points share the architecture and set this bit.
  jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
  stmt(BPF_RET | BPF_K, enosys);
#endif
  for (const RefusedCall& r : kRefused) {
    if (mayEndChildren && r.number == __NR_pidfd_send_signal) continue;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(r.number), 0, 1);
    stmt(BPF_RET | BPF_K, eperm);
  }
  // clone3 passes its flags in memory a filter cannot read: refused as
  // unknown, so the C library falls back to clone.
  jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1);
  stmt(BPF_RET | BPF_K, enosys);
  // Each block below is entered only for its own call and returns; any
  // other call jumps over it with the number still loaded.
  jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4);
  stmt(BPF_LD | BPF_W | BPF_ABS, arg0);
  jump(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1);
  stmt(BPF_RET | BPF_K, eperm);
  stmt(BPF_RET | BPF_K, allow);
  for (const long nr : kSignalCalls) {
    if (mayEndChildren) break;
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 4);
    stmt(BPF_LD | BPF_W | BPF_ABS, arg0);
    jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(self), 0, 1);
    stmt(BPF_RET | BPF_K, allow);
    stmt(BPF_RET | BPF_K, eperm);
  }
  stmt(BPF_RET | BPF_K, allow);
  return p;
}

bool InstallSeccomp(bool mayEndChildren, std::string& why) {
  if (kAuditArch == 0) {
    why = "seccomp (no filter for this architecture)";
    return false;
  }
  std::vector<sock_filter> program = FilterProgram(::getpid(), mayEndChildren);
  sock_fprog prog{static_cast<unsigned short>(program.size()), program.data()};
  // Every thread, also one a runtime may have started before main.
  const long rc = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog);
  if (rc != 0) {
    why = rc > 0 ? "seccomp (a thread could not take the filter)" : "seccomp (" + ErrnoText(errno) + ")";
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
  const fd::UniqueFd ruleset(static_cast<int>(rulesetFd));

  auto allow = [&](const std::string& path, int flags, std::uint64_t access) {
    // The directory as the log writer finds it. A missing one grants
    // nothing: the agent cannot start without it anyway.
    const fd::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (!target.Valid()) return;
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

std::span<const RefusedCall> RefusedSyscalls() { return kRefused; }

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
  } else if (InstallSeccomp(options.mayEndChildren, why)) {
    report.seccomp = true;
  } else {
    report.missing.push_back(why);
  }
  return report;
}

}  // namespace tessaryn::confine
