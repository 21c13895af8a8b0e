// Confinement of the agent's processes after start: each process applies
// one profile (profiles.h), once, on its main thread, before it starts any
// thread or reads anything from outside, so every thread after it inherits
// it (the user ids are set for every thread by the C library; capabilities,
// no-new-privileges and Landlock are per thread; the seccomp filter is
// synchronised to all threads in any case).
//
// Layers, each skipped (never fatal) when the kernel or the process's rights
// lack it, and named in the report then:
//   - identity: the agent's own unprivileged user and group (identity.h),
//     no supplementary groups; the process no longer owns root's files, and
//     every local service sees that user;
//   - capabilities: every set emptied (effective, permitted, inheritable,
//     ambient, bounding), the secure bits locked;
//   - no new privileges (PR_SET_NO_NEW_PRIVS);
//   - resource limits: processes of the user, address space;
//   - Landlock: writes only beneath one directory (and to the files named),
//     no program runs anywhere, no TCP port bound, TCP connections only to
//     the ports named, and (scoped) no signal and no abstract Unix socket
//     outside the process's own domain;
//   - seccomp: an allowlist of the calls the process makes (filter.h); the
//     rest fail with an error, never a kill.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/confine/filter.h"
#include "lib/confine/identity.h"

namespace tessaryn::confine {

// What one process gives up after start. The four are declared side by side
// in profiles.h.
struct Profile {
  // The process, as the report and the documents name it.
  std::string name = {};
  // Takes the agent's identity; false keeps the user ids (root stays root).
  bool unprivileged = true;
  // Keeps the capabilities a root process has (the host facts' dmidecode).
  bool keepCapabilities = false;
  Filter filter = Filter::kNone;
  // The one directory beneath which files may be made, written, renamed and
  // deleted; empty: nothing.
  std::string writableDir = {};
  // Files that may be opened for writing in place (never created).
  std::vector<std::string> writableFiles = {};
  // Programs may run (the host facts' pipelines); else no execution anywhere.
  bool mayExecute = false;
  // The TCP ports connections may go to (Landlock 4 and later); empty: none.
  std::vector<std::uint16_t> connectPorts = {};
  // TCP connections are not restricted by this profile (a later layer does).
  bool anyConnect = false;
  // Signals and abstract Unix sockets only within the process's own Landlock
  // domain and those nested in it (Landlock 6 and later).
  bool scoped = true;
  // RLIMIT_NPROC (processes and threads of the user) and RLIMIT_AS; 0 keeps
  // what was inherited.
  rlim_t maxProcesses = 0;
  rlim_t maxAddressSpace = 0;

  // Test switches: act as on a kernel without Landlock, with a Landlock no
  // newer than the given version, or without seccomp.
  bool landlock = true;
  int maxLandlockAbi = INT_MAX;
  bool seccomp = true;
};

// What is in force after Apply.
struct Report {
  std::string user;  // "_tessaryn-hwd (uid 998, gid 998)", "root"
  bool switchedUser = false;
  bool noCapabilities = false;  // every capability set is empty
  bool noNewPrivs = false;
  bool seccomp = false;
  int landlockAbi = 0;       // the Landlock version used; 0 when none is in force
  bool landlockNet = false;  // TCP binding (and connecting) restricted by Landlock
  bool scoped = false;       // signals and abstract sockets scoped by Landlock
  // The layers not in force, each with why: "landlock (function not implemented)".
  std::vector<std::string> missing;

  // "user _tessaryn-hwd (uid 998, gid 998), no capabilities, no new
  // privileges, seccomp allowlist, landlock 7", then "; not in force: ..."
  // when a layer is missing.
  [[nodiscard]] std::string Text() const;
};

// Applies every layer of `profile` it can to the calling process, taking
// `identity` when the profile is unprivileged (a process that already runs
// as it keeps it). Never fails: a layer that cannot be applied is named in
// Report::missing. Call on the main thread, before other threads exist;
// once per profile (a child may apply its own on top of its parent's:
// filters and Landlock layers stack, the strictest answer holds).
[[nodiscard]] Report Apply(const Profile& profile, const Identity& identity);

// One more Landlock layer that allows TCP connections only to `ports`, for
// a process whose ports are known only once it read its input. Returns
// false (with `why`) when the kernel has no network rules or the layer
// could not be added; nothing else changes then.
[[nodiscard]] bool RestrictConnect(const std::vector<std::uint16_t>& ports, std::string& why);

}  // namespace tessaryn::confine
