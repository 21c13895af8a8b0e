#include "lib/confine/confine.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "lib/errs/errs.h"
#include "lib/fd/fd.h"

namespace tessaryn::confine {
namespace {

// The kernel's Landlock interface, spelled out here because the system
// headers may predate the versions the running kernel offers (network rules
// came with version 4, scopes with 6). The kernel's ABI does not change.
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
constexpr std::uint64_t kNetConnectTcp = 1ULL << 1;
constexpr std::uint64_t kScopeAbstractUnix = 1ULL << 0;  // version 6
constexpr std::uint64_t kScopeSignal = 1ULL << 1;
constexpr std::uint32_t kCreateRulesetVersion = 1U << 0;
constexpr int kRulePathBeneath = 1;
constexpr int kRuleNetPort = 2;

struct RulesetAttr {
  std::uint64_t handledAccessFs;
  std::uint64_t handledAccessNet;  // read by the kernel only when the size says so
  std::uint64_t scoped;
};

struct [[gnu::packed]] PathBeneathAttr {
  std::uint64_t allowedAccess;
  std::int32_t parentFd;
};

struct NetPortAttr {
  std::uint64_t allowedAccess;
  std::uint64_t port;
};

std::string ErrnoText(int errnum) { return errs::FromErrno(errnum).Text(); }

// Empties the bounding and ambient sets and locks the secure bits, while
// the process still has CAP_SETPCAP (root before the switch); the user
// switch, or capset, empties the rest. Without CAP_SETPCAP (a process that
// runs as the agent's user already) there is nothing left to drop there.
void DropBoundingSet(int& boundingErr) {
  // A root that regains capabilities through exec or setuid would undo the
  // rest; locked so that nothing can turn this back on. The set-user-id
  // fixup stays on and locked: a change of user clears the capabilities.
  (void)::prctl(PR_SET_SECUREBITS,
                SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                    SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED,
                0, 0, 0);
  // Dropped without reading each first: one call per capability, at start.
  // Dropping one that is not in the set succeeds; without CAP_SETPCAP every
  // drop fails, which matters only for one still in the set.
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) == 0) continue;
    const int err = errno;
    if (err == EINVAL) break;  // past the kernel's last capability
    if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) == 1 && boundingErr == 0) boundingErr = err;
  }
  // Older kernels have no ambient set (EINVAL); capset below empties it anyway.
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
}

// Empties the other sets and reads back what holds: only an empty result counts.
bool DropCapabilities(int boundingErr, std::string& why) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) {
    why = "capabilities (capset: " + ErrnoText(errno) + ")";
    return false;
  }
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
  // permitted and inheritable sets, now empty. A bounding set that could
  // not be emptied matters only while the process is root.
  if (boundingErr != 0 && ::getuid() == 0) {
    why = "capabilities (bounding set kept: " + ErrnoText(boundingErr) + ")";
    return false;
  }
  return true;
}

// Takes the identity: no supplementary groups, then group, then user, each
// for all three ids (real, effective, saved), for every thread. Nothing to
// do for a process that runs as it already.
bool SwitchUser(const Identity& identity, std::string& why) {
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  (void)::getresuid(&ruid, &euid, &suid);
  (void)::getresgid(&rgid, &egid, &sgid);
  const bool already = ruid == identity.uid && euid == identity.uid && suid == identity.uid && rgid == identity.gid &&
                       egid == identity.gid && sgid == identity.gid && ::getgroups(0, nullptr) == 0;
  if (already) return true;
  if (::setgroups(0, nullptr) != 0) {
    why = "user (setgroups: " + ErrnoText(errno) + ")";
    return false;
  }
  if (::setresgid(identity.gid, identity.gid, identity.gid) != 0) {
    why = "user (setresgid: " + ErrnoText(errno) + ")";
    return false;
  }
  if (::setresuid(identity.uid, identity.uid, identity.uid) != 0) {
    why = "user (setresuid: " + ErrnoText(errno) + ")";
    return false;
  }
  return true;
}

bool SetLimit(int resource, rlim_t value, const char* name, std::string& why) {
  if (value == 0) return true;
  const rlimit limit{value, value};
  if (::setrlimit(resource, &limit) == 0) return true;
  why = std::string("limits (") + name + ": " + ErrnoText(errno) + ")";
  return false;
}

// The Landlock version this kernel offers, capped by the test switch; 0 with
// `why` set when there is none.
int LandlockAbi(int cap, std::string& why) {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, kCreateRulesetVersion);
  if (version < 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return 0;
  }
  const int abi = static_cast<int>(version < cap ? version : cap);
  if (abi < 1) why = "landlock (not supported by this kernel)";
  return abi < 1 ? 0 : abi;
}

// One layer: `attr` as far as `abi` knows it, the rules `addRules` adds.
template <typename AddRules>
bool RestrictSelf(const RulesetAttr& attr, int abi, AddRules addRules, std::string& why) {
  std::size_t attrSize = sizeof attr.handledAccessFs;
  if (abi >= 4) attrSize = offsetof(RulesetAttr, scoped);
  if (abi >= 6) attrSize = sizeof attr;
  const long rulesetFd = ::syscall(SYS_landlock_create_ruleset, &attr, attrSize, 0);
  if (rulesetFd < 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return false;
  }
  const fd::UniqueFd ruleset(static_cast<int>(rulesetFd));
  addRules(ruleset.Get());
  if (::syscall(SYS_landlock_restrict_self, ruleset.Get(), 0) != 0) {
    why = "landlock (" + ErrnoText(errno) + ")";
    return false;
  }
  return true;
}

void AllowPorts(int ruleset, const std::vector<std::uint16_t>& ports) {
  for (const std::uint16_t port : ports) {
    NetPortAttr rule{kNetConnectTcp, port};
    (void)::syscall(SYS_landlock_add_rule, ruleset, kRuleNetPort, &rule, 0);
  }
}

