// The compiled filters, run in user space by the evaluator: each against a
// table of calls and the answers it must give, each program against the
// kernel's checks, and each entry of each table against what its rule means.
#include "lib/confine/filter.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/sockios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/confine/testing/seccomp_eval.h"

namespace tessaryn::confine {
namespace {

using testing::EvalResult;
using testing::Evaluate;
using testing::ProgramError;

// The process ids every program here is built for, and one of neither.
constexpr pid_t kSelf = 4242;
constexpr pid_t kParent = 4000;
constexpr pid_t kOther = 4243;
// Roughly what a thread library passes for an ordinary thread. The kernel demands CLONE_SIGHAND
// with CLONE_THREAD and CLONE_VM with CLONE_SIGHAND, so without one of these the rows would
// describe a call that fails anyway.
constexpr std::uint64_t kThreadFlags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                                       CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
constexpr std::uint64_t kForkFlags = SIGCHLD;
// CLONE_NEWTIME is absent because its bit lies in the low byte of clone's flags, which clone reads
// as the exit signal.
constexpr std::uint64_t kNamespaceFlags[] = {CLONE_NEWNS,   CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                             CLONE_NEWUSER, CLONE_NEWPID,    CLONE_NEWNET};

// Where the kernel reads clone's flags: s390x swaps the first two arguments.
// Stated here, not taken from the filter, so a filter reading the wrong one
// fails the rows that put a namespace bit in the other.
#if defined(__s390x__)
constexpr std::size_t kCloneFlagsArg = 1;
#else
constexpr std::size_t kCloneFlagsArg = 0;
#endif

using Args = std::array<std::uint64_t, 6>;

enum class Answer { kAllow, kRefuse, kUnknown, kDefault };

std::uint32_t ActionOf(Answer a) {
  switch (a) {
    case Answer::kAllow:
      return ActionAllow();
    case Answer::kRefuse:
      return ActionRefuse();
    case Answer::kUnknown:
      return ActionUnknown();
    case Answer::kDefault:
      return ActionDefault();
  }
  return 0;
}

// Readable in a failure message; ENOSYS before the default, which is ENOSYS
// where the default cannot trap.
std::string ActionName(std::uint32_t action) {
  if (action == ActionAllow()) return "allow";
  if (action == ActionRefuse()) return "EPERM";
  if (action == ActionUnknown()) return "ENOSYS";
  if (action == ActionDefault()) return "trap";
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08x", action);
  return hex;
}

struct Call {
  std::string name;
  int nr;
  Args args{};
  std::uint32_t arch = 0;  // 0: NativeArch()
};

// Runs one call through the program and gives the outcome as text. A program the evaluator rejects
// yields its error under a prefix that no action name has, so it fails the comparison with a
// readable reason instead of passing for some action.
std::string Decide(const std::vector<sock_filter>& program, const Call& call) {
  seccomp_data data{};
  data.nr = call.nr;
  data.arch = call.arch != 0 ? call.arch : NativeArch();
  data.instruction_pointer = 0x7f0000401000;
  for (std::size_t i = 0; i < call.args.size(); ++i) data.args[i] = call.args[i];
  const EvalResult r = Evaluate(program, data);
  return r.ok ? ActionName(r.action) : "invalid program: " + r.error;
}

// clone's flags where the kernel reads them, `other` in the other of its
// first two arguments.
Call Clone(const std::string& name, std::uint64_t flags, std::uint64_t other = 0) {
  Call c{"clone " + name, __NR_clone};
  c.args[kCloneFlagsArg] = flags;
  // Turns 0 into 1 and 1 into 0, so `other` lands in the argument a filter with the wrong index
  // would read. With a thread's flags in the right one and CLONE_NEWUSER here, such a filter
  // refuses what must be allowed.
  c.args[1 - kCloneFlagsArg] = other;
  return c;
}

std::string FlagName(std::uint64_t flag) {
  switch (flag) {
    case CLONE_NEWNS:
      return "CLONE_NEWNS";
    case CLONE_NEWCGROUP:
      return "CLONE_NEWCGROUP";
    case CLONE_NEWUTS:
      return "CLONE_NEWUTS";
    case CLONE_NEWIPC:
      return "CLONE_NEWIPC";
    case CLONE_NEWUSER:
      return "CLONE_NEWUSER";
    case CLONE_NEWPID:
      return "CLONE_NEWPID";
    case CLONE_NEWNET:
      return "CLONE_NEWNET";
  }
  return std::to_string(flag);
}

// One call and the answer expected of each filter. ExpectAnswers picks a column through a pointer
// to member, so a new filter needs a column here and a test naming it.
struct Row {
  Call call;
  Answer agent;
  Answer launcher;
  Answer pass;
};

std::vector<Row> Rows() {
  using enum Answer;
  // Widened first, since seccomp_data holds 64-bit arguments. Negation then wraps as a
  // sign-extended pid would: -4243 becomes 0xffffffffffffef6d, whose low half 0xffffef6d is -4243
  // as a pid_t.
  const auto s = static_cast<std::uint64_t>(kSelf);
  const auto o = static_cast<std::uint64_t>(kOther);
  const auto p = static_cast<std::uint64_t>(kParent);
  // The tgkill rows cross their ids: in the agent {4242, 4243} must pass and {4243, 4242} must
  // not, so a filter comparing the second argument fails both. tkill carries a thread id with no
  // process id beside it, and even the process's own id is refused. The i386 rows matter because a
  // number means nothing without its architecture: 11 is execve there and munmap on x86-64. x32
  // calls report the x86-64 architecture, so the extra bit in the number is what tells them apart.
  std::vector<Row> rows = {
    {{"read", __NR_read, {0, 0x1000, 64}}, kAllow, kAllow, kAllow},
    {{"write", __NR_write, {2, 0x1000, 64}}, kAllow, kAllow, kAllow},
    {{"futex", __NR_futex, {0x1000, 0x81, 1}}, kAllow, kAllow, kAllow},
    {{"mmap", __NR_mmap, {0, 4096, 3, 0x22, ~0ULL, 0}}, kAllow, kAllow, kAllow},
    // clone: threads everywhere, forks only in the launcher, namespaces nowhere
    {Clone("thread", kThreadFlags), kAllow, kAllow, kAllow},
    {Clone("fork", kForkFlags), kRefuse, kAllow, kRefuse},
    {Clone("vfork", CLONE_VM | CLONE_VFORK | SIGCHLD), kRefuse, kAllow, kRefuse},
    {Clone("thread, CLONE_NEWUSER's bit in the other argument", kThreadFlags, CLONE_NEWUSER), kAllow, kAllow, kAllow},
    {Clone("fork, every namespace bit in the other argument", kForkFlags, ~0ULL), kRefuse, kAllow, kRefuse},
    {Clone("fork, a thread's flags in the other argument", kForkFlags, kThreadFlags), kRefuse, kAllow, kRefuse},
    {{"clone3", __NR_clone3, {0x1000, 88}}, kUnknown, kUnknown, kUnknown},
    // signals: the agent and a pass to themselves only; the launcher to
    // its passes too, never to its parent or a group
    {{"kill self", __NR_kill, {s, SIGTERM}}, kAllow, kAllow, kAllow},
    {{"kill other", __NR_kill, {o, SIGTERM}}, kRefuse, kAllow, kRefuse},
    {{"kill parent", __NR_kill, {p, SIGTERM}}, kRefuse, kRefuse, kRefuse},
    {{"kill own group", __NR_kill, {0, SIGTERM}}, kRefuse, kRefuse, kRefuse},
    {{"kill another group", __NR_kill, {-o, SIGTERM}}, kRefuse, kRefuse, kRefuse},
    {{"kill everyone", __NR_kill, {~0ULL, SIGKILL}}, kRefuse, kRefuse, kRefuse},
    {{"tgkill self", __NR_tgkill, {s, s + 1, SIGUSR1}}, kAllow, kAllow, kAllow},
    {{"tgkill other", __NR_tgkill, {o, s, SIGUSR1}}, kRefuse, kAllow, kRefuse},
    {{"tgkill parent", __NR_tgkill, {p, p, SIGUSR1}}, kRefuse, kRefuse, kRefuse},
    {{"rt_sigqueueinfo self", __NR_rt_sigqueueinfo, {s, SIGUSR1, 0x1000}}, kAllow, kAllow, kAllow},
    {{"rt_sigqueueinfo other", __NR_rt_sigqueueinfo, {o, SIGUSR1, 0x1000}}, kRefuse, kAllow, kRefuse},
    {{"rt_sigqueueinfo parent", __NR_rt_sigqueueinfo, {p, SIGUSR1, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"rt_tgsigqueueinfo self", __NR_rt_tgsigqueueinfo, {s, s, SIGUSR1, 0x1000}}, kAllow, kAllow, kAllow},
    {{"rt_tgsigqueueinfo other", __NR_rt_tgsigqueueinfo, {o, s, SIGUSR1, 0x1000}}, kRefuse, kAllow, kRefuse},
    {{"rt_tgsigqueueinfo parent", __NR_rt_tgsigqueueinfo, {p, p, SIGUSR1, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"tkill own thread", __NR_tkill, {s, SIGUSR1}}, kRefuse, kRefuse, kRefuse},
    {{"pidfd_send_signal", __NR_pidfd_send_signal, {5, SIGKILL, 0, 0}}, kRefuse, kAllow, kRefuse},
    {{"pidfd_open", __NR_pidfd_open, {o, 0}}, kRefuse, kAllow, kRefuse},
    {{"wait4", __NR_wait4, {o, 0, 0, 0}}, kDefault, kAllow, kDefault},
    // fcntl and ioctl: nothing that points a signal at a process or types into a terminal
    {{"fcntl F_SETOWN", __NR_fcntl, {3, F_SETOWN, o}}, kRefuse, kRefuse, kRefuse},
    {{"fcntl F_SETOWN_EX", __NR_fcntl, {3, F_SETOWN_EX, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"fcntl F_SETSIG", __NR_fcntl, {3, F_SETSIG, SIGUSR1}}, kRefuse, kRefuse, kRefuse},
    {{"fcntl F_GETFL", __NR_fcntl, {3, F_GETFL}}, kAllow, kAllow, kAllow},
    {{"fcntl F_SETFL", __NR_fcntl, {3, F_SETFL, O_NONBLOCK}}, kAllow, kAllow, kAllow},
    {{"ioctl FIOSETOWN", __NR_ioctl, {3, FIOSETOWN, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"ioctl SIOCSPGRP", __NR_ioctl, {3, SIOCSPGRP, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"ioctl TIOCSTI", __NR_ioctl, {0, TIOCSTI, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"ioctl TIOCLINUX", __NR_ioctl, {0, TIOCLINUX, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"ioctl FIONREAD", __NR_ioctl, {3, FIONREAD, 0x1000}}, kAllow, kAllow, kAllow},
    // sockets: the agent makes pairs only; a pass connects
    {{"socket AF_INET", __NR_socket, {AF_INET, SOCK_STREAM, 0}}, kRefuse, kAllow, kAllow},
    {{"socket AF_INET6", __NR_socket, {AF_INET6, SOCK_STREAM, 0}}, kRefuse, kAllow, kAllow},
    {{"socket AF_NETLINK", __NR_socket, {AF_NETLINK, SOCK_RAW, 0}}, kRefuse, kAllow, kAllow},
    {{"socket AF_UNIX", __NR_socket, {AF_UNIX, SOCK_STREAM, 0}}, kRefuse, kAllow, kAllow},
    {{"socket AF_PACKET", __NR_socket, {AF_PACKET, SOCK_RAW, 0}}, kRefuse, kRefuse, kRefuse},
    {{"socketpair AF_UNIX", __NR_socketpair, {AF_UNIX, SOCK_STREAM, 0, 0x1000}}, kAllow, kAllow, kAllow},
    {{"socketpair AF_INET", __NR_socketpair, {AF_INET, SOCK_STREAM, 0, 0x1000}}, kRefuse, kRefuse, kRefuse},
    {{"connect", __NR_connect, {3, 0x1000, 16}}, kRefuse, kAllow, kAllow},
    {{"bind", __NR_bind, {3, 0x1000, 16}}, kRefuse, kRefuse, kRefuse},
    // limits: its own only
    {{"prlimit64 pid 0", __NR_prlimit64, {0, RLIMIT_NOFILE, 0, 0x1000}}, kAllow, kAllow, kAllow},
    {{"prlimit64 self", __NR_prlimit64, {s, RLIMIT_NOFILE, 0, 0x1000}}, kAllow, kAllow, kAllow},
    {{"prlimit64 other", __NR_prlimit64, {o, RLIMIT_NOFILE, 0x1000, 0}}, kRefuse, kRefuse, kRefuse},
    // what differs between the processes
    {{"unlinkat", __NR_unlinkat, {3, 0x1000, 0}}, kAllow, kDefault, kDefault},
    {{"seccomp", __NR_seccomp, {1, 0, 0x1000}}, kDefault, kAllow, kAllow},
    // never made, refused quietly
    {{"execve", __NR_execve, {0x1000, 0x2000, 0x3000}}, kRefuse, kRefuse, kRefuse},
    {{"execveat", __NR_execveat, {3, 0x1000, 0x2000, 0x3000, 0}}, kRefuse, kRefuse, kRefuse},
    {{"ptrace", __NR_ptrace, {16, o}}, kRefuse, kRefuse, kRefuse},
    {{"unshare", __NR_unshare, {CLONE_NEWUSER}}, kRefuse, kRefuse, kRefuse},
    {{"kexec_load", __NR_kexec_load, {0, 0, 0, 0}}, kRefuse, kRefuse, kRefuse},
    // on no list: the default
    {{"personality", __NR_personality, {0}}, kDefault, kDefault, kDefault},
    {{"number 999", 999}, kDefault, kDefault, kDefault},
    // other entry points: ENOSYS whatever the number
    {{"i386 read (3)", 3, {0, 0x1000, 64}, AUDIT_ARCH_I386}, kUnknown, kUnknown, kUnknown},
    {{"i386 execve (11)", 11, {0x1000}, AUDIT_ARCH_I386}, kUnknown, kUnknown, kUnknown},
    {{"i386 with this architecture's read", __NR_read, {0, 0x1000, 64}, AUDIT_ARCH_I386}, kUnknown, kUnknown, kUnknown},
#if !defined(__aarch64__)
    {{"aarch64 read (63)", 63, {0, 0x1000, 64}, AUDIT_ARCH_AARCH64}, kUnknown, kUnknown, kUnknown},
#endif
#if defined(__x86_64__)
    {{"x32 read", __X32_SYSCALL_BIT | __NR_read, {0, 0x1000, 64}}, kUnknown, kUnknown, kUnknown},
    {{"x32 execve", __X32_SYSCALL_BIT | __NR_execve, {0x1000}}, kUnknown, kUnknown, kUnknown},
#endif
  };
  // Adds 14 rows, a fork and a thread for each of the seven flags, so a mask missing one bit fails
  // by name. On x86-64 the fork with CLONE_NEWUSER has flags 0x10000000 | 0x11 = 0x10000011, which
  // the launcher must refuse although it allows 0x11 alone.
  for (const std::uint64_t flag : kNamespaceFlags) {
    rows.push_back({Clone("fork, " + FlagName(flag), kForkFlags | flag), kRefuse, kRefuse, kRefuse});
    rows.push_back({Clone("thread, " + FlagName(flag), kThreadFlags | flag), kRefuse, kRefuse, kRefuse});
  }
  return rows;
}

// Checks one filter against one column of the table. The caller must pass the column that belongs
// to the filter; nothing here ties the two together.
void ExpectAnswers(Filter filter, Answer Row::*column) {
  if (NativeArch() == 0) GTEST_SKIP() << "no filter on this architecture";
  const std::vector<sock_filter> program = FilterProgram(filter, kSelf, kParent);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.call.name);
    // Compared by name, so a failure reads as EPERM against allow. Where the default is ENOSYS, a
    // row expecting kDefault cannot be told from one expecting kUnknown. A mismatch does not stop
    // the loop, so one run lists all the wrong rows.
    EXPECT_EQ(Decide(program, row.call), ActionName(ActionOf(row.*column)));
  }
}

TEST(FilterTest, AgentAnswers) { ExpectAnswers(Filter::kAgent, &Row::agent); }
TEST(FilterTest, LauncherAnswers) { ExpectAnswers(Filter::kLauncher, &Row::launcher); }
TEST(FilterTest, PassAnswers) { ExpectAnswers(Filter::kPass, &Row::pass); }

// kNone is left out: it yields an empty program, which the evaluator rejects for its length, so
// the loops below could not run it.
constexpr Filter kFilters[] = {Filter::kAgent, Filter::kLauncher, Filter::kPass};

std::string FilterName(Filter f) {
  switch (f) {
    case Filter::kNone:
      return "none";
    case Filter::kAgent:
      return "agent";
    case Filter::kLauncher:
      return "launcher";
    case Filter::kPass:
      return "pass";
  }
  return "?";
}

TEST(FilterTest, ProgramsPassTheKernelsChecks) {
  if (NativeArch() == 0) GTEST_SKIP() << "no filter on this architecture";
  EXPECT_TRUE(FilterProgram(Filter::kNone, kSelf).empty());
  // The two sides are worked out separately. If they disagreed, the clone rows would put their
  // flags in an argument the filter does not read.
  EXPECT_EQ(CloneFlagsArg(), static_cast<int>(kCloneFlagsArg));
  for (const Filter filter : kFilters) {
    // The program is built for one pid, so the ends of the range are tried as well: 1, which the
    // first process of a pid namespace has, and the largest pid_t.
    for (const pid_t self : {1, kSelf, INT_MAX}) {
      SCOPED_TRACE(FilterName(filter) + " for pid " + std::to_string(self));
      const std::vector<sock_filter> program = FilterProgram(filter, self, kParent);
      EXPECT_LE(program.size(), std::size_t{BPF_MAXINSNS});
      EXPECT_EQ(ProgramError(program), "");
    }
  }
}

// What each rule means, as calls with arguments and answers; the number is
// the table entry's.
struct Probe {
  const char* name;
  Args args;
  Answer answer;
};

// Gives the calls that pin down one rule. A rule that looks at arguments has at least one allowed
// and one refused probe, so compiling it as a plain allow or a plain refusal fails. The probes
// assume a program built with kSelf and kParent.
std::vector<Probe> Probes(Rule rule) {
  using enum Answer;
  const auto s = static_cast<std::uint64_t>(kSelf);
  const auto o = static_cast<std::uint64_t>(kOther);
  const auto p = static_cast<std::uint64_t>(kParent);
  const auto clone = [](std::uint64_t flags) {
    Args a{};
    a[kCloneFlagsArg] = flags;
    return a;
  };
  // Arguments an argument-blind rule must not look at.
  const Args junk = {o, F_SETOWN, CLONE_NEWUSER, o, AF_PACKET, ~0ULL};
  switch (rule) {
    case Rule::kAllow:
      return {{"any", {}, kAllow}, {"junk", junk, kAllow}};
    case Rule::kRefuse:
      return {{"any", {}, kRefuse}, {"junk", junk, kRefuse}};
    case Rule::kUnknown:
      return {{"any", {}, kUnknown}, {"junk", junk, kUnknown}};
    // The third probe has all the thread bits and one more, so finding the thread flags set is not
    // enough: the namespace bits must be clear as well.
    case Rule::kThreadsOnly:
      return {{"thread", clone(kThreadFlags), kAllow},
              {"fork", clone(kForkFlags), kRefuse},
              {"thread in a new network namespace", clone(kThreadFlags | CLONE_NEWNET), kRefuse}};
    case Rule::kNoNamespaces:
      return {{"thread", clone(kThreadFlags), kAllow},
              {"fork", clone(kForkFlags), kAllow},
              {"fork in a new pid namespace", clone(kForkFlags | CLONE_NEWPID), kRefuse}};
    // 0 is refused although it is no other process's id: to kill it means the caller's whole
    // process group.
    case Rule::kSelfOnly:
      return {{"self", {s, SIGTERM}, kAllow}, {"other", {o, SIGTERM}, kRefuse}, {"0", {0, SIGTERM}, kRefuse}};
    // Refusing the parent's id alone would not do: 0, a negative id and -1 address groups or all
    // processes, and the parent can be among them. So the rule has to look at the sign as well as
    // at equality.
    case Rule::kNotParent:
      return {{"self", {s, SIGTERM}, kAllow}, {"other", {o, SIGTERM}, kAllow},     {"parent", {p, SIGTERM}, kRefuse},
              {"0", {0, SIGTERM}, kRefuse},   {"a group", {-o, SIGTERM}, kRefuse}, {"-1", {~0ULL, SIGTERM}, kRefuse}};
    // Unlike kSelfOnly this lets 0 through: to prlimit64 a pid of 0 is the calling process.
    case Rule::kSelfOrZero:
      return {{"self", {s}, kAllow}, {"0", {0}, kAllow}, {"other", {o}, kRefuse}};
    case Rule::kUnixOnly:
      return {{"AF_UNIX", {AF_UNIX}, kAllow}, {"AF_INET", {AF_INET}, kRefuse}};
    case Rule::kNetworkDomain:
      return {{"AF_UNIX", {AF_UNIX}, kAllow},
              {"AF_INET", {AF_INET}, kAllow},
              {"AF_INET6", {AF_INET6}, kAllow},
              {"AF_NETLINK", {AF_NETLINK}, kAllow},
              {"AF_PACKET", {AF_PACKET}, kRefuse}};
    // The command is the second argument; the descriptor before it is filler. F_SETOWN and
    // F_SETOWN_EX choose who gets a descriptor's signals and F_SETSIG which signal, so together
    // they could signal a process without any kill call.
    case Rule::kNoSignalOwner:
      return {{"F_SETOWN", {3, F_SETOWN}, kRefuse},
              {"F_SETOWN_EX", {3, F_SETOWN_EX}, kRefuse},
              {"F_SETSIG", {3, F_SETSIG}, kRefuse},
              {"F_GETFL", {3, F_GETFL}, kAllow}};
    // FIOSETOWN and SIOCSPGRP set a socket's signal owner as F_SETOWN does, so refusing the fcntl
    // commands alone would leave this way open. TIOCSTI and TIOCLINUX can put input into a
    // terminal. FIONREAD checks that an ordinary request still passes.
    case Rule::kSafeIoctl:
      return {{"FIOSETOWN", {3, FIOSETOWN}, kRefuse},
              {"SIOCSPGRP", {3, SIOCSPGRP}, kRefuse},
              {"TIOCSTI", {0, TIOCSTI}, kRefuse},
              {"TIOCLINUX", {0, TIOCLINUX}, kRefuse},
              {"FIONREAD", {3, FIONREAD}, kAllow}};
  }
  // A rule without a case gives no probes, and its entries would go through the table test with
  // nothing checked, so a new rule needs its case above.
  return {};
}

// The first entry for a number is the one in force: a later entry for the
// same number never answers.
TEST(FilterTest, EveryTableEntryAnswersAsItsRuleSays) {
  if (NativeArch() == 0) GTEST_SKIP() << "no filter on this architecture";
  for (const Filter filter : kFilters) {
    const std::vector<sock_filter> program = FilterProgram(filter, kSelf, kParent);
    std::set<long> seen;
    for (const CallRule& entry : FilterTable(filter)) {
      // insert reports false for a number already seen. With one number listed as kAllow and later
      // as kRefuse, only the kAllow probes run.
      if (!seen.insert(entry.number).second) continue;
      for (const Probe& probe : Probes(entry.rule)) {
        SCOPED_TRACE(FilterName(filter) + ": " + entry.name + ", " + probe.name);
        const Call call{entry.name, static_cast<int>(entry.number), probe.args};
        EXPECT_EQ(Decide(program, call), ActionName(ActionOf(probe.answer)));
      }
    }
  }
}

// The program searches the numbers: each number off the table, those beside
// an entry and past both ends included, takes the default, whatever the
// number of entries on either side of it.
TEST(FilterTest, EveryNumberOffTheTableTakesTheDefault) {
  if (NativeArch() == 0) GTEST_SKIP() << "no filter on this architecture";
  for (const Filter filter : kFilters) {
    const std::vector<sock_filter> program = FilterProgram(filter, kSelf, kParent);
    std::set<long> listed;
    for (const CallRule& entry : FilterTable(filter)) listed.insert(entry.number);
    // Ends the test on an empty table, because reading *rbegin() of an empty set is undefined. In
    // a filled one it is the highest number, as a set keeps its elements in order.
    ASSERT_FALSE(listed.empty());
    // Tries each gap from 0 to 64 past the highest entry. With entries 0, 1 and 3 that is 2 and
    // then 4 to 67, so a search that goes wrong beside an entry meets a number that shows it.
    for (long number = 0; number <= *listed.rbegin() + 64; ++number) {
      if (listed.contains(number)) continue;
      SCOPED_TRACE(FilterName(filter) + ": number " + std::to_string(number));
      const Call call{"off the table", static_cast<int>(number), {}};
      EXPECT_EQ(Decide(program, call), ActionName(ActionOf(Answer::kDefault)));
    }
  }
}

// The evaluator itself: it must refuse what the kernel refuses and compute
// what the kernel computes, or the tables above prove nothing.
TEST(SeccompEvalTest, ChecksAndRunsLikeTheKernel) {
  constexpr std::uint16_t kLdAbs = BPF_LD | BPF_W | BPF_ABS;
  constexpr std::uint32_t kNr = offsetof(seccomp_data, nr);
  constexpr std::uint32_t kArch = offsetof(seccomp_data, arch);
  // An argument is 64 bits wide but a load takes 32. args starts at offset 16, so args[1] is at
  // 24; its low half is at 24 on a little-endian machine and at 28 on a big-endian one.
  constexpr std::uint32_t kArg1Low =
      offsetof(seccomp_data, args) + 8 + (std::endian::native == std::endian::big ? 4 : 0);
  struct Case {
    const char* name;
    std::vector<sock_filter> program;
    std::string want;  // the action in hex, or the start of the error
  };
  // A jump lands at its own index + 1 + its offset: in the three-instruction case the false branch
  // of instruction 1 goes to 3, one past the last. seccomp_data is 64 bytes, so 60 is the last
  // loadable offset, and scratch slots run from 0 to 15. The accumulator starts at 0, so the case
  // with the missing store would take the storing branch if run; it must be rejected still,
  // because the check covers both branches.
  const Case cases[] = {
      {"empty", {}, "length 0"},
      {"too long", std::vector<sock_filter>(BPF_MAXINSNS + 1, BPF_STMT(BPF_RET | BPF_K, 0)), "length 4097"},
      {"longest", std::vector<sock_filter>(BPF_MAXINSNS, BPF_STMT(BPF_RET | BPF_K, 7)), "0x00000007"},
      {"no return last", {BPF_STMT(kLdAbs, kNr)}, "instruction 0: the last"},
      {"conditional jump past the end",
       {BPF_STMT(kLdAbs, kNr), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1), BPF_STMT(BPF_RET | BPF_K, 0)},
       "instruction 1: jump past"},
      {"jump past the end", {BPF_STMT(BPF_JMP | BPF_JA, 1), BPF_STMT(BPF_RET | BPF_K, 0)}, "instruction 0: jump past"},
      {"unaligned load", {BPF_STMT(kLdAbs, 2), BPF_STMT(BPF_RET | BPF_A, 0)}, "instruction 0: load"},
      {"load past seccomp_data", {BPF_STMT(kLdAbs, 64), BPF_STMT(BPF_RET | BPF_A, 0)}, "instruction 0: load"},
      {"half-word load",
       {BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
       "instruction 0: opcode"},
      {"modulo", {BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, 3), BPF_STMT(BPF_RET | BPF_A, 0)}, "instruction 0: opcode"},
      {"division by constant zero",
       {BPF_STMT(BPF_ALU | BPF_DIV | BPF_K, 0), BPF_STMT(BPF_RET | BPF_A, 0)},
       "instruction 0: division"},
      {"scratch read on a path that did not store",
       {BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), BPF_STMT(BPF_ST, 3), BPF_STMT(BPF_LD | BPF_MEM, 3),
        BPF_STMT(BPF_RET | BPF_A, 0)},
       "instruction 2: scratch"},
      {"scratch out of range", {BPF_STMT(BPF_ST, 16), BPF_STMT(BPF_RET | BPF_A, 0)}, "instruction 0: scratch"},
      // nr 5, arch 0xc000003e, args[1] 0x14: computes nr * 7 + 1 through scratch and X
      {"arithmetic, X and scratch",
       {BPF_STMT(kLdAbs, kNr), BPF_STMT(BPF_ALU | BPF_MUL | BPF_K, 7), BPF_STMT(BPF_ST, 0),
        BPF_STMT(BPF_LDX | BPF_IMM, 1), BPF_STMT(BPF_LD | BPF_MEM, 0), BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
        BPF_STMT(BPF_RET | BPF_A, 0)},
       "0x00000024"},
      {"jumps: arch, JGT, JSET on X",
       {BPF_STMT(kLdAbs, kArch), BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xc000003e, 1, 0), BPF_STMT(BPF_RET | BPF_K, 1),
        BPF_STMT(kLdAbs, kNr), BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 5, 0, 1), BPF_STMT(BPF_RET | BPF_K, 2),
        BPF_STMT(BPF_MISC | BPF_TAX, 0), BPF_STMT(kLdAbs, kArg1Low), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_X, 0, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 3), BPF_STMT(BPF_RET | BPF_K, 4)},
       "0x00000004"},
      {"division by zero in X returns 0",
       {BPF_STMT(BPF_LD | BPF_IMM, 9), BPF_STMT(BPF_ALU | BPF_DIV | BPF_X, 0), BPF_STMT(BPF_RET | BPF_K, 5)},
       "0x00000000"},
  };
  // Input for the cases that run. Arithmetic: 5 * 7 + 1 = 36 = 0x24. Jumps: the architecture
  // matches, 5 > 5 is false and skips the return of 2, then 0x14 & 5 = 4 is not zero and skips the
  // return of 3, leaving 4. Division: X starts at 0, and 9 / 0 ends the program with 0 before its
  // return of 5.
  seccomp_data data{};
  data.nr = 5;
  data.arch = 0xc000003e;
  data.args[1] = 0x14;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EvalResult r = Evaluate(c.program, data);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", r.action);
    const std::string got = r.ok ? hex : r.error;
    // An error matches by its beginning, so the rest of its message may change. An action has ten
    // characters on both sides, so there the comparison is exact.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
  }
}

}  // namespace
}  // namespace tessaryn::confine
