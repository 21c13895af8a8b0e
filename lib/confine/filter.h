// The system-call filters: one allowlist per process, as readable tables of
// call -> rule, compiled into classic BPF. A call on no list traps: its
// handler makes it fail with ENOSYS and writes one line to standard error
// ("system call N refused"), so a call a library starts making later fails
// soft and says so. Calls never to be made (running programs, tracing,
// mounting, ...) fail with EPERM quietly.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <vector>

namespace tessaryn::confine {

enum class Filter {
  kNone,
  kAgent,     // the resident agent: its link, its log, its threads, socket pairs for passes
  kLauncher,  // the pass launcher: forks passes and ends them; what a pass makes (its filter stacks on this one)
  kPass,      // a pass process: HTTPS and gRPC clients, threads only
};

enum class Rule : std::uint8_t {
  kAllow,
  kRefuse,         // EPERM
  kUnknown,        // ENOSYS (clone3: the C library falls back to clone, whose flags can be read)
  kThreadsOnly,    // clone: CLONE_THREAD set and no namespace flag
  kNoNamespaces,   // clone: no namespace flag (new processes allowed)
  kSelfOnly,       // the first argument is this process's id
  kNotParent,      // the first argument is a process id above 0, not the parent's (no group, no broadcast)
  kSelfOrZero,     // the first argument is 0 or this process's id (prlimit64)
  kUnixOnly,       // socket domain AF_UNIX
  kNetworkDomain,  // socket domain AF_UNIX, AF_INET, AF_INET6 or AF_NETLINK
  kNoSignalOwner,  // fcntl: not F_SETOWN, F_SETOWN_EX or F_SETSIG
  kSafeIoctl,      // ioctl: not FIOSETOWN, SIOCSPGRP, TIOCSTI or TIOCLINUX
};

struct CallRule {
  long number;  // on this architecture
  const char* name;
  Rule rule;
};

// The table of `filter`: the first entry for a number is the one in force.
// Empty for kNone.
[[nodiscard]] std::vector<CallRule> FilterTable(Filter filter);

// The compiled program, as installed: `self` is the process id kSelfOnly
// compares with, `parent` the one kNotParent refuses. Empty for kNone or an
// architecture without a filter.
[[nodiscard]] std::vector<sock_filter> FilterProgram(Filter filter, pid_t self, pid_t parent = 0);

// The seccomp architecture of this build (AUDIT_ARCH_*); 0 when none.
[[nodiscard]] std::uint32_t NativeArch();

// The argument index of clone's flags (1 on s390x, 0 elsewhere).
[[nodiscard]] int CloneFlagsArg();

// The answers the program returns, for tests and the evaluator.
[[nodiscard]] std::uint32_t ActionAllow();
[[nodiscard]] std::uint32_t ActionRefuse();   // EPERM
[[nodiscard]] std::uint32_t ActionUnknown();  // ENOSYS
[[nodiscard]] std::uint32_t ActionDefault();  // trap where a handler can answer, else ENOSYS

// Installs the handler of trapped calls (SIGSYS) for the whole process.
// Call before installing a filter whose default traps.
void InstallTrapHandler();
// How many calls the handler refused so far in this process.
[[nodiscard]] std::uint64_t TrappedCalls();

}  // namespace tessaryn::confine