bool InstallSeccomp(Filter filter, std::string& why) {
  std::vector<sock_filter> program = FilterProgram(filter, ::getpid(), ::getppid());
  if (program.empty()) {
    why = "seccomp (no filter for this architecture)";
    return false;
  }
  InstallTrapHandler();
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
int InstallLandlock(const Profile& profile, Report& report, std::string& why) {
  const int abi = LandlockAbi(profile.maxLandlockAbi, why);
  if (abi == 0) return 0;

  RulesetAttr attr{};
  attr.handledAccessFs = kFsWriteFile | kFsRemoveDir | kFsRemoveFile | kFsMakeChar | kFsMakeDir | kFsMakeReg |
                         kFsMakeSock | kFsMakeFifo | kFsMakeBlock | kFsMakeSym;
  if (!profile.mayExecute) attr.handledAccessFs |= kFsExecute;
  std::uint64_t dirAccess = kFsWriteFile | kFsRemoveFile | kFsMakeReg;
  std::uint64_t fileAccess = kFsWriteFile;
  if (abi >= 2) {
    attr.handledAccessFs |= kFsRefer;
    dirAccess |= kFsRefer;
  }
  if (abi >= 3) {
    attr.handledAccessFs |= kFsTruncate;
    dirAccess |= kFsTruncate;
    fileAccess |= kFsTruncate;
  }
  // No rule allows a port to be bound; connecting only to the ports named.
  if (abi >= 4) attr.handledAccessNet = kNetBindTcp | (profile.anyConnect ? 0 : kNetConnectTcp);
  if (abi >= 6 && profile.scoped) attr.scoped = kScopeAbstractUnix | kScopeSignal;

  auto addRules = [&](int ruleset) {
    auto allow = [&](const std::string& path, int flags, std::uint64_t access) {
      // The directory as the log writer finds it. A missing one grants
      // nothing: the agent cannot start without it anyway.
      const fd::UniqueFd target(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
      if (!target.Valid()) return;
      PathBeneathAttr rule{access, target.Get()};
      (void)::syscall(SYS_landlock_add_rule, ruleset, kRulePathBeneath, &rule, 0);
    };
    if (!profile.writableDir.empty()) allow(profile.writableDir, O_DIRECTORY, dirAccess);
    for (const std::string& file : profile.writableFiles) allow(file, 0, fileAccess);
    if (abi >= 4 && !profile.anyConnect) AllowPorts(ruleset, profile.connectPorts);
  };
  if (!RestrictSelf(attr, abi, addRules, why)) return 0;
  report.landlockNet = abi >= 4;
  report.scoped = abi >= 6 && profile.scoped;
  return abi;
}

}  // namespace

std::string Report::Text() const {
  std::string text;
  auto add = [&text](std::string_view part) {
    if (!text.empty()) text += ", ";
    text += part;
  };
  if (!user.empty()) add("user " + user);
  if (noCapabilities) add("no capabilities");
  if (noNewPrivs) add("no new privileges");
  if (seccomp) add("seccomp allowlist");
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

Report Apply(const Profile& profile, const Identity& identity) {
  Report report;
  std::string why;

  // Without CAP_SYS_ADMIN, both seccomp and Landlock need this first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
    report.noNewPrivs = true;
  } else {
    report.missing.push_back("no new privileges (" + ErrnoText(errno) + ")");
  }

  // Landlock while still root: opening the rules' directory and files must
  // see what root sees.
  if (!profile.landlock) {
    report.missing.emplace_back("landlock (turned off)");
  } else {
    report.landlockAbi = InstallLandlock(profile, report, why);
    if (report.landlockAbi == 0) report.missing.push_back(why);
  }

  // Limits while they may still be set to anything.
  for (const auto& [resource, value, name] : {std::tuple{RLIMIT_NPROC, profile.maxProcesses, "processes"},
                                              std::tuple{RLIMIT_AS, profile.maxAddressSpace, "address space"}}) {
    if (!SetLimit(resource, value, name, why)) report.missing.push_back(why);
  }

  int boundingErr = 0;
  if (!profile.keepCapabilities) DropBoundingSet(boundingErr);
  if (profile.unprivileged) {
    if (SwitchUser(identity, why)) {
      report.switchedUser = true;
    } else {
      report.missing.push_back(why);
    }
  }
  report.user = ::getuid() == 0              ? std::string("root")
                : ::getuid() == identity.uid ? identity.Text()
                                             : "uid " + std::to_string(::getuid());
  if (profile.keepCapabilities) {
    // Asked for: not a missing layer.
  } else if (DropCapabilities(boundingErr, why)) {
    report.noCapabilities = true;
  } else {
    report.missing.push_back(why);
  }

  // Last: the filter refuses calls the steps above make.
  if (!profile.seccomp) {
    report.missing.emplace_back("seccomp (turned off)");
  } else if (profile.filter == Filter::kNone) {
    // Nothing of it was asked for: not a missing layer.
  } else if (InstallSeccomp(profile.filter, why)) {
    report.seccomp = true;
  } else {
    report.missing.push_back(why);
  }
  return report;
}

bool RestrictConnect(const std::vector<std::uint16_t>& ports, std::string& why) {
  const int abi = LandlockAbi(INT_MAX, why);
  if (abi == 0) return false;
  if (abi < 4) {
    why = "landlock (no network rules before version 4)";
    return false;
  }
  RulesetAttr attr{};
  attr.handledAccessNet = kNetConnectTcp;
  return RestrictSelf(
      attr, 4, [&](int ruleset) { AllowPorts(ruleset, ports); }, why);
}

}  // namespace tessaryn::confine
