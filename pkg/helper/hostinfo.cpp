#include "pkg/helper/hostinfo.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/confine/profiles.h"
#include "lib/sync/thread_name.h"
#include "pkg/helper/constants.h"
#include "pkg/helper/facts_pipe.h"

extern char** environ;

namespace tessaryn::helper {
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
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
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

errs::Result<std::string> ExecShell(const std::string& cmdline) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Fail(errs::FromErrno(errno, "pipe"));
  FdCloser readEnd(fds[0]);
  FdCloser writeEnd(fds[1]);

  SpawnActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return errs::Fail(errs::FromErrno(ENOMEM, "fork/exec /bin/bash"));
  // Standard output first, so the write end is in place before 0 and 2 are
  // reopened whichever numbers the pipe got.
  int rc = ::posix_spawn_file_actions_adddup2(actions.get(), fds[1], STDOUT_FILENO);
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
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (rc != 0) return errs::Fail(errs::FromErrno(rc, "fork/exec /bin/bash"));

  std::string dashC = "-c";
  std::string command = cmdline;
  std::string shell = kShellPath;
  char* argv[] = {shell.data(), dashC.data(), command.data(), nullptr};
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, kShellPath, actions.get(), attr.get(), argv, environ);
  if (rc != 0) return errs::Fail(errs::FromErrno(rc, "fork/exec /bin/bash"));
  writeEnd.Close();  // else the read below never sees end of stream

  std::string output;
  auto read = ReadAll(fds[0], output);
  readEnd.Close();
  auto status = WaitChild(pid);
  if (!read) return errs::Fail(read.error());
  if (!status) return errs::Fail(status.error());
  if (*status != 0) return errs::Fail(errs::Error::New(StatusText(*status)));
  return output;
}

std::string ParseOSPrettyName(std::string_view pipelineOutput) {
  std::string out;
  out.reserve(pipelineOutput.size());
  for (char c : pipelineOutput) {
    if (c != '"' && c != '\n') out.push_back(c);
  }
  return out;
}

void ParseDMI(std::string_view pipelineOutput, HostFacts& facts) {
  for (std::string_view line : SplitAll(pipelineOutput, "\n")) {
    const auto parts = SplitAll(TrimSpace(line), ": ");
    if (parts.size() != 2) continue;
    const std::string_view key = parts[0];
    const std::string_view value = parts[1];
    if (value == "None") continue;
    if (key == "Manufacturer") {
      facts.manufacturer = value;
    } else if (key == "Product Name") {
      facts.productName = value;
    } else if (key == "Serial Number") {
      facts.serialNumber = value;
    }
  }
}

