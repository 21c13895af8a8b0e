#include "lib/confine/filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/seccomp.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace tessaryn::confine {
namespace {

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

// Where a trapped call's handler can set the call's result (the return
// register in the signal's context), the default traps; elsewhere it fails
// with ENOSYS without a line.
#if defined(__x86_64__) || defined(__aarch64__) || (defined(__riscv) && __riscv_xlen == 64)
constexpr bool kCanTrap = true;
#else
constexpr bool kCanTrap = false;
#endif

#if defined(__s390x__)
constexpr int kCloneFlags = 1;  // s390x swaps clone's first two arguments
#else
constexpr int kCloneFlags = 0;
#endif

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kEperm = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
constexpr std::uint32_t kEnosys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
constexpr std::uint32_t kTrap = kCanTrap ? SECCOMP_RET_TRAP : kEnosys;

// clone flags that make a namespace. (CLONE_NEWTIME is clone3's and
// unshare's only: in clone's flags its bit belongs to the exit signal.)
constexpr std::uint32_t kNamespaceFlags =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;

// fcntl commands and ioctl requests that make the kernel signal a process
// of the caller's choosing (SIGIO and its replacements), or type into a
// terminal.
constexpr std::uint32_t kSignalOwnerCommands[] = {F_SETOWN, F_SETOWN_EX, F_SETSIG};
constexpr std::uint32_t kUnsafeIoctls[] = {FIOSETOWN, SIOCSPGRP, TIOCSTI, TIOCLINUX};
constexpr std::uint32_t kUnixDomains[] = {AF_UNIX};
constexpr std::uint32_t kNetworkDomains[] = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK};

