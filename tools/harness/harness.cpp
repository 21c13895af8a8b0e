#include "tools/harness/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace tessaryn::harness {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Where the child failed before execve; sent to the parent on the status pipe.
enum class ChildStage : int { kUnshare = 1, kMountPrivate, kBindOpt, kDescriptors, kExec, kFork };

struct ChildReport {
  int stage;
  int err;
};

const char* StageName(ChildStage stage) {
  switch (stage) {
    case ChildStage::kUnshare:
      return "unshare(CLONE_NEWNS)";
    case ChildStage::kMountPrivate:
      return "mount / private";
    case ChildStage::kBindOpt:
      return "bind mount onto /opt";
    case ChildStage::kDescriptors:
      return "set up descriptors";
    case ChildStage::kExec:
      return "execve";
    case ChildStage::kFork:
      return "fork";
  }
  return "unknown stage";
}

// Async-signal-safe write of the whole buffer (used between fork and exec).
void ChildWriteAll(int fd, const void* buf, std::size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] void ChildFail(int statusFd, ChildStage stage, int err) {
  ChildReport report{static_cast<int>(stage), err};
  ChildWriteAll(statusFd, &report, sizeof report);
  ::_exit(127);
}

bool ChildWriteFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = ::write(fd, text, std::strlen(text));
  ::close(fd);
  return n == static_cast<ssize_t>(std::strlen(text));
}

// Everything the child needs, prepared before fork: between fork and execve
// only async-signal-safe calls are made (the test process may run threads).
struct ChildPlan {
  const char* binary;
  char* const* argv;
  char* const* envp;
  const char* optSource;  // root/opt
  const char* uidMap;     // for the user-namespace fallback
  const char* gidMap;
  int devNull;
  int stdoutFd;
  int stderrFd;
  int agentReadFd;   // becomes fd 3
  int agentWriteFd;  // becomes fd 4
  bool passFd3;
  bool passFd4;
  bool privateOpt;
  int statusFd;
  const sigset_t* blocked;  // the mask the agent inherits
  bool ignoreSigchld;
  const char* hostName;      // nullptr: the machine's
  const char* tmpfsOptions;  // nullptr: no tmpfs on the log directory
  const char* logDir;        // the agent's log directory
  // Bound onto the private /opt's directories before it covers /opt:
  // sources and their mount points under optSource, nullptr-terminated.
  const char* const* bindSources;
  const char* const* bindTargets;
};

