/*
 * Collects the host's name, OS name and hardware details by asking the kernel and running two
 * shell pipelines. GatherHostFacts goes through the steps in order and reports after each, so a
 * caller has the earlier facts while a later command is still running. ExecShell spawns the shell
 * with its output on a pipe, reads to the end, then reaps the child; the parsers turn that output
 * into fields. A step that fails leaves its fields as they were and does not end the gathering.
 */
#include "pkg/facts/gather.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pkg/facts/constants.h"

// Handed to posix_spawn, so the shell inherits this process's environment, including the PATH by
// which it finds the commands.
extern char** environ;

namespace tessaryn::facts {
namespace {

// Closes a descriptor on scope exit unless released.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { Close(); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  void Close() {
    if (fd_ >= 0) ::close(fd_);  // close(2) is not retried on EINTR on Linux
    // Makes a second Close, such as the destructor's, do nothing. Otherwise it could close a
    // descriptor that has since been given the same number.
    fd_ = -1;
  }

 private:
  int fd_;
};

// Owns the file actions and remembers whether init worked, because only an initialized object may
// be destroyed. Check ok() before using get().
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

// The same ownership for the spawn attributes.
class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// The text of a wait status that is not a clean exit, as "exit status 3" or
// "signal: killed".
std::string StatusText(int status) {
  // The raw status is not the exit code: exit 3 arrives as 768.
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // Null for a signal without a description, which then reads "signal 40". Otherwise the first
    // letter is lowered, so "Killed" becomes "killed".
    const char* descr = ::sigdescr_np(sig);
    std::string name = descr != nullptr ? descr : fmt::format("signal {}", sig);
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    std::string text = "signal: " + name;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", status);
}

// Reads `fd` to end of stream.
errs::Status ReadAll(int fd, std::string& out) {
  // Appends to `out`, which keeps what was read before an error. An interrupted read is tried
  // again.
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return {};
    } else if (errno != EINTR) {
      return errs::Fail(errs::FromErrno(errno, "read"));
    }
  }
}

// Returns the raw wait status, to be read with the W macros, and reaps the child.
errs::Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errs::Fail(errs::FromErrno(errno, "wait"));
  }
  return status;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at every occurrence of `sep`, left to right.
std::vector<std::string_view> SplitAll(std::string_view s, std::string_view sep) {
  // Gives one part more than there are separators, empty ones included: "a\n" yields "a" and "".
  // `sep` must not be empty, or the loop would never end.
  std::vector<std::string_view> parts;
  for (;;) {
    const auto pos = s.find(sep);
    if (pos == std::string_view::npos) break;
    parts.push_back(s.substr(0, pos));
    s.remove_prefix(pos + sep.size());
  }
  parts.push_back(s);
  return parts;
}

}  // namespace

// Returns standard output only if the shell exits with 0; otherwise the output is dropped for an
// error. Blocks until every writer has closed the pipe and the shell has ended.
errs::Result<std::string> ExecShell(const std::string& cmdline) {
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The copy that dup2
  // makes as standard output does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe"));
  FdCloser readEnd(fds[0]);
  FdCloser writeEnd(fds[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return errs::Fail(errs::FromErrno(ENOMEM, "fork/exec /bin/bash"));
  // Standard output first, so the write end is in place before 0 and 2 are
  // reopened whichever numbers the pipe got.
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
  // These functions return the error number instead of setting errno. The first failure stays in
  // rc and skips the rest.
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The agent ignores some signals and may block others; the command gets
  // default dispositions and an empty mask.
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(attr.get(), &all);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  // The two signal sets take effect only with these flags.
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return errs::Fail(errs::FromErrno(rc, "fork/exec /bin/bash"));

  // argv wants writable char pointers, hence the local copies.
  std::string dashC = "-c";
  std::string command = cmdline;
  std::string shell = kShellPath;
  char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, kShellPath, actions.get(), attr.get(), argv, environ);
  if (rc != 0) return errs::Fail(errs::FromErrno(rc, "fork/exec /bin/bash"));
  writeEnd.Close();  // else the read below never sees end of stream

  std::string output;
  // Read before waiting: a child that fills the pipe would block on its write and never exit. The
  // errors are checked only after the wait, so the child is reaped even when reading failed.
  auto read = ReadAll(fds[0], output);
  readEnd.Close();
  auto status = WaitChild(pid);
  if (!read) return errs::Fail(read.error());
  if (!status) return errs::Fail(status.error());
  // A pipeline's status is that of its last command, so a final grep that matches nothing counts
  // as a failure.
  if (*status != 0) return errs::Fail(errs::Error::New(StatusText(*status)));
  return output;
}

// Drops every quote and line feed, so "Debian GNU/Linux 12" in quotes comes out bare, and several
// lines would run together.
std::string ParseOSPrettyName(std::string_view pipelineOutput) {
  std::string out;
  out.reserve(pipelineOutput.size());
  for (char c : pipelineOutput) {
    if (c != '"' && c != '\n') out.push_back(c);
  }
  return out;
}

void ParseDMI(std::string_view pipelineOutput, helper::HostFacts& facts) {
  for (std::string_view line : SplitAll(pipelineOutput, "\n")) {
    const auto parts = SplitAll(TrimSpace(line), ": ");
    // "Serial Number: SN-991" gives two parts. A value that itself contains ": " gives three and
    // is skipped, as is a key without a value.
    if (parts.size() != 2) continue;
    const std::string_view key = parts[0];
    const std::string_view value = parts[1];
    if (value == "None") continue;
    if (key == "Manufacturer") {
      // If a key occurs more than once, the last usable line wins.
      facts.manufacturer = value;
    } else if (key == "Product Name") {
      facts.productName = value;
    } else if (key == "Serial Number") {
      facts.serialNumber = value;
    }
  }
}

helper::HostFacts GatherHostFacts(const std::function<void(const helper::HostFacts&)>& progress) {
  auto report = [&](const helper::HostFacts& facts) {
    if (progress) progress(facts);
  };
  helper::HostFacts facts;
  // Room for the longest name the kernel accepts and its terminator.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0) {
    // A name that was cut to fit need not come back terminated.
    host[HOST_NAME_MAX] = '\0';
    facts.hostName = host;
    facts.deviceName = host;
  }
  report(facts);
  if (auto out = ExecShell(std::string(kOSReleaseCmdline))) facts.osPrettyName = ParseOSPrettyName(*out);
  report(facts);
  if (auto out = ExecShell(std::string(kDMICmdline))) ParseDMI(*out, facts);
  report(facts);
  return facts;
}

}  // namespace tessaryn::facts