#define CALL(n, r) \
  CallRule { __NR_##n, #n, Rule::r }

using Table = std::vector<CallRule>;

void Add(Table& t, std::initializer_list<CallRule> calls) { t.insert(t.end(), calls.begin(), calls.end()); }

// What every process of the agent does once confined: memory, threads,
// time, signals to itself, files it may open, polling, the descriptors it
// holds, facts about itself.
void Base(Table& t) {
  Add(t, {
             // memory
             CALL(brk, kAllow),
             CALL(mmap, kAllow),
             CALL(munmap, kAllow),
             CALL(mprotect, kAllow),
             CALL(mremap, kAllow),
             CALL(madvise, kAllow),
             // threads and their synchronisation
             CALL(futex, kAllow),
             CALL(set_robust_list, kAllow),
             CALL(rseq, kAllow),
             CALL(set_tid_address, kAllow),
             CALL(sched_yield, kAllow),
             CALL(sched_getaffinity, kAllow),
             // read-only: abseil's mutexes ask a thread's scheduling
             CALL(sched_getparam, kAllow),
             CALL(sched_getscheduler, kAllow),
             CALL(sched_get_priority_max, kAllow),
             CALL(sched_get_priority_min, kAllow),
             CALL(membarrier, kAllow),
             CALL(gettid, kAllow),
             CALL(getpid, kAllow),
             CALL(getppid, kAllow),
             CALL(exit, kAllow),
             CALL(exit_group, kAllow),
             CALL(restart_syscall, kAllow),
             CALL(clone3, kUnknown),
             // time
             CALL(clock_gettime, kAllow),
             CALL(clock_getres, kAllow),
             CALL(gettimeofday, kAllow),
             CALL(clock_nanosleep, kAllow),
             CALL(nanosleep, kAllow),
             // signals, to itself only
             CALL(rt_sigaction, kAllow),
             CALL(rt_sigprocmask, kAllow),
             CALL(rt_sigreturn, kAllow),
             CALL(rt_sigtimedwait, kAllow),
             CALL(rt_sigsuspend, kAllow),
             CALL(rt_sigpending, kAllow),
             CALL(sigaltstack, kAllow),
             CALL(kill, kSelfOnly),
             CALL(tgkill, kSelfOnly),
             CALL(rt_sigqueueinfo, kSelfOnly),
             CALL(rt_tgsigqueueinfo, kSelfOnly),
             // files (Landlock says which may be written)
             CALL(openat, kAllow),
             CALL(close, kAllow),
             CALL(close_range, kAllow),
             CALL(read, kAllow),
             CALL(write, kAllow),
             CALL(readv, kAllow),
             CALL(writev, kAllow),
             CALL(pread64, kAllow),
             CALL(pwrite64, kAllow),
             CALL(lseek, kAllow),
             CALL(fstat, kAllow),
             CALL(newfstatat, kAllow),
             CALL(statx, kAllow),
             CALL(fstatfs, kAllow),
             CALL(statfs, kAllow),
             CALL(getdents64, kAllow),
             CALL(readlinkat, kAllow),
             CALL(faccessat, kAllow),
             CALL(faccessat2, kAllow),
             CALL(getcwd, kAllow),
             CALL(fsync, kAllow),
             CALL(fdatasync, kAllow),
             CALL(fadvise64, kAllow),
             CALL(flock, kAllow),
             CALL(fcntl, kNoSignalOwner),
             CALL(ioctl, kSafeIoctl),
             CALL(dup, kAllow),
             CALL(dup3, kAllow),
             CALL(pipe2, kAllow),
             // waiting on descriptors
             CALL(ppoll, kAllow),
             CALL(pselect6, kAllow),
             CALL(epoll_create1, kAllow),
             CALL(epoll_ctl, kAllow),
             CALL(epoll_pwait, kAllow),
             CALL(epoll_pwait2, kAllow),
             CALL(eventfd2, kAllow),
             // sockets it holds or pairs it makes
             CALL(socketpair, kUnixOnly),
             CALL(sendmsg, kAllow),
             CALL(recvmsg, kAllow),
             CALL(sendto, kAllow),
             CALL(recvfrom, kAllow),
             CALL(sendmmsg, kAllow),
             CALL(recvmmsg, kAllow),
             CALL(shutdown, kAllow),
             CALL(getsockopt, kAllow),
             CALL(setsockopt, kAllow),
             CALL(getsockname, kAllow),
             CALL(getpeername, kAllow),
             // facts about itself
             CALL(getuid, kAllow),
             CALL(geteuid, kAllow),
             CALL(getgid, kAllow),
             CALL(getegid, kAllow),
             CALL(getresuid, kAllow),
             CALL(getresgid, kAllow),
             CALL(getgroups, kAllow),
             CALL(capget, kAllow),
             CALL(uname, kAllow),
             CALL(sysinfo, kAllow),
             CALL(getrandom, kAllow),
             CALL(getrusage, kAllow),
             CALL(times, kAllow),
             CALL(getcpu, kAllow),
             CALL(getpriority, kAllow),
             CALL(prlimit64, kSelfOrZero),
             CALL(prctl, kAllow),
         });
#if defined(__NR_open)
  // The older entry points some architectures still have, with the same
  // meaning as their successors above.
  Add(t, {
             CALL(open, kAllow),
             CALL(stat, kAllow),
             CALL(lstat, kAllow),
             CALL(access, kAllow),
             CALL(readlink, kAllow),
             CALL(pipe, kAllow),
             CALL(dup2, kAllow),
             CALL(poll, kAllow),
             CALL(select, kAllow),
             CALL(epoll_create, kAllow),
             CALL(epoll_wait, kAllow),
             CALL(eventfd, kAllow),
             CALL(getrlimit, kAllow),
             CALL(time, kAllow),
             CALL(pause, kAllow),
             CALL(arch_prctl, kAllow),
         });
#endif
}

// Never made by any process of the agent after start: refused with EPERM,
// without a line (a caller may try and take no for an answer).
void Refused(Table& t) {
  Add(t, {
             // running programs
             CALL(execve, kRefuse),
             CALL(execveat, kRefuse),
             // other processes' memory and tracing
             CALL(ptrace, kRefuse),
             CALL(process_vm_readv, kRefuse),
             CALL(process_vm_writev, kRefuse),
             CALL(kcmp, kRefuse),
             CALL(pidfd_getfd, kRefuse),
             // mounting and changing the file system view
             CALL(mount, kRefuse),
             CALL(umount2, kRefuse),
             CALL(pivot_root, kRefuse),
             CALL(chroot, kRefuse),
             CALL(fsopen, kRefuse),
             CALL(fsconfig, kRefuse),
             CALL(fsmount, kRefuse),
             CALL(fspick, kRefuse),
             CALL(move_mount, kRefuse),
             CALL(open_tree, kRefuse),
             CALL(mount_setattr, kRefuse),
             // namespaces (clone's flags are checked)
             CALL(unshare, kRefuse),
             CALL(setns, kRefuse),
             // identity and what files it owns look like
             CALL(setuid, kRefuse),
             CALL(setgid, kRefuse),
             CALL(setreuid, kRefuse),
             CALL(setregid, kRefuse),
             CALL(setresuid, kRefuse),
             CALL(setresgid, kRefuse),
             CALL(setfsuid, kRefuse),
             CALL(setfsgid, kRefuse),
             CALL(setgroups, kRefuse),
             CALL(fchmodat, kRefuse),
             CALL(fchownat, kRefuse),
             CALL(fchown, kRefuse),
             CALL(setxattr, kRefuse),
             CALL(lsetxattr, kRefuse),
             CALL(fsetxattr, kRefuse),
             CALL(removexattr, kRefuse),
             CALL(lremovexattr, kRefuse),
             CALL(fremovexattr, kRefuse),
             CALL(utimensat, kRefuse),
             // kernel modules and kexec
             CALL(init_module, kRefuse),
             CALL(finit_module, kRefuse),
             CALL(delete_module, kRefuse),
             CALL(kexec_load, kRefuse),
             // bpf, perf, keyrings
             CALL(bpf, kRefuse),
             CALL(perf_event_open, kRefuse),
             CALL(add_key, kRefuse),
             CALL(request_key, kRefuse),
             CALL(keyctl, kRefuse),
             // signals by bare thread id, whose process cannot be checked
             CALL(tkill, kRefuse),
             // listening for connections: the agent only ever connects
             CALL(listen, kRefuse),
             CALL(accept, kRefuse),
             CALL(accept4, kRefuse),
             // io_uring runs operations that this filter never sees
             CALL(io_uring_setup, kRefuse),
             CALL(io_uring_enter, kRefuse),
             CALL(io_uring_register, kRefuse),
             // the rest of what only an administrator's tool does
             CALL(userfaultfd, kRefuse),
             CALL(reboot, kRefuse),
             CALL(swapon, kRefuse),
             CALL(swapoff, kRefuse),
             CALL(sethostname, kRefuse),
             CALL(setdomainname, kRefuse),
             CALL(open_by_handle_at, kRefuse),
             CALL(name_to_handle_at, kRefuse),
             CALL(acct, kRefuse),
             CALL(settimeofday, kRefuse),
             CALL(clock_settime, kRefuse),
             CALL(clock_adjtime, kRefuse),
             CALL(adjtimex, kRefuse),
             CALL(setpriority, kRefuse),
             CALL(sched_setaffinity, kRefuse),
             CALL(sched_setscheduler, kRefuse),
             CALL(ioprio_set, kRefuse),
             CALL(mknodat, kRefuse),
             CALL(symlinkat, kRefuse),
             CALL(linkat, kRefuse),
         });
#if defined(__NR_kexec_file_load)
  Add(t, {CALL(kexec_file_load, kRefuse)});
#endif
#if defined(__NR_open)
  Add(t, {
             CALL(chmod, kRefuse),
             CALL(chown, kRefuse),
             CALL(lchown, kRefuse),
             CALL(utime, kRefuse),
             CALL(utimes, kRefuse),
             CALL(futimesat, kRefuse),
             CALL(mknod, kRefuse),
             CALL(symlink, kRefuse),
             CALL(link, kRefuse),
             CALL(fork, kRefuse),
             CALL(vfork, kRefuse),
             CALL(iopl, kRefuse),
             CALL(ioperm, kRefuse),
         });
#endif
}

Table AgentTable() {
  Table t;
  Base(t);
  Add(t, {
             // threads only: the host facts child and the launcher were
             // forked before
             CALL(clone, kThreadsOnly),
             // its log directory: rotation, clean-up, the mode of a new file
             CALL(unlinkat, kAllow),
             CALL(renameat, kAllow),
             CALL(renameat2, kAllow),
             CALL(mkdirat, kAllow),
             CALL(fchmod, kAllow),
             CALL(ftruncate, kAllow),
             // no new socket: the system log's was made before, the passes'
             // are socket pairs
             CALL(socket, kRefuse),
             CALL(connect, kRefuse),
             CALL(bind, kRefuse),
             CALL(pidfd_open, kRefuse),
             CALL(pidfd_send_signal, kRefuse),
         });
#if defined(__NR_open)
  Add(t, {CALL(unlink, kAllow), CALL(rename, kAllow), CALL(mkdir, kAllow)});
#endif
  Refused(t);
  return t;
}

// What a pass process makes beyond the base: connections (Landlock says to
// which TCP ports), threads, and the layers it adds to its own confinement.
void PassCalls(Table& t) {
  Add(t, {
             CALL(socket, kNetworkDomain),
             CALL(connect, kAllow),
             // gRPC's check for an IPv6 loopback binds a socket; nothing of a
             // pass listens
             CALL(bind, kRefuse),
             CALL(seccomp, kAllow),
             CALL(landlock_create_ruleset, kAllow),
             CALL(landlock_add_rule, kAllow),
             CALL(landlock_restrict_self, kAllow),
             CALL(capset, kAllow),
         });
}

Table PassTable() {
  Table t;
  Base(t);
  PassCalls(t);
  Add(t, {
             CALL(clone, kThreadsOnly),
             CALL(pidfd_open, kRefuse),
             CALL(pidfd_send_signal, kRefuse),
         });
  Refused(t);
  return t;
}

// The launcher's filter stays in force in every pass process it forks, under
// the pass's own: it allows what a pass makes, and forking and ending
// passes.
Table LauncherTable() {
  Table t;
  // Its layer stays under every pass's, whose own filter narrows signals to
  // itself: here only the resident (its parent) and groups are out of reach.
  Add(t, {
             CALL(kill, kNotParent),
             CALL(tgkill, kNotParent),
             CALL(rt_sigqueueinfo, kNotParent),
             CALL(rt_tgsigqueueinfo, kNotParent),
         });
  Base(t);
  PassCalls(t);
  Add(t, {
             CALL(clone, kNoNamespaces),
             CALL(wait4, kAllow),
             CALL(waitid, kAllow),
             CALL(pidfd_open, kAllow),
             // Landlock's scope and the user keep it to its own passes
             CALL(pidfd_send_signal, kAllow),
         });
  Refused(t);
  return t;
}

#undef CALL

// The low 32 bits of argument `n` in the kernel's seccomp_data.
constexpr std::uint32_t ArgLow(int n) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<std::size_t>(n) +
                                    (std::endian::native == std::endian::big ? 4 : 0));
}