[[noreturn]] void RunAgentChild(const ChildPlan& plan) {
  int statusFd = plan.statusFd;

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD}) ::signal(sig, SIG_DFL);

  const int nsFlags = (plan.privateOpt ? CLONE_NEWNS : 0) | (plan.hostName != nullptr ? CLONE_NEWUTS : 0);
  if (nsFlags == 0) {
    // The machine's own /opt and host name: nothing to set up.
  } else if (::unshare(nsFlags) != 0) {
    int err = errno;
    // Without CAP_SYS_ADMIN a user namespace may still grant a private mount
    // namespace; the agent then runs as root of that namespace.
    if (err != EPERM || ::unshare(CLONE_NEWUSER | nsFlags) != 0) ChildFail(statusFd, ChildStage::kUnshare, err);
    if (!ChildWriteFile("/proc/self/setgroups", "deny") || !ChildWriteFile("/proc/self/uid_map", plan.uidMap) ||
        !ChildWriteFile("/proc/self/gid_map", plan.gidMap)) {
      ChildFail(statusFd, ChildStage::kUnshare, EPERM);
    }
  }
  if (plan.privateOpt && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    ChildFail(statusFd, ChildStage::kMountPrivate, errno);
  }
  for (int i = 0; plan.privateOpt && plan.bindSources[i] != nullptr; ++i) {
    if (::mount(plan.bindSources[i], plan.bindTargets[i], nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      ChildFail(statusFd, ChildStage::kBindOpt, errno);
    }
  }
  if (plan.privateOpt && ::mount(plan.optSource, "/opt", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    ChildFail(statusFd, ChildStage::kBindOpt, errno);
  }
  if (plan.tmpfsOptions != nullptr &&
      ::mount("tmpfs", plan.logDir, "tmpfs", MS_NOSUID | MS_NODEV, plan.tmpfsOptions) != 0) {
    ChildFail(statusFd, ChildStage::kBindOpt, errno);
  }
  if (plan.hostName != nullptr && ::sethostname(plan.hostName, std::strlen(plan.hostName)) != 0) {
    ChildFail(statusFd, ChildStage::kUnshare, errno);
  }

  // Lift every source above the targets first so no dup2 clobbers another
  // source, then mark all else close-on-exec.
  auto lift = [&](int fd) {
    if (fd < 0) return -1;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 64);
    if (high < 0) ChildFail(statusFd, ChildStage::kDescriptors, errno);
    return high;
  };
  int in = lift(plan.devNull);
  int out = lift(plan.stdoutFd);
  int errFd = lift(plan.stderrFd);
  int rd = plan.passFd3 ? lift(plan.agentReadFd) : -1;
  int wr = plan.passFd4 ? lift(plan.agentWriteFd) : -1;
  statusFd = lift(statusFd);
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // Descriptors 3 and 4 not passed must be closed for the agent even if this
  // process had something there.
  ::close(3);
  ::close(4);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(errFd, 2) < 0 || (rd >= 0 && ::dup2(rd, 3) < 0) ||
      (wr >= 0 && ::dup2(wr, 4) < 0)) {
    ChildFail(statusFd, ChildStage::kDescriptors, errno);
  }

  if (plan.ignoreSigchld) ::signal(SIGCHLD, SIG_IGN);
  ::sigprocmask(SIG_SETMASK, plan.blocked, nullptr);
  ::execve(plan.binary, plan.argv, plan.envp);
  ChildFail(statusFd, ChildStage::kExec, errno);
}

errs::Error ErrnoError(std::string_view what) { return errs::FromErrno(errno, what); }

