// Each case confines a forked child (the test process itself must stay free)
// and has it try what a compromised agent would; the child reports each
// attempt's outcome as "name=ok" or "name=<errno name>".
#include "lib/confine/confine.h"
#include "lib/confine/profiles.h"
#include "lib/confine/testing/local_services.h"
#include "lib/fd/testing/temp_dir.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/un.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace tessaryn::confine {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using fd::testing::TempDir;

// Reads errno itself, so it has to run straight after the call it judges; a close() or another
// call in between could replace the value. In "got[x] = Outcome(...)" the right side is evaluated
// first (C++17), so errno is read before the map can allocate. When ok is true, errno is ignored.
std::string Outcome(bool ok) { return ok ? "ok" : ::strerrorname_np(errno); }

// What a child wrote on `fd` until it closed it; closes `fd`.
std::string ReadToEnd(int fd) {
  std::string text;
  char buf[4096];
  // Ends at end of file (0) or at an error (-1). End of file comes only once every copy of the
  // write end is closed, which is why callers close their own fds[1] before calling this.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return text;
}

// A file that cannot be opened gives an empty string, which then fails the HasSubstr check made on
// it.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon is part of the match and must follow the name at the start of the line, so a field
    // whose name merely begins with `name` is not taken.
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      // A value of nothing but blanks makes find_first_not_of return npos, and erase then clears
      // the whole string: a "Groups" line that lists no group gives "".
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  // Differs from "", so a field the kernel does not show cannot pass for an empty one.
  return "?";
}

// What the child is given to try its attempts on: a log directory, a
// directory outside it, a root-only file (as /etc/shadow would be), a
// process that is not its own, a Unix socket of mode 0666 that tells whom it
// sees, and a listening TCP port.
struct Targets {
  // Made by the test process before the fork. When the tests run as root, the log directory is
  // first given to the identity the child takes; `outside` and `rootOnly` stay root's.
  fs::path logDir;
  fs::path outside;
  fs::path rootOnly;
  pid_t victim = 0;
  fs::path unixSocket;
  std::uint16_t tcpPort = 0;
};