class Program {
 public:
  void Stmt(std::uint16_t code, std::uint32_t k) { p_.push_back(BPF_STMT(code, k)); }
  void Jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    p_.push_back(BPF_JUMP(code, k, jt, jf));
  }
  void Ret(std::uint32_t action) { Stmt(BPF_RET | BPF_K, action); }
  void LoadArg(int n) { Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(n)); }
  // Allows when the loaded value is one of `values`, else refuses.
  void AllowOneOf(std::span<const std::uint32_t> values) {
    for (const std::uint32_t v : values) {
      Jump(BPF_JMP | BPF_JEQ | BPF_K, v, 0, 1);
      Ret(kAllow);
    }
    Ret(kEperm);
  }
  // Refuses when the loaded value is one of `values`, else allows.
  void RefuseOneOf(std::span<const std::uint32_t> values) {
    for (const std::uint32_t v : values) {
      Jump(BPF_JMP | BPF_JEQ | BPF_K, v, 0, 1);
      Ret(kEperm);
    }
    Ret(kAllow);
  }
  void Append(const std::vector<sock_filter>& block) { p_.insert(p_.end(), block.begin(), block.end()); }
  std::vector<sock_filter> Take() { return std::move(p_); }

 private:
  std::vector<sock_filter> p_;
};

// The block that decides one call; entered with nothing loaded but the
// call's number, and always returns.
void EmitRule(Program& p, Rule rule, pid_t self, pid_t parent) {
  const auto selfId = static_cast<std::uint32_t>(self);
  switch (rule) {
    case Rule::kAllow:
      p.Ret(kAllow);
      return;
    case Rule::kRefuse:
      p.Ret(kEperm);
      return;
    case Rule::kUnknown:
      p.Ret(kEnosys);
      return;
    case Rule::kThreadsOnly:
      p.LoadArg(kCloneFlags);
      p.Jump(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 2, 0);
      p.Jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1);
      p.Ret(kAllow);
      p.Ret(kEperm);
      return;
    case Rule::kNoNamespaces:
      p.LoadArg(kCloneFlags);
      p.Jump(BPF_JMP | BPF_JSET | BPF_K, kNamespaceFlags, 0, 1);
      p.Ret(kEperm);
      p.Ret(kAllow);
      return;
    case Rule::kSelfOnly:
      p.LoadArg(0);
      p.AllowOneOf(std::span<const std::uint32_t>(&selfId, 1));
      return;
    case Rule::kNotParent: {
      // 0 and negative ids name process groups, -1 every process.
      const std::uint32_t ids[] = {0, static_cast<std::uint32_t>(parent)};
      p.LoadArg(0);
      p.Jump(BPF_JMP | BPF_JSET | BPF_K, 0x80000000U, 0, 1);
      p.Ret(kEperm);
      p.RefuseOneOf(ids);
      return;
    }
    case Rule::kSelfOrZero: {
      const std::uint32_t ids[] = {0, selfId};
      p.LoadArg(0);
      p.AllowOneOf(ids);
      return;
    }
    case Rule::kUnixOnly:
      p.LoadArg(0);
      p.AllowOneOf(kUnixDomains);
      return;
    case Rule::kNetworkDomain:
      p.LoadArg(0);
      p.AllowOneOf(kNetworkDomains);
      return;
    case Rule::kNoSignalOwner:
      p.LoadArg(1);
      p.RefuseOneOf(kSignalOwnerCommands);
      return;
    case Rule::kSafeIoctl:
      p.LoadArg(1);
      p.RefuseOneOf(kUnsafeIoctls);
      return;
  }
  p.Ret(kEperm);
}