// Creates a pipe with both ends close-on-exec.
errs::Status MakePipe(int (&fds)[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errs::Fail(ErrnoError("pipe2"));
  return {};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads exactly `len` bytes unless EOF comes first; returns the count read.
std::size_t ReadFull(int fd, void* buf, std::size_t len) {
  char* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, p + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

ExitStatus FromWaitStatus(int ws) {
  ExitStatus s;
  if (WIFEXITED(ws)) {
    s.exited = true;
    s.code = WEXITSTATUS(ws);
  } else if (WIFSIGNALED(ws)) {
    s.signaled = true;
    s.signal = WTERMSIG(ws);
  }
  return s;
}

// Fields of /proc/<pid>/stat after the command name: index 0 is field 3 (state).
errs::Result<std::vector<std::string>> StatFields(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!in || !std::getline(in, line)) return errs::Fail(errs::Error::New(fmt::format("read /proc/{}/stat", pid)));
  auto close = line.rfind(')');
  if (close == std::string::npos) return errs::Fail(errs::Error::New("malformed /proc stat line"));
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return errs::Fail(errs::Error::New("short /proc stat line"));
  return fields;
}

// The directories bound into the private /opt (Options::optBinds): each
// source and its mount point under the temporary root, made before fork,
// with the nullptr-terminated lists the child reads.
struct OptBinds {
  std::vector<std::string> sources;
  std::vector<std::string> targets;
  std::vector<const char*> sourcePtrs;
  std::vector<const char*> targetPtrs;
};

// The temporary world: root/opt becomes the agent's /opt; with a private
// /opt, its log directory unless the options leave it out.
errs::Status MakeOptTree(const std::string& root, const std::string& logDir, const Options& options) {
  ::chmod(root.c_str(), 0755);
  std::error_code ec;
  std::filesystem::create_directories(root + "/opt", ec);
  if (!ec && options.createLogDir && options.privateOpt) std::filesystem::create_directories(logDir, ec);
  if (ec) return errs::Fail(errs::Error::New("create " + root + ": " + ec.message()));
  return {};
}

errs::Result<OptBinds> MakeOptBinds(const std::string& root, const Options& options) {
  OptBinds binds;
  std::error_code ec;
  for (const auto& [source, target] : options.optBinds) {
    if (!target.starts_with("/opt/")) return errs::Fail(errs::Error::New("bind target not under /opt: " + target));
    binds.sources.push_back(source);
    binds.targets.push_back(root + target);
    std::filesystem::create_directories(binds.targets.back(), ec);
    if (ec) return errs::Fail(errs::Error::New("create " + binds.targets.back() + ": " + ec.message()));
  }
  return binds;
}

// Points the lists the child reads at `binds`' strings; after the last move of `binds`.
void PointAt(OptBinds& binds) {
  binds.sourcePtrs.clear();
  binds.targetPtrs.clear();
  for (std::size_t i = 0; i < binds.sources.size(); ++i) {
    binds.sourcePtrs.push_back(binds.sources[i].c_str());
    binds.targetPtrs.push_back(binds.targets[i].c_str());
  }
  binds.sourcePtrs.push_back(nullptr);
  binds.targetPtrs.push_back(nullptr);
}

// The agent's argv and envp, built before fork: this process's environment
// with Options::extraEnv added or replacing entries of the same name.
class ExecArgs {
 public:
  explicit ExecArgs(const Options& options) : args_{options.binary} {
    args_.insert(args_.end(), options.args.begin(), options.args.end());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      auto name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const auto& extra : options.extraEnv) replaced = replaced || extra.starts_with(name);
      if (!replaced) env_.emplace_back(entry);
    }
    env_.insert(env_.end(), options.extraEnv.begin(), options.extraEnv.end());
    for (auto& a : args_) argv_.push_back(a.data());
    argv_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }
  // argv_ and envp_ point into args_ and env_.
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  [[nodiscard]] char* const* Argv() { return argv_.data(); }
  [[nodiscard]] char* const* Envp() { return envp_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

// The pipes between the test and the agent's start; the destructor closes
// every end still held.
struct StartPipes {
  int toAgent[2] = {-1, -1};    // [0] agent's fd 3, [1] parent writes
  int fromAgent[2] = {-1, -1};  // [0] parent reads, [1] agent's fd 4
  int status[2] = {-1, -1};     // child failures before execve
  int pidPipe[2] = {-1, -1};    // intermediate -> parent: the agent's pid
  int release[2] = {-1, -1};    // parent closes [1] to let the intermediate exit

  StartPipes() = default;
  StartPipes(const StartPipes&) = delete;
  StartPipes& operator=(const StartPipes&) = delete;
  ~StartPipes() {
    for (int* p : {toAgent, fromAgent, status, pidPipe, release}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  }

  // After fork: the ends the agent (and the intermediate) hold, so reads
  // end when they close theirs.
  void CloseChildEnds() {
    CloseFd(toAgent[0]);
    CloseFd(fromAgent[1]);
    CloseFd(status[1]);
    CloseFd(pidPipe[1]);
    CloseFd(release[0]);
  }

  [[nodiscard]] errs::Status Open(bool viaIntermediate) {
    if (auto s = MakePipe(toAgent); !s) return s;
    if (auto s = MakePipe(fromAgent); !s) return s;
    if (auto s = MakePipe(status); !s) return s;
    if (!viaIntermediate) return {};
    if (auto s = MakePipe(pidPipe); !s) return s;
    return MakePipe(release);
  }
};

// The agent's standard input (/dev/null), output and error (files in the
// temporary root); the destructor closes them.
struct StdFiles {
  int devNull = -1;
  int out = -1;
  int err = -1;

  StdFiles() = default;
  StdFiles(const StdFiles&) = delete;
  StdFiles& operator=(const StdFiles&) = delete;
  ~StdFiles() { Close(); }

  [[nodiscard]] errs::Status Open(const std::string& root) {
    devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    out = ::open((root + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    err = ::open((root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (devNull < 0 || out < 0 || err < 0) return errs::Fail(ErrnoError("open harness files"));
    return {};
  }
  void Close() {
    CloseFd(devNull);
    CloseFd(out);
    CloseFd(err);
  }
};

// The intermediate (Options::viaIntermediate): starts the agent, reports
// its pid, then holds until released.
[[noreturn]] void RunIntermediate(const ChildPlan& plan, const StartPipes& pipes) {
  pid_t agentPid = ::fork();
  if (agentPid < 0) ChildFail(pipes.status[1], ChildStage::kFork, errno);
  if (agentPid == 0) RunAgentChild(plan);
  ChildWriteAll(pipes.pidPipe[1], &agentPid, sizeof agentPid);
  ::dup2(pipes.release[0], 0);
  ::close_range(3, ~0U, 0);  // hold none of the pipes the test watches
  char byte;
  while (::read(0, &byte, 1) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

// The agent's pid as the intermediate reports it; -1 when it could not start it.
pid_t ReadAgentPid(int pidFd) {
  pid_t agentPid = -1;
  if (ReadFull(pidFd, &agentPid, sizeof agentPid) != sizeof agentPid) return -1;
  return agentPid;
}

// What the child reported before execve, once the status pipe's write ends
// are closed: nothing when execve succeeded.
errs::Status ChildStartStatus(int statusFd, const std::string& binary, bool agentPidKnown) {
  ChildReport report{};
  std::size_t got = ReadFull(statusFd, &report, sizeof report);
  if (!agentPidKnown && got == 0) return errs::Fail(errs::Error::New("intermediate process failed to start the agent"));
  if (got != sizeof report) return {};
  auto stage = static_cast<ChildStage>(report.stage);
  auto err = errs::FromErrno(report.err, fmt::format("start {}: {}", binary, StageName(stage)));
  if (stage == ChildStage::kUnshare && (report.err == EPERM || report.err == EINVAL || report.err == ENOSYS)) {
    return errs::Fail(ErrNamespacesUnavailable().Wrap(err.Text()));
  }
  return errs::Fail(err);
}

}  // namespace

const errs::Error& ErrNamespacesUnavailable() {
  static const errs::Error err = errs::Error::New("private mount namespaces are not available on this machine");
  return err;
}

const errs::Error& ErrTimeout() {
  static const errs::Error err = errs::Error::New("timed out");
  return err;
}

bool NamespacesUnavailable(const errs::Error& err) { return err.Is(ErrNamespacesUnavailable()); }

std::string ExitStatus::Describe() const {
  if (exited) return fmt::format("exit status {}", code);
  if (signaled) return fmt::format("signal {} ({})", signal, ::strsignal(signal));
  return "not ended";
}

errs::Result<std::unique_ptr<AgentProcess>> AgentProcess::Start(const Options& options) {
  std::unique_ptr<AgentProcess> agent(new AgentProcess());
  // From here a failed start leaves the destructor to reap and remove what was made.
  std::string tmpl = (std::filesystem::temp_directory_path() / "hwd-harness-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return errs::Fail(ErrnoError("mkdtemp"));
  agent->root_ = tmpl;
  agent->privateOpt_ = options.privateOpt;
  if (auto s = MakeOptTree(agent->root_, agent->LogDir(), options); !s) return errs::Fail(s.error());
  auto binds = MakeOptBinds(agent->root_, options);
  if (!binds) return errs::Fail(binds.error());
  PointAt(*binds);
  if (options.prepareLogDir) options.prepareLogDir(agent->LogDir());
  agent->logDirTmpfs_ = !options.logDirTmpfsSize.empty();

  // All the child reads, made before fork.
  const std::string tmpfsOptions = "mode=0755,size=" + options.logDirTmpfsSize;
  const std::string agentLogDir(kAgentLogDir);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : options.blockedSignals) sigaddset(&blocked, sig);
  ExecArgs exec(options);
  const std::string optSource = agent->root_ + "/opt";
  const std::string uidMap = fmt::format("0 {} 1", ::getuid());
  const std::string gidMap = fmt::format("0 {} 1", ::getgid());
  StartPipes pipes;
  if (auto s = pipes.Open(options.viaIntermediate); !s) return errs::Fail(s.error());
  StdFiles files;
  if (auto s = files.Open(agent->root_); !s) return errs::Fail(s.error());
  const ChildPlan plan{.binary = options.binary.c_str(),
                       .argv = exec.Argv(),
                       .envp = exec.Envp(),
                       .optSource = optSource.c_str(),
                       .uidMap = uidMap.c_str(),
                       .gidMap = gidMap.c_str(),
                       .devNull = files.devNull,
                       .stdoutFd = files.out,
                       .stderrFd = files.err,
                       .agentReadFd = pipes.toAgent[0],
                       .agentWriteFd = pipes.fromAgent[1],
                       .passFd3 = options.passFd3,
                       .passFd4 = options.passFd4,
                       .privateOpt = options.privateOpt,
                       .statusFd = pipes.status[1],
                       .blocked = &blocked,
                       .ignoreSigchld = options.ignoreSigchld,
                       .hostName = options.hostName.empty() ? nullptr : options.hostName.c_str(),
                       .tmpfsOptions = agent->logDirTmpfs_ ? tmpfsOptions.c_str() : nullptr,
                       .logDir = agentLogDir.c_str(),
                       .bindSources = binds->sourcePtrs.data(),
                       .bindTargets = binds->targetPtrs.data()};

  pid_t child = ::fork();
  if (child < 0) return errs::Fail(ErrnoError("fork"));
  if (child == 0) {
    if (!options.viaIntermediate) RunAgentChild(plan);
    RunIntermediate(plan, pipes);
  }
  // The parent's side: its ends of the link and, with an intermediate, the agent's pid.
  files.Close();
  pipes.CloseChildEnds();
  agent->toAgentFd_ = std::exchange(pipes.toAgent[1], -1);
  agent->fromAgentFd_ = std::exchange(pipes.fromAgent[0], -1);
  agent->releaseFd_ = std::exchange(pipes.release[1], -1);
  agent->intermediatePid_ = options.viaIntermediate ? child : -1;
  agent->pid_ = options.viaIntermediate ? ReadAgentPid(pipes.pidPipe[0]) : child;
  if (auto s = ChildStartStatus(pipes.status[0], options.binary, agent->pid_ >= 0); !s) return errs::Fail(s.error());
  return agent;
}

AgentProcess::~AgentProcess() {
  KillAndReap();
  CloseParentEnds();
  if (!root_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
}

void AgentProcess::KillAndReap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int ws = 0;
    // Fails with ECHILD when the agent was re-parented to someone else.
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  CloseFd(releaseFd_);
  if (intermediatePid_ > 0) {
    ::kill(intermediatePid_, SIGKILL);
    while (::waitpid(intermediatePid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    intermediatePid_ = -1;
  }
}

std::string AgentProcess::LogDir() const {
  if (logDirTmpfs_ && pid_ > 0 && !reaped_) return fmt::format("/proc/{}/root{}", pid_, kAgentLogDir);
  return privateOpt_ ? root_ + "/opt/Tessaryn/logs" : std::string(kAgentLogDir);
}
std::string AgentProcess::LogFilePath() const { return LogDir() + "/" + std::string(kLogFileName); }
std::string AgentProcess::CaptureFilePath() const { return LogDir() + "/" + std::string(kCaptureFileName); }

errs::Status AgentProcess::SendRaw(std::string_view bytes) {
  if (toAgentFd_ < 0) return errs::Fail(errs::Error::New("parent's write end is closed"));
  while (!bytes.empty()) {
    ssize_t n = ::write(toAgentFd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errs::Fail(ErrnoError("write to agent"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

errs::Status AgentProcess::SendEvent(std::uint16_t eventType, std::string_view json) {
  return SendRaw(EncodeFrame(nextSequenceNum_++, kDataTypeJson, eventType, json));
}

errs::Result<Frame> AgentProcess::ReadFrame(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (inbound_.size() >= kMessageHeaderSize) {
      auto total = static_cast<std::size_t>(ipc::testing::LoadLE(inbound_, 0, 4));
      if (total < kFrameHeadersSize) {
        auto err = errs::Error::New(fmt::format("bad frame header: {}", HexBytes(inbound_.substr(0, 8))));
        inbound_.clear();
        return errs::Fail(err);
      }
      if (inbound_.size() >= total) {
        auto frame = DecodeFrame(std::string_view(inbound_).substr(0, total));
        inbound_.erase(0, total);
        return frame;
      }
    }
    if (fromAgentFd_ < 0) return errs::Fail(errs::EOFError());
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return errs::Fail(ErrTimeout().Wrap("waiting for a frame"));
    pollfd pfd{fromAgentFd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return errs::Fail(ErrnoError("poll"));
    if (r <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fromAgentFd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errs::Fail(ErrnoError("read from agent"));
    }
    if (n == 0) return errs::Fail(errs::EOFError());
    inbound_.append(buf, static_cast<std::size_t>(n));
  }
}

errs::Result<Frame> AgentProcess::ReadUntilEvent(std::uint16_t eventType, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    auto frame = ReadFrame(std::max(left, milliseconds(0)));
    if (!frame || frame->eventType == eventType) return frame;
  }
}

std::string ReadRegularFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

bool AgentProcess::WaitForText(const std::string& path, std::string_view text, milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (ReadRegularFile(path).find(text) != std::string::npos) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
}

bool AgentProcess::WaitForLogText(std::string_view text, milliseconds timeout) const {
  return WaitForText(LogFilePath(), text, timeout);
}
bool AgentProcess::WaitForCaptureText(std::string_view text, milliseconds timeout) const {
  return WaitForText(CaptureFilePath(), text, timeout);
}
std::string AgentProcess::LogText() const { return ReadRegularFile(LogFilePath()); }
std::string AgentProcess::CaptureText() const { return ReadRegularFile(CaptureFilePath()); }
std::string AgentProcess::StdoutText() const { return ReadRegularFile(root_ + "/stdout.txt"); }
std::string AgentProcess::StderrText() const { return ReadRegularFile(root_ + "/stderr.txt"); }

errs::Status AgentProcess::Signal(int sig) const {
  if (pid_ <= 0 || reaped_) return errs::Fail(errs::Error::New("agent is not running"));
  if (::kill(pid_, sig) != 0) return errs::Fail(ErrnoError("kill"));
  return {};
}

void AgentProcess::CloseParentEnds() {
  CloseFd(toAgentFd_);
  CloseFd(fromAgentFd_);
}

errs::Status AgentProcess::ReleaseIntermediate() {
  if (intermediatePid_ <= 0) return errs::Fail(errs::Error::New("no intermediate process"));
  CloseFd(releaseFd_);
  int ws = 0;
  while (::waitpid(intermediatePid_, &ws, 0) < 0) {
    if (errno != EINTR) return errs::Fail(ErrnoError("wait for intermediate"));
  }
  intermediatePid_ = -1;
  return {};
}

errs::Result<ExitStatus> AgentProcess::WaitExit(milliseconds timeout) {
  if (reaped_) return status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = FromWaitStatus(ws);
      return status_;
    }
    // ECHILD: not (yet) our child, for example before re-parenting.
    if (r < 0 && errno != ECHILD && errno != EINTR) return errs::Fail(ErrnoError("waitpid"));
    if (Clock::now() >= deadline) return errs::Fail(ErrTimeout().Wrap("waiting for the agent to exit"));
    std::this_thread::sleep_for(milliseconds(20));
  }
}

errs::Result<long> AgentProcess::CpuTicks() const {
  auto fields = StatFields(pid_);
  if (!fields) return errs::Fail(fields.error());
  // utime is field 14, stime field 15.
  return std::stol((*fields)[11]) + std::stol((*fields)[12]);
}

errs::Result<pid_t> AgentProcess::AgentParentPid() const {
  auto fields = StatFields(pid_);
  if (!fields) return errs::Fail(fields.error());
  return static_cast<pid_t>(std::stol((*fields)[1]));  // field 4
}

bool AgentProcess::WaitForCaughtSignals(std::initializer_list<int> signals, milliseconds timeout) const {
  std::uint64_t want = 0;
  for (int sig : signals) want |= std::uint64_t{1} << (sig - 1);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::istringstream status(ReadRegularFile(fmt::format("/proc/{}/status", pid_)));
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("SigCgt:")) continue;
      std::uint64_t caught = std::stoull(line.substr(7), nullptr, 16);
      if ((caught & want) == want) return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

}  // namespace tessaryn::harness