HostFacts GatherHostFacts(const std::function<void(const HostFacts&)>& progress) {
  auto report = [&](const HostFacts& facts) {
    if (progress) progress(facts);
  };
  HostFacts facts;
  // Room for the longest name the kernel accepts and its terminator.
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) == 0) {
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

namespace {

void CutFact(std::string& fact) {
  if (fact.size() > kMaxHostFactSize) fact.resize(kMaxHostFactSize);
}

void PutU32(std::string& out, std::size_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::size_t GetU32(std::string_view in) {
  std::size_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
  return v;
}

// Ends the gathering child's whole process group, the child included. Runs
// as its SIGALRM handler: at the time limit, and when the agent ends
// (the child's parent-death signal).
void EndGroup(int /*sig*/) { ::kill(0, SIGKILL); }

// `parent` forked this child; `agent` is the process the facts are for
// (the same, or the parent's parent).
[[noreturn]] void RunHostFactsChild(int out, std::chrono::seconds timeLimit, pid_t parent, pid_t agent) {
  (void)::setpgid(0, 0);
  // Its own name: not taken for the agent (by `check` without root, by the
  // package's scripts), nor for the launcher that forks it.
  (void)::prctl(PR_SET_NAME, "hwd-facts");
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = EndGroup;
  ::sigaction(SIGALRM, &sa, nullptr);
  // The pipelines are waited for here, whatever the agent set.
  sa.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  (void)::prctl(PR_SET_PDEATHSIG, SIGALRM);
  if (::getppid() != parent) EndGroup(SIGALRM);  // the parent ended before the line above
  ::alarm(static_cast<unsigned>(timeLimit.count()));
  // The facts are wanted by the first pass, not by the agent's start, which
  // runs alongside: the pipelines yield the processor to it.
  (void)::setpriority(PRIO_PROCESS, 0, 19);
  // Nothing of the agent's but the pipe: not its parent link, not its files.
  if (out > 3) (void)::close_range(3, static_cast<unsigned>(out - 1), 0);
  (void)::close_range(static_cast<unsigned>(out + 1), ~0U, 0);
  // The parent-death signal comes with the agent's rights: once the agent
  // runs as its own user it may not signal this root process, and the
  // signal is dropped. Its end is watched through its process descriptor
  // too, by a thread that lives as long as this process (which ends with
  // _exit, never joining it).
  const int agentFd = static_cast<int>(::syscall(SYS_pidfd_open, agent, 0));
  std::jthread watcher;
  if (agentFd >= 0) {
    watcher = std::jthread([agentFd] {
      sync::NameThisThread("hwd-facts-watch");
      pollfd p{agentFd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
      EndGroup(SIGALRM);
    });
  }
  // Either may have ended before its watch above was set.
  if (::getppid() != parent || (::kill(agent, 0) != 0 && errno == ESRCH)) EndGroup(SIGALRM);
  // Root for dmidecode, but nothing written but the pipe and /dev/null, no
  // connection, no signal outside its own group.
  (void)confine::Apply(confine::HostFactsProfile(), confine::Identity{});

  (void)GatherHostFacts([out](const HostFacts& facts) { (void)fd::WriteAll(out, EncodeHostFacts(facts)); });
  ::_exit(0);
}

}  // namespace

std::string EncodeHostFacts(const HostFacts& facts) {
  HostFacts cut = facts;
  std::apply([&cut](const auto&... field) { (CutFact(cut.*(std::remove_cvref_t<decltype(field)>::kMember)), ...); },
             wire::Message<HostFacts>::kFields);
  const std::string body = wire::Encode(cut);
  std::string out;
  PutU32(out, body.size());
  return out + body;
}

bool HostFactsDecoder::Feed(std::string_view bytes) {
  if (broken_) return false;
  total_ += bytes.size();
  if (total_ > kMaxHostFactsStream) {
    broken_ = true;
    return false;
  }
  pending_.append(bytes);
  for (;;) {
    if (pending_.size() < kFactsLengthBytes) return true;
    const std::size_t bodyLen = GetU32(pending_);
    if (bodyLen > kMaxFactsBody) {
      broken_ = true;
      return false;
    }
    if (pending_.size() < kFactsLengthBytes + bodyLen) return true;
    auto facts = wire::Decode<HostFacts>(std::string_view(pending_).substr(kFactsLengthBytes, bodyLen));
    if (!facts) {
      broken_ = true;
      return false;
    }
    latest_ = std::move(*facts);
    pending_.erase(0, kFactsLengthBytes + bodyLen);
  }
}

HostFactsPipe MakeHostFactsPipe(std::chrono::seconds timeLimit) {
  HostFactsPipe made;
  made.reader.deadline = std::chrono::steady_clock::now() + timeLimit;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return made;
  auto readEnd = fd::MoveHigh(fd::UniqueFd(fds[0]));
  auto writeEnd = fd::MoveHigh(fd::UniqueFd(fds[1]));
  if (!readEnd || !writeEnd) return made;
  made.reader.facts = std::move(*readEnd);
  made.writeEnd = std::move(*writeEnd);
  return made;
}

pid_t ForkHostFactsChild(int writeEnd, std::chrono::seconds timeLimit, pid_t agent) {
  if (writeEnd < 0) return -1;
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) RunHostFactsChild(writeEnd, timeLimit, self, agent);
  if (pid < 0) return -1;
  // Also set here, so that the group exists whichever runs first.
  (void)::setpgid(pid, pid);
  return pid;
}

HostFactsChild StartHostFactsChild(std::chrono::seconds timeLimit) {
  HostFactsPipe made = MakeHostFactsPipe(timeLimit);
  made.reader.pid = ForkHostFactsChild(made.writeEnd.Get(), timeLimit, ::getpid());
  if (made.reader.pid < 0) made.reader.facts.Reset();
  return std::move(made.reader);
}

PendingHostFacts ReadHostFactsFromChild(HostFactsChild child) {
  PendingHostFacts pending;
  // Never closed while either side may use it: shared by the reader and
  // every copy of `abandon`.
  auto wake = std::make_shared<fd::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->Valid()) {
    if (auto high = fd::MoveHigh(std::move(*wake))) *wake = std::move(*high);
  }
  pending.abandon = [wake] {
    if (!wake->Valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake->Get(), &one, sizeof one);
  };

  auto read = [wake, facts = std::move(child.facts), deadline = child.deadline]() mutable -> HostFacts {
    sync::NameThisThread("hwd-facts-read");
    HostFactsDecoder decoder;
    while (facts.Valid()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{facts.Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}};
      const int n = ::poll(fds, wake->Valid() ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN) != 0) break;
      if (n == 0) continue;
      char buf[4096];
      auto got = fd::ReadSome(facts.Get(), buf, sizeof buf);
      if (!got || *got == 0 || !decoder.Feed(std::string_view(buf, *got))) break;
    }
    facts.Reset();
    return decoder.Latest().value_or(HostFacts{});
  };
  try {
    pending.facts = std::async(std::launch::async, std::move(read)).share();
  } catch (const std::system_error&) {
    // No thread to wait with: the facts stay empty rather than hold the start.
    std::promise<HostFacts> none;
    none.set_value({});
    pending.facts = none.get_future().share();
  }
  return pending;
}

}  // namespace tessaryn::helper