// One call's number and the block that decides it.
struct Decision {
  std::uint32_t number;
  std::vector<sock_filter> block;
};

// The table's decisions in the order of their numbers; the first entry for a
// number is the one in force.
std::vector<Decision> Decisions(const Table& table, pid_t self, pid_t parent) {
  // By number, then by place in the table: the first of a number leads.
  std::vector<std::pair<std::uint32_t, std::size_t>> order;
  order.reserve(table.size());
  for (std::size_t i = 0; i < table.size(); ++i) order.emplace_back(static_cast<std::uint32_t>(table[i].number), i);
  std::sort(order.begin(), order.end());
  std::vector<Decision> out;
  out.reserve(order.size());
  for (const auto& [number, i] : order) {
    if (!out.empty() && out.back().number == number) continue;
    Program block;
    EmitRule(block, table[i].rule, self, parent);
    out.push_back({number, block.Take()});
  }
  return out;
}

// Calls this few are tested one after another.
constexpr std::size_t kSearchLeaf = 4;

// Entered with the call's number loaded; always returns. A block that loads
// an argument always returns, so the number stays loaded for the next test.
void EmitSearch(Program& p, std::span<const Decision> calls) {
  if (calls.size() <= kSearchLeaf) {
    for (const Decision& call : calls) {
      p.Jump(BPF_JMP | BPF_JEQ | BPF_K, call.number, 0, static_cast<std::uint8_t>(call.block.size()));
      p.Append(call.block);
    }
    p.Ret(kTrap);
    return;
  }
  // Below the middle number: the lower half, right after the jump over it;
  // from it on, the upper half. An unconditional jump reaches past a half
  // longer than a conditional jump's 255 instructions.
  const std::size_t middle = calls.size() / 2;
  Program lower;
  EmitSearch(lower, calls.first(middle));
  const std::vector<sock_filter> lowerBody = lower.Take();
  p.Jump(BPF_JMP | BPF_JGE | BPF_K, calls[middle].number, 0, 1);
  p.Stmt(BPF_JMP | BPF_JA, static_cast<std::uint32_t>(lowerBody.size()));
  p.Append(lowerBody);
  EmitSearch(p, calls.subspan(middle));
}