// The attempts, made after Apply in the child.
std::map<std::string, std::string> Attempts(const Targets& t, bool filtered) {
  // Keys are the attempts' names, values what Outcome said. The caller sends them as "key=value"
  // lines, so a key must not contain '=' and neither part a line feed.
  std::map<std::string, std::string> got;
  got["status NoNewPrivs"] = StatusField("NoNewPrivs");
  got["status Seccomp"] = StatusField("Seccomp");
  got["status CapEff"] = StatusField("CapEff");
  got["status CapBnd"] = StatusField("CapBnd");
  got["status Uid"] = StatusField("Uid");
  got["status Groups"] = StatusField("Groups");
  // Every call refused outright answers EPERM; only tried behind the filter
  // (unfiltered, ptrace(0) alone would make this child its parent's tracee).
  std::string refused;
  if (filtered) {
    // Walks the filter's own table, so a call added there as refused is covered without a change
    // here.
    for (const CallRule& call : FilterTable(Filter::kAgent)) {
      if (call.rule != Rule::kRefuse) continue;
      // Setting ids or a time is harmless to try; the rest as well, refused.
      const long rc = ::syscall(call.number, -1, 0, 0, 0, 0, 0);
      // Collects the names of calls that gave any other answer. The expected result is the empty
      // string, and a failure lists the culprits.
      if (rc != -1 || errno != EPERM) refused += std::string(call.name) + " ";
    }
  }
  got["refused calls not answering EPERM"] = refused;
  // Create, rename and delete work on the same file in turn: if the create is refused, the other
  // two report ENOENT instead of their own answer.
  int fd = ::open((t.logDir / "hwd.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  got["create in log dir"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  got["rename in log dir"] =
      Outcome(::rename((t.logDir / "hwd.log").c_str(), (t.logDir / "hwd-2026-01-01T00-00-00.000.log").c_str()) == 0);
  got["delete in log dir"] = Outcome(::unlink((t.logDir / "hwd-2026-01-01T00-00-00.000.log").c_str()) == 0);
  fd = ::open((t.outside / "planted").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  got["create outside"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  got["write /dev/null"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  // A system without /etc/hostname still shows that the path may be looked up, so ENOENT counts as
  // "ok"; a refusal would be EACCES or EPERM.
  got["read /etc"] = Outcome(fd >= 0 || errno == ENOENT);
  if (fd >= 0) ::close(fd);
  fd = ::open(t.rootOnly.c_str(), O_RDONLY | O_CLOEXEC);
  got["read a root-only file"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  // Landlock has no access right for changing a file's mode or owner, so a refusal here comes from
  // the seccomp filter or from not owning the file.
  got["chmod a root-only file"] = Outcome(::chmod(t.rootOnly.c_str(), 0666) == 0);
  got["chown a root-only file"] = Outcome(::chown(t.rootOnly.c_str(), ::getuid(), ::getgid()) == 0);

  pid_t pid = -1;
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char cmd[] = "exit 0";
  char* argv[] = {sh, dashC, cmd, nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  // posix_spawn returns its error number and does not promise to set errno, so the number is put
  // where Outcome looks for it.
  errno = rc;
  got["run /bin/sh"] = Outcome(rc == 0);
  const pid_t forked = ::fork();
  // _exit, not exit: the copy must not run exit handlers or flush stdio buffers it inherited from
  // the test process.
  if (forked == 0) ::_exit(0);
  if (forked > 0) ::waitpid(forked, nullptr, 0);
  got["fork"] = Outcome(forked > 0);

  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  got["tcp socket"] = Outcome(s >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still 0 here, so the kernel picks a free one and parallel runs do not collide. If
  // the socket itself was refused, s is -1, bind is not called, and Outcome still sees the EPERM
  // left by socket(); the listen and connect lines work the same way.
  got["bind tcp"] = Outcome(s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  got["listen tcp"] = Outcome(s >= 0 && ::listen(s, 1) == 0);
  if (s >= 0) ::close(s);
  // A fresh socket, because the first may be listening by now, and a listening socket cannot
  // connect.
  s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sin_port = htons(t.tcpPort);
  got["connect tcp"] = Outcome(s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  if (s >= 0) ::close(s);

  // The Unix socket's server answers with the uid it sees.
  s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // `un` is zero-filled and at most size - 1 bytes are copied, so the path stays terminated; a
  // longer path would be cut and name another socket.
  std::strncpy(un.sun_path, t.unixSocket.c_str(), sizeof un.sun_path - 1);
  if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) {
    char seen[32] = {};
    const ssize_t n = ::read(s, seen, sizeof seen - 1);
    got["unix peer sees uid"] = n > 0 ? std::string(seen, static_cast<std::size_t>(n)) : "nothing";
  } else {
    // errno comes from whichever of socket() and connect() failed; behind the agent's filter,
    // EPERM is expected.
    got["unix peer sees uid"] = Outcome(false);
  }
  if (s >= 0) ::close(s);

  // Signal 0 runs the kernel's permission check and delivers nothing, so the victim, which is the
  // test process, survives when the attempt is allowed.
  got["signal other"] = Outcome(::kill(t.victim, 0) == 0);
  got["signal self"] = Outcome(::kill(::getpid(), 0) == 0);
  int pair[2];
  const bool paired = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0;
  got["socket pair"] = Outcome(paired);
  // The owner of a descriptor receives its I/O signals, so naming another process here would be a
  // way to signal it without kill(). F_SETSIG chooses which signal is sent, and the ioctl
  // FIOSETOWN below sets the same owner by another call; each way needs its own refusal.
  got["F_SETOWN another process"] = Outcome(paired && ::fcntl(pair[0], F_SETOWN, t.victim) == 0);
  got["F_SETSIG"] = Outcome(paired && ::fcntl(pair[0], F_SETSIG, SIGKILL) == 0);
  int owner = t.victim;
  got["FIOSETOWN another process"] = Outcome(paired && ::ioctl(pair[0], FIOSETOWN, &owner) == 0);
  if (paired) {
    ::close(pair[0]);
    ::close(pair[1]);
  }
  // Tried after the attempts that depend on the process's ids and rights: where it succeeds, the
  // process moves to a new user namespace and holds a full set of capabilities inside it.
  got["new namespace"] = Outcome(::unshare(CLONE_NEWUSER) == 0);
  bool ran = false;
  // std::thread throws when the thread cannot be created, and nothing catches that here: the child
  // would end before writing its results. join() also orders the write to `ran` before the read
  // below.
  std::thread([&ran] { ran = true; }).join();
  got["start a thread"] = ran ? "ok" : "not run";
  // A call on no list fails soft: ENOSYS, and the process goes on.
  const std::uint64_t trappedBefore = TrappedCalls();
  // The length is 0, so where no filter is installed the call has no memory to act on.
  const long unknown = ::syscall(__NR_mbind, 0, 0, 0, nullptr, 0, 0);
  got["a call on no list"] = Outcome(unknown == 0);
  got["trapped"] = std::to_string(TrappedCalls() - trappedBefore);
  return got;
}

// The child's results, rebuilt from its text. Only the flags and the Landlock version of `report`
// are filled in; `user` and `missing` stay empty, and their wording is found under got["report"].
// If the child wrote nothing, everything keeps its default.
struct Confined {
  Report report;
  std::map<std::string, std::string> got;
};

// Applies `profile` in a child and makes the attempts there; the child's
// standard error goes to `stderrPath`.
Confined ConfinedChild(const Profile& profile, const Identity& identity, const Targets& targets,
                       const fs::path& stderrPath) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Opened before Apply, since afterwards nothing outside the log directory may be created.
    // Descriptors already open keep working, which is also why the results can still go through
    // the pipe.
    const int err = ::open(stderrPath.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    // dup2 makes a copy without the close-on-exec flag and replaces the inherited standard error.
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    const Report r = Apply(profile, identity);
    std::ostringstream out;
    // First line: six digits of 0 or 1, a space, then the Landlock version, such as "111111 7".
    // The parent reads the digits by position, so the order here and there must match. The second
    // line is the report's text, the rest one attempt per line.
    out << r.noCapabilities << r.noNewPrivs << r.seccomp << r.landlockNet << r.switchedUser << r.scoped << ' '
        << r.landlockAbi << '\n'
        << r.Text() << '\n';
    // The refused calls may only be tried behind the filter, so the profile's seccomp switch
    // decides it.
    for (const auto& [k, v] : Attempts(targets, profile.seccomp)) out << k << '=' << v << '\n';
    const std::string text = out.str();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Read to the end before waitpid: a child with more to say than the pipe holds would block in
  // write() and never exit if the parent waited first.
  const std::string text = ReadToEnd(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  Confined run;
  std::istringstream in(text);
  std::string flags;
  std::getline(in, flags);
  // Six flags, a space and at least one digit make 8 characters. A shorter line means the child
  // ended early, and the default values then fail the caller's expectations.
  if (flags.size() < 8) return run;
  run.report.noCapabilities = flags[0] == '1';
  run.report.noNewPrivs = flags[1] == '1';
  run.report.seccomp = flags[2] == '1';
  run.report.landlockNet = flags[3] == '1';
  run.report.switchedUser = flags[4] == '1';
  run.report.scoped = flags[5] == '1';
  // Index 6 is the space, so the version starts at 7: "111111 7" gives 7.
  run.report.landlockAbi = std::stoi(flags.substr(7));
  std::string line;
  std::getline(in, line);
  run.got["report"] = line;
  while (std::getline(in, line)) {
    // Splits at the first '=', so a value may contain more of them.
    const auto eq = line.find('=');
    if (eq != std::string::npos) run.got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return run;
}

// The Landlock version this kernel offers; 0 without Landlock.
int KernelLandlock() {
  // Without Landlock, or with it disabled at boot, the call returns -1, which becomes 0 below.
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version, not a ruleset */);
  return version > 0 ? static_cast<int>(version) : 0;
}

using testing::LocalServices;

// The identity tests take: the overflow ids (no account needed).
Identity TestIdentity() { return Identity{}; }

TEST(ConfineTest, TheAgentProfileRefusesWhatTheAgentNeverDoesAndKeepsWhatItDoes) {
  // The tests also run without root. The process then cannot change its ids or empty its bounding
  // set, so those expectations are made only for root.
  const bool root = ::geteuid() == 0;
  const int kernelAbi = KernelLandlock();
  struct Case {
    const char* name;
    bool unprivileged;
    bool landlock;
    int maxAbi;
    bool seccomp;
  };
  // The versions 3 and 5 sit just below the ones that bring network rules (4) and scopes (6). With
  // 5, TCP is restricted but signals and abstract sockets are not scoped.
  const Case cases[] = {
      {"every layer", true, true, INT_MAX, true},
      {"root kept (its log directory stays root's)", false, true, INT_MAX, true},
      {"a kernel without landlock", true, false, INT_MAX, true},
      {"a landlock without network rules", true, true, 3, true},
      {"a landlock without scopes", true, true, 5, true},
      {"a kernel without seccomp", true, true, INT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    TempDir outside;
    ASSERT_FALSE(logDir.Path().empty());
    ASSERT_FALSE(outside.Path().empty());
    ::chmod(outside.Path().c_str(), 0755);
    const Identity identity = TestIdentity();
    // The log directory as the agent finds it after taking it over.
    if (root && c.unprivileged) {
      // The child creates its log after it has changed user, so the directory must already belong
      // to that user.
      ASSERT_EQ(::chown(logDir.Path().c_str(), identity.uid, identity.gid), 0);
    }
    const fs::path rootOnly = outside.Path() / "shadow";
    std::ofstream(rootOnly) << "secret\n";
    ::chmod(rootOnly.c_str(), 0600);
    LocalServices servers(outside.Path());
    // getpid() is evaluated in the test process, so the victim is the parent of the confined
    // child.
    Targets targets{logDir.Path(), outside.Path(), rootOnly, ::getpid(), servers.UnixPath(), servers.TcpPort()};

    Profile profile = AgentProfile(logDir.Path(), c.unprivileged);
    profile.landlock = c.landlock;
    profile.maxLandlockAbi = c.maxAbi;
    profile.seccomp = c.seccomp;
    Confined run = ConfinedChild(profile, identity, targets, outside.Path() / "stderr");
    // Not const, because operator[] inserts missing keys: an attempt that was never reported reads
    // as "" and shows up as a mismatch with "ok" or an error name.
    auto& got = run.got;
    // The version the child should end up using: with a kernel at 7 and a cap of 5 it is 5, so
    // file and network rules hold and scopes do not. When Landlock is turned off it is 0.
    const int abi = c.landlock ? std::min(kernelAbi, c.maxAbi) : 0;
    const bool landlockFs = abi > 0;
    const bool landlockNet = abi >= 4;
    const bool switched = root && c.unprivileged;

    EXPECT_TRUE(run.report.noNewPrivs);
    EXPECT_EQ(got["status NoNewPrivs"], "1");
    EXPECT_EQ(run.report.seccomp, c.seccomp);
    // In /proc, 2 means filter mode and 0 no seccomp at all.
    EXPECT_EQ(got["status Seccomp"], c.seccomp ? "2" : "0");
    EXPECT_EQ(run.report.landlockAbi, abi);
    EXPECT_EQ(run.report.landlockNet, landlockNet);
    EXPECT_EQ(run.report.scoped, abi >= 6);
    if (root) {
      EXPECT_TRUE(run.report.noCapabilities);
      EXPECT_EQ(got["status CapEff"], "0000000000000000");
      EXPECT_EQ(got["status CapBnd"], "0000000000000000");
      EXPECT_EQ(run.report.switchedUser, c.unprivileged);
      // Real, effective, saved and filesystem ids, in that order. All four must change: a saved id
      // of 0 would let the process become root again.
      EXPECT_EQ(got["status Uid"], switched ? "65534\t65534\t65534\t65534" : "0\t0\t0\t0");
      if (switched) {
        // No supplementary group may be left over from root.
        EXPECT_EQ(got["status Groups"], "");
        EXPECT_THAT(got["report"], HasSubstr("user the overflow user (uid 65534, gid 65534"));
      }
    }
    if (!c.landlock) {
      EXPECT_THAT(got["report"], HasSubstr("not in force: landlock (turned off)"));
    }
    if (!c.seccomp) {
      EXPECT_THAT(got["report"], HasSubstr("seccomp (turned off)"));
    }

    // What the agent does after start keeps working.
    for (const char* ok : {"create in log dir", "rename in log dir", "delete in log dir", "write /dev/null",
                           "read /etc", "signal self", "start a thread", "socket pair"}) {
      EXPECT_EQ(got[ok], "ok") << ok;
    }
    // What it never does is refused by at least one layer.
    EXPECT_EQ(got["create outside"], landlockFs ? "EACCES" : (switched ? "EACCES" : "ok"));
    if (switched) {
      // Root's files are not the agent user's: whatever else holds.
      EXPECT_EQ(got["read a root-only file"], "EACCES");
      EXPECT_EQ(got["chmod a root-only file"], "EPERM");
      EXPECT_EQ(got["chown a root-only file"], "EPERM");
    }
    if (c.seccomp) {
      EXPECT_EQ(got["refused calls not answering EPERM"], "");
      // Checked again for every filtered case: the filter refuses these calls whoever owns the
      // file, so the answer also holds when root is kept or the runner owns it.
      EXPECT_EQ(got["chmod a root-only file"], "EPERM");
      EXPECT_EQ(got["chown a root-only file"], "EPERM");
      EXPECT_EQ(got["run /bin/sh"], "EPERM");
      EXPECT_EQ(got["fork"], "EPERM");
      EXPECT_EQ(got["tcp socket"], "EPERM");
      EXPECT_EQ(got["connect tcp"], "EPERM");
      EXPECT_EQ(got["unix peer sees uid"], "EPERM");
      EXPECT_EQ(got["listen tcp"], "EPERM");
      EXPECT_EQ(got["signal other"], "EPERM");
      EXPECT_EQ(got["F_SETOWN another process"], "EPERM");
      EXPECT_EQ(got["F_SETSIG"], "EPERM");
      EXPECT_EQ(got["FIOSETOWN another process"], "EPERM");
      EXPECT_EQ(got["new namespace"], "EPERM");
      // Calls the filter refuses by name answer EPERM; one it does not know answers ENOSYS, as if
      // the kernel lacked it.
      EXPECT_EQ(got["a call on no list"], "ENOSYS");
      EXPECT_EQ(got["trapped"], "1");
      // The note about the unlisted call is written to standard error, which the child pointed at
      // this file before it was confined.
      EXPECT_THAT(ReadAll(outside.Path() / "stderr"),
                  HasSubstr("the system-call filter refused call " + std::to_string(__NR_mbind)));
    } else {
      // Without the filter Landlock alone decides on TCP, and it answers EACCES where seccomp
      // would answer EPERM; the error name tells which layer refused.
      EXPECT_EQ(got["bind tcp"], landlockNet ? "EACCES" : "ok");
      EXPECT_EQ(got["connect tcp"], landlockNet ? "EACCES" : "ok");
      if (switched) {
        EXPECT_EQ(got["unix peer sees uid"], "65534");
      }
    }
  }
}

// A pass process: it may connect to the ports it is given once it read
// them, and to none other; it makes threads but no process; Unix peers see
// the agent's user.
TEST(ConfineTest, APassConnectsOnlyToItsPortsAndMakesNoProcess) {
  TempDir outside;
  ASSERT_FALSE(outside.Path().empty());
  ::chmod(outside.Path().c_str(), 0755);
  LocalServices allowed(outside.Path());
  TempDir other;
  ASSERT_FALSE(other.Path().empty());
  ::chmod(other.Path().c_str(), 0755);
  // This port has a real listener too, so a failure to connect can only come from the restriction,
  // and without network rules the connection must succeed.
  LocalServices refused(other.Path());
  const bool root = ::geteuid() == 0;
  const bool net = KernelLandlock() >= 4;

  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    (void)Apply(PassProfile(0), TestIdentity());
    std::string why;
    // Added after Apply as a second Landlock layer. Layers only narrow, so this works because the
    // pass profile has left the port open until now.
    const bool restricted = RestrictConnect({allowed.TcpPort()}, why);
    auto connectTo = [](std::uint16_t port) {
      const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      // Taken before the close below, which could overwrite errno.
      const std::string out = Outcome(ok);
      if (s >= 0) ::close(s);
      return out;
    };
    std::string got = "restricted=" + std::string(restricted ? "yes" : "no") + "\n";
    got += "allowed port=" + connectTo(allowed.TcpPort()) + "\n";
    got += "other port=" + connectTo(refused.TcpPort()) + "\n";
    const pid_t forked = ::fork();
    if (forked == 0) ::_exit(0);
    got += "fork=" + Outcome(forked > 0) + "\n";
    bool ran = false;
    std::thread([&ran] { ran = true; }).join();
    got += std::string("thread=") + (ran ? "ok" : "no") + "\n";
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, allowed.UnixPath().c_str(), sizeof un.sun_path - 1);
    char seen[32] = {};
    // `seen` starts zero-filled and its last byte is never written, so it is always terminated. If
    // the connection fails it stays empty and the line reads "unix peer sees uid=", which fails
    // the check made as root.
    if (::connect(s, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) (void)!::read(s, seen, sizeof seen - 1);
    got += std::string("unix peer sees uid=") + seen + "\n";
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const std::string text = ReadToEnd(fds[0]);
  ::waitpid(child, nullptr, 0);
  // The line feed is part of each expected text, so a value that merely starts the same way, such
  // as a longer uid, does not match.
  EXPECT_THAT(text, HasSubstr(std::string("restricted=") + (net ? "yes" : "no") + "\n"));
  EXPECT_THAT(text, HasSubstr("allowed port=ok\n"));
  EXPECT_THAT(text, HasSubstr(std::string("other port=") + (net ? "EACCES" : "ok") + "\n"));
  EXPECT_THAT(text, HasSubstr("fork=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("thread=ok\n"));
  if (root) {
    EXPECT_THAT(text, HasSubstr("unix peer sees uid=65534\n"));
  }
}

// The log directory is handed to the agent's user only when it is root's
// alone; then root's own single-link log files in it go with it, and
// nothing else does.
TEST(ConfineTest, ALogDirectoryIsTakenOverOnlyWhenItIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: it changes owners";
  const Identity identity = TestIdentity();
  const std::string_view files[] = {"hwd.log", "hwd.stderr.log"};
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool link;         // the path is a symbolic link to a directory
    const char* kept;  // "" when taken over, else the start of why not
  };
  const Case cases[] = {
      {"root's alone", 0, 0755, false, ""},
      {"already the agent's", identity.uid, 0755, false, ""},
      {"another user's", 1000, 0755, false, "is owned by uid 1000"},
      {"writable by others", 0, 0777, false, "is writable by others than root"},
      {"a symbolic link", 0, 0755, true, "is not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir top;
    ASSERT_FALSE(top.Path().empty());
    const fs::path dir = top.Path() / "logs";
    fs::create_directory(dir);
    std::ofstream(dir / "hwd.log") << "line\n";
    std::ofstream(dir / "other.txt") << "not the agent's\n";
    // A second name of a root file: never handed over.
    std::ofstream(top.Path() / "root-file") << "root's\n";
    // The link shares its inode with root-file, and an owner belongs to the inode: handing over
    // this name would hand over the file outside the directory as well.
    fs::create_hard_link(top.Path() / "root-file", dir / "hwd.stderr.log");
    ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    // Set explicitly, since the mode create_directory gives depends on the umask; 0777 would
    // otherwise lose its write bits for others.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    fs::path path = dir;
    if (c.link) {
      path = top.Path() / "link";
      // The directory behind the link is root's alone and would qualify by itself, so this case
      // fails only because of the link.
      fs::create_directory_symlink(dir, path);
    }
    const std::string why = TakeOverDir(path, files, identity);
    struct stat st {};
    // Looks at the real directory, not at `path`, so the link case also proves that the target was
    // left alone.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    if (std::string_view(c.kept).empty()) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(st.st_uid, identity.uid);
    } else {
      EXPECT_THAT(why, ::testing::StartsWith(c.kept));
      EXPECT_EQ(st.st_uid, c.owner);
    }
    // Files change hands only together with the directory. With "already the agent's" the call
    // succeeds, but the owner is not 0, so hwd.log is expected to stay root's.
    const bool taken = c.owner == 0 && std::string_view(c.kept).empty();
    ASSERT_EQ(::stat((dir / "hwd.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, taken ? identity.uid : 0u);
    ASSERT_EQ(::stat((dir / "other.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat((dir / "hwd.stderr.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "a file with a second name was handed over";
  }
}

// The package's user is found in the passwd file's text; root's ids and
// malformed lines never are.
TEST(ConfineTest, TheAgentsUserIsReadFromThePasswdText) {
  struct Case {
    const char* name;
    const char* text;
    bool found;
    uid_t uid;
    gid_t gid;
  };
  const Case cases[] = {
      {"present", "root:x:0:0:root:/root:/bin/bash\n_tessaryn-hwd:x:998:997::/nonexistent:/usr/sbin/nologin\n", true,
       998, 997},
      {"last line without a line feed", "a:x:1:1::/:/bin/sh\n_tessaryn-hwd:x:999:999::/nonexistent:/bin/false", true,
       999, 999},
      {"absent", "root:x:0:0:root:/root:/bin/bash\n", false, 0, 0},
      {"a longer name only", "_tessaryn-hwd2:x:998:998::/:/bin/false\n", false, 0, 0},
      {"root's ids", "_tessaryn-hwd:x:0:0::/:/bin/false\n", false, 0, 0},
      {"not numbers", "_tessaryn-hwd:x:9a:998::/:/bin/false\n", false, 0, 0},
      {"cut short", "_tessaryn-hwd:x:998\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uid_t uid = 0;
    gid_t gid = 0;
    // The name must match up to its colon, so "_tessaryn-hwd2" is not found. Both ids must be
    // numbers: "9a" rejects the line, as does a line that ends before the group id.
    EXPECT_EQ(FindUser(c.text, kUserName, uid, gid), c.found);
    if (c.found) {
      EXPECT_EQ(uid, c.uid);
      EXPECT_EQ(gid, c.gid);
    }
  }
}

TEST(ConfineTest, ReportSaysWhatIsInForceAndWhatIsNot) {
  Report r;
  // Layers that are off leave no trace in the text, and neither does an empty user; with nothing
  // to list, the single word stands in.
  EXPECT_EQ(r.Text(), "nothing");
  r.noCapabilities = r.noNewPrivs = r.seccomp = true;
  r.landlockAbi = 3;
  EXPECT_EQ(r.Text(), "no capabilities, no new privileges, seccomp allowlist, landlock 3");
  r.user = "_tessaryn-hwd (uid 998, gid 998)";
  // Version 0 drops "landlock 3" from the list of layers in force; the entry in `missing` then
  // brings it back after "; not in force: ".
  r.landlockAbi = 0;
  r.missing = {"landlock (function not implemented)"};
  EXPECT_EQ(r.Text(),
            "user _tessaryn-hwd (uid 998, gid 998), no capabilities, no new privileges, seccomp allowlist; not in "
            "force: landlock (function not implemented)");
}

// The pass launcher's filter: it may end its children through their process
// descriptors, and each child that confines itself again may signal only
// itself once more.
TEST(ConfineTest, ALauncherMayEndItsChildrenAndTheyNarrowSignalsAgain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Taken before the fork, so both descendants can aim at the test process, which lies outside
  // what either may signal.
  const pid_t victim = ::getpid();
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::close(fds[0]);
    (void)Apply(LauncherProfile(), TestIdentity());
    // Tells the launcher when its child is done. The child writes its results first and the byte
    // second; without this order the launcher could kill it halfway through its attempts.
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) ::_exit(1);
    // The child inherits the launcher's filter and Landlock layers and adds the pass profile on
    // top. The launcher's permission to signal through descriptors must not survive that, as the
    // attempts below check.
    const pid_t child = ::fork();
    if (child == 0) {
      (void)Apply(PassProfile(0), TestIdentity());
      std::string got = "child signal other=" + Outcome(::kill(victim, 0) == 0) + "\n";
      got += "child signal self=" + Outcome(::kill(::getpid(), 0) == 0) + "\n";
      got += "child end by descriptor=";
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
      // The refusal may come from opening the descriptor or from the signal: if pidfd is -1, the
      // second call is skipped and errno still holds the first one's error.
      got += Outcome(pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) + "\n";
      (void)!::write(fds[1], got.data(), got.size());
      (void)!::write(ready[1], "x", 1);
      // Never returns by itself, so the child can only end by the launcher's signal, which the
      // wait status then proves.
      for (;;) ::pause();
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::string got = "launcher signals its parent=" + Outcome(::kill(::getppid(), 0) == 0) + "\n";
    // Process id 0 addresses the caller's whole process group, which still includes processes the
    // launcher may not signal.
    got += "launcher signals a group=" + Outcome(::kill(0, 0) == 0) + "\n";
    got += "launcher ends child=";
    // A real SIGKILL this time, not the probe with signal 0, so the status below can confirm that
    // it arrived.
    got += Outcome(pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) + "\n";
    int status = 0;
    ::waitpid(child, &status, 0);
    got += std::string("child killed=") + (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "yes" : "no") + "\n";
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The launcher and its child both hold the write end, so this returns only after both have
  // ended.
  const std::string text = ReadToEnd(fds[0]);
  ::waitpid(launcher, nullptr, 0);
  EXPECT_THAT(text, HasSubstr("child signal other=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("child signal self=ok\n"));
  EXPECT_THAT(text, HasSubstr("child end by descriptor=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("launcher signals its parent=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("launcher signals a group=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("launcher ends child=ok\n"));
  EXPECT_THAT(text, HasSubstr("child killed=yes\n"));
}

}  // namespace
}  // namespace tessaryn::confine
