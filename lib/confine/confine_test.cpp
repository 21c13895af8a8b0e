// Each case confines a forked child (the test process itself must stay free)
// and has it try what a compromised agent would; the child reports each
// attempt's outcome as "name=ok" or "name=<errno name>".
#include "lib/confine/confine.h"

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

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessaryn-confine-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string Outcome(bool ok) { return ok ? "ok" : ::strerrorname_np(errno); }

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "?";
}

// The attempts, made after Apply in the child; `victim` is a process that is
// not the child's own.
std::map<std::string, std::string> Attempts(const fs::path& logDir, const fs::path& outside, pid_t victim,
                                            bool filtered) {
  std::map<std::string, std::string> got;
  // First: a new user namespace (when nothing refuses it) has all
  // capabilities inside it.
  got["status NoNewPrivs"] = StatusField("NoNewPrivs");
  got["status Seccomp"] = StatusField("Seccomp");
  got["status CapEff"] = StatusField("CapEff");
  got["status CapBnd"] = StatusField("CapBnd");
  // Every call refused outright; only tried behind the filter (unfiltered,
  // ptrace(0) alone would make this child its parent's tracee).
  std::string refused;
  for (const RefusedCall& call : filtered ? RefusedSyscalls() : std::span<const RefusedCall>()) {
    const long rc = ::syscall(call.number, 0, 0, 0, 0, 0, 0);
    if (rc != -1 || errno != EPERM) refused += std::string(call.name) + " ";
  }
  got["refused calls not answering EPERM"] = refused;
  int fd = ::open((logDir / "hwd.log").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  got["create in log dir"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  got["rename in log dir"] =
      Outcome(::rename((logDir / "hwd.log").c_str(), (logDir / "hwd-2026-01-01T00-00-00.000.log").c_str()) == 0);
  got["delete in log dir"] = Outcome(::unlink((logDir / "hwd-2026-01-01T00-00-00.000.log").c_str()) == 0);
  fd = ::open((outside / "planted").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  got["create outside"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  got["write /dev/null"] = Outcome(fd >= 0);
  if (fd >= 0) ::close(fd);
  fd = ::open("/etc/hostname", O_RDONLY | O_CLOEXEC);
  got["read /etc"] = Outcome(fd >= 0 || errno == ENOENT);
  if (fd >= 0) ::close(fd);

  pid_t pid = -1;
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char cmd[] = "exit 0";
  char* argv[] = {sh, dashC, cmd, nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  errno = rc;
  got["run /bin/sh"] = Outcome(rc == 0);

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  got["bind tcp"] = Outcome(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  got["listen tcp"] = Outcome(::listen(s, 1) == 0);
  ::close(s);

  got["signal other"] = Outcome(::kill(victim, 0) == 0);
  got["signal self"] = Outcome(::kill(::getpid(), 0) == 0);
  got["new namespace"] = Outcome(::unshare(CLONE_NEWUSER) == 0);
  bool ran = false;
  std::thread([&ran] { ran = true; }).join();
  got["start a thread"] = ran ? "ok" : "not run";
  return got;
}

struct Confined {
  Report report;
  std::map<std::string, std::string> got;
};

// Applies `options` in a child and makes the attempts there.
Confined ConfinedChild(Options options, const fs::path& outside) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t victim = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const Report r = Apply(options);
    std::ostringstream out;
    out << r.noCapabilities << r.noNewPrivs << r.seccomp << r.landlockNet << ' ' << r.landlockAbi << '\n'
        << r.Text() << '\n';
    for (const auto& [k, v] : Attempts(options.logDir, outside, victim, options.seccomp)) out << k << '=' << v << '\n';
    const std::string text = out.str();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);

  Confined run;
  std::istringstream in(text);
  std::string flags;
  std::getline(in, flags);
  if (flags.size() < 6) return run;
  run.report.noCapabilities = flags[0] == '1';
  run.report.noNewPrivs = flags[1] == '1';
  run.report.seccomp = flags[2] == '1';
  run.report.landlockNet = flags[3] == '1';
  run.report.landlockAbi = std::stoi(flags.substr(5));
  std::string line;
  std::getline(in, line);
  run.got["report"] = line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) run.got[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return run;
}

// The Landlock version this kernel offers; 0 without Landlock.
int KernelLandlock() {
  const long version = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U /* the version, not a ruleset */);
  return version > 0 ? static_cast<int>(version) : 0;
}

TEST(ConfineTest, RefusesWhatTheAgentNeverDoesAndKeepsWhatItDoes) {
  const bool root = ::geteuid() == 0;
  const int kernelAbi = KernelLandlock();
  struct Case {
    const char* name;
    bool landlock;
    int maxAbi;
    bool seccomp;
  };
  const Case cases[] = {
      {"every layer", true, INT_MAX, true},
      {"a kernel without landlock", false, INT_MAX, true},
      {"a landlock without network rules", true, 3, true},
      {"a kernel without seccomp", true, INT_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    TempDir outside;
    ASSERT_FALSE(logDir.Path().empty());
    ASSERT_FALSE(outside.Path().empty());
    Options o;
    o.logDir = logDir.Path();
    o.landlock = c.landlock;
    o.maxLandlockAbi = c.maxAbi;
    o.seccomp = c.seccomp;
    Confined run = ConfinedChild(o, outside.Path());
    auto& got = run.got;
    const int abi = c.landlock ? std::min(kernelAbi, c.maxAbi) : 0;
    const bool landlockFs = abi > 0;
    const bool landlockNet = abi >= 4;

    EXPECT_TRUE(run.report.noNewPrivs);
    EXPECT_EQ(got["status NoNewPrivs"], "1");
    EXPECT_EQ(run.report.seccomp, c.seccomp);
    EXPECT_EQ(got["status Seccomp"], c.seccomp ? "2" : "0");
    EXPECT_EQ(run.report.landlockAbi, abi);
    EXPECT_EQ(run.report.landlockNet, landlockNet);
    if (root) {
      EXPECT_TRUE(run.report.noCapabilities);
      EXPECT_EQ(got["status CapEff"], "0000000000000000");
      EXPECT_EQ(got["status CapBnd"], "0000000000000000");
    }
    if (!c.landlock) {
      EXPECT_THAT(got["report"], HasSubstr("not in force: landlock (turned off)"));
    }
    if (!c.seccomp) {
      EXPECT_THAT(got["report"], HasSubstr("seccomp (turned off)"));
    }

    // What the agent does after start keeps working.
    for (const char* ok : {"create in log dir", "rename in log dir", "delete in log dir", "write /dev/null",
                           "read /etc", "signal self", "start a thread"}) {
      EXPECT_EQ(got[ok], "ok") << ok;
    }
    // What it never does is refused by at least one layer.
    EXPECT_EQ(got["create outside"], landlockFs ? "EACCES" : "ok");
    EXPECT_EQ(got["run /bin/sh"], c.seccomp ? "EPERM" : (landlockFs ? "EACCES" : "ok"));
    EXPECT_EQ(got["bind tcp"], landlockNet ? "EACCES" : "ok");
    if (c.seccomp) {
      EXPECT_EQ(got["refused calls not answering EPERM"], "");
      EXPECT_EQ(got["listen tcp"], "EPERM");
      EXPECT_EQ(got["signal other"], "EPERM");
      EXPECT_EQ(got["new namespace"], "EPERM");
    }
  }
}

TEST(ConfineTest, ReportSaysWhatIsInForceAndWhatIsNot) {
  Report r;
  EXPECT_EQ(r.Text(), "nothing");
  r.noCapabilities = r.noNewPrivs = r.seccomp = true;
  r.landlockAbi = 3;
  EXPECT_EQ(r.Text(), "no capabilities, no new privileges, seccomp, landlock 3");
  r.landlockAbi = 0;
  r.missing = {"landlock (function not implemented)"};
  EXPECT_EQ(r.Text(), "no capabilities, no new privileges, seccomp; not in force: landlock (function not implemented)");
}

// The pass launcher's filter: it may end its children through their process
// descriptors, and each child that confines itself again may signal only
// itself once more.
TEST(ConfineTest, ALauncherMayEndItsChildrenAndTheyNarrowSignalsAgain) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t victim = ::getpid();
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    ::close(fds[0]);
    (void)Apply({.logDir = "", .writableFiles = {}, .mayEndChildren = true});
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) ::_exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
      (void)Apply({.logDir = "", .writableFiles = {}});
      std::string got = "child signal other=" + Outcome(::kill(victim, 0) == 0) + "\n";
      got += "child signal self=" + Outcome(::kill(::getpid(), 0) == 0) + "\n";
      got += "child end by descriptor=";
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
      got += Outcome(pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0) + "\n";
      (void)!::write(fds[1], got.data(), got.size());
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    std::string got = "launcher ends child=";
    got += Outcome(pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) + "\n";
    int status = 0;
    ::waitpid(child, &status, 0);
    got += std::string("child killed=") + (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "yes" : "no") + "\n";
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(launcher, nullptr, 0);
  EXPECT_THAT(text, HasSubstr("child signal other=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("child signal self=ok\n"));
  EXPECT_THAT(text, HasSubstr("child end by descriptor=EPERM\n"));
  EXPECT_THAT(text, HasSubstr("launcher ends child=ok\n"));
  EXPECT_THAT(text, HasSubstr("child killed=yes\n"));
}

}  // namespace
}  // namespace tessaryn::confine