std::atomic<std::uint64_t> gTrapped{0};
// Lines a process writes about trapped calls; the rest are only counted.
constexpr std::uint64_t kTrapLines = 16;

// Runs on the thread whose call was trapped: the call's result becomes
// -ENOSYS, and the first few refusals are written to standard error. Only
// async-signal-safe calls (write), errno kept.
void OnTrappedCall(int /*sig*/, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  auto* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
  uc->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
  uc->uc_mcontext.regs[0] = static_cast<unsigned long long>(-ENOSYS);
#elif defined(__riscv) && __riscv_xlen == 64
  uc->uc_mcontext.__gregs[REG_A0] = static_cast<unsigned long>(-ENOSYS);
#else
  (void)uc;
#endif
  if (gTrapped.fetch_add(1, std::memory_order_relaxed) < kTrapLines) {
    char line[96] = "tessaryn-hwd: the system-call filter refused call ";
    std::size_t n = 0;
    while (line[n] != '\0') ++n;
    char digits[12];
    std::size_t d = 0;
    unsigned number = static_cast<unsigned>(info->si_syscall);
    do {
      digits[d++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0 && d < sizeof digits);
    while (d > 0) line[n++] = digits[--d];
    for (const char c : std::string_view(": it failed with ENOSYS\n")) line[n++] = c;
    (void)!::write(STDERR_FILENO, line, n);
  }
  errno = savedErrno;
}

}  // namespace

