// Confinement of the agent after start: what a compromised process may still
// do is write its own logs, read, and talk to its peers. Applied once, by the
// main thread, before the process starts any thread, so every thread after it
// inherits it (capabilities, no-new-privileges and Landlock are per thread;
// the seccomp filter is synchronised to all threads in any case).
//
// Layers, each skipped (never fatal) when the kernel or the process's rights
// lack it:
//   - capabilities: every set emptied (effective, permitted, inheritable,
//     ambient, bounding); the user id is kept;
//   - no new privileges (PR_SET_NO_NEW_PRIVS);
//   - seccomp: system calls the agent never makes after start fail with an
//     error (EPERM; clone3 with ENOSYS so that thread creation falls back to
//     clone, whose namespace flags can be checked);
//   - Landlock: writes only beneath the log directory (and to the writable
//     files named), no program runs anywhere, and with network rules no
//     TCP port bound. Reading is not restricted.
#pragma once

#include <sys/types.h>

#include <climits>
#include <span>
#include <string>
#include <vector>

namespace tessaryn::confine {

struct Options {
  // The one directory beneath which files may be made, written, renamed and
  // deleted. When it cannot be opened nothing is writable.
  std::string logDir;
  // Files that may be opened for writing in place (never created).
  std::vector<std::string> writableFiles = {"/dev/null"};
  // Signals to other processes are left to the capabilities (with none,
  // only processes of the same user), by process descriptor too: the pass
  // launcher's, which ends its children. Each child applies its own filter,
  // which narrows signals to itself again (filters stack; the strictest
  // answer holds).
  bool mayEndChildren = false;
  // Test switches: act as on a kernel without Landlock, with a Landlock no
  // newer than the given version, or without seccomp.
  bool landlock = true;
  int maxLandlockAbi = INT_MAX;
  bool seccomp = true;
};

// What is in force after Apply.
struct Report {
  bool noCapabilities = false;  // every capability set is empty
  bool noNewPrivs = false;
  bool seccomp = false;
  int landlockAbi = 0;       // the Landlock version used; 0 when none is in force
  bool landlockNet = false;  // TCP binding refused by Landlock
  // The layers not in force, each with why: "landlock (function not implemented)".
  std::vector<std::string> missing;

  // "no capabilities, no new privileges, seccomp, landlock 7", then
  // "; not in force: ..." when a layer is missing.
  [[nodiscard]] std::string Text() const;
};

// Applies every layer it can to the calling process. Never fails: a layer
// that cannot be applied is named in Report::missing. Call at most once, on
// the main thread, before other threads exist.
[[nodiscard]] Report Apply(const Options& options);

// A system call the seccomp layer refuses with EPERM whatever its arguments.
struct RefusedCall {
  long number;  // on this architecture
  const char* name;
};
// All of them (but pidfd_send_signal with Options::mayEndChildren).
// Besides, clone with a namespace flag and signals to other
// processes are refused (EPERM), and clone3 answers ENOSYS.
[[nodiscard]] std::span<const RefusedCall> RefusedSyscalls();

}  // namespace tessaryn::confine