std::vector<CallRule> FilterTable(Filter filter) {
  switch (filter) {
    case Filter::kNone:
      return {};
    case Filter::kAgent:
      return AgentTable();
    case Filter::kLauncher:
      return LauncherTable();
    case Filter::kPass:
      return PassTable();
  }
  return {};
}

std::vector<sock_filter> FilterProgram(Filter filter, pid_t self, pid_t parent) {
  if (kAuditArch == 0 || filter == Filter::kNone) return {};
  Program p;
  // System calls of another architecture (the 32-bit entry points) name
  // other numbers: refused as a whole.
  p.Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
  p.Jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0);
  p.Ret(kEnosys);
  p.Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  // The x32 entry points share the architecture and set this bit.
  p.Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1);
  p.Ret(kEnosys);
#endif
  // The calls are tested as a binary search over their numbers, so a call
  // meets a few comparisons, not one per entry: the kernel runs the program
  // over every call number when it installs it (to learn which calls it may
  // allow without running it again), which for a list of one test per entry
  // was most of the cost of the confinement at start.
  EmitSearch(p, Decisions(FilterTable(filter), self, parent));
  return p.Take();
}

std::uint32_t NativeArch() { return kAuditArch; }
int CloneFlagsArg() { return kCloneFlags; }
std::uint32_t ActionAllow() { return kAllow; }
std::uint32_t ActionRefuse() { return kEperm; }
std::uint32_t ActionUnknown() { return kEnosys; }
std::uint32_t ActionDefault() { return kTrap; }

void InstallTrapHandler() {
  if (!kCanTrap) return;
  struct sigaction sa {};
  sa.sa_sigaction = OnTrappedCall;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGSYS, &sa, nullptr);
  // A held SIGSYS would make the kernel kill the process instead.
  sigset_t sys;
  sigemptyset(&sys);
  sigaddset(&sys, SIGSYS);
  (void)::pthread_sigmask(SIG_UNBLOCK, &sys, nullptr);
}

std::uint64_t TrappedCalls() { return gTrapped.load(std::memory_order_relaxed); }

}  // namespace tessaryn::confine
