/*
 * Finds, starts, watches and ends the processes of a run. KitProgram settles which file to run,
 * SpawnChild starts it with pipes held in a Child, DrainChild turns its output into lines, and
 * Child::Stop ends and reaps it. The agent goes another way: AgentCanStart looks for what it
 * needs, then StartAgent leaves the launch to the harness. The signal handlers only set
 * gInterrupted, so whoever waits has to look at that flag. SetKitDir must come before KitProgram,
 * which reads the stored directory.
 */
#include "tools/kit/hwd-parent/supervision.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "tools/kit/hwd-parent/trace.h"

extern char** environ;

namespace tessaryn::hwdparent {

volatile std::sig_atomic_t gInterrupted = 0;

namespace {

// Only stores the number, because a signal may land in the middle of any code, even an allocation.
// A second signal overwrites the first.
void OnInterrupt(int sig) { gInterrupted = sig; }

std::string gKitDir;

// Whether only root or the caller may change what `st` describes.
bool OnlyRootOrCallerMayChange(const struct stat& st) {
  // Root's 0755 passes and 0775 does not, whatever the group. When run as root, only root's own
  // files pass.
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// With --private-opt: an agent under /opt (the installed one, whose module
// is in <prefix>/lib) keeps its directories in the private /opt.
std::vector<std::pair<std::string, std::string>> OptBinds(const std::string& agent) {
  std::vector<std::pair<std::string, std::string>> binds;
  std::error_code ec;
  // Links are resolved before the prefix test, so a link elsewhere that leads into /opt counts.
  // For /opt/x/bin/agent the binds are /opt/x/bin and, if it is a directory, /opt/x/lib.
  const auto bin = std::filesystem::weakly_canonical(agent, ec).parent_path();
  if (ec || !bin.string().starts_with("/opt/")) return binds;
  binds.emplace_back(bin.string(), bin.string());
  const auto lib = bin.parent_path() / "lib";
  if (std::filesystem::is_directory(lib, ec) && lib.string().starts_with("/opt/")) {
    binds.emplace_back(lib.string(), lib.string());
  }
  return binds;
}

}  // namespace

void InstallInterruptHandlers() {
  ::signal(SIGPIPE, SIG_IGN);
  // Zeroed flags mean no SA_RESTART: a blocking call returns EINTR when interrupted, which is why
  // the waits below loop.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void SetKitDir(std::string dir) { gKitDir = std::move(dir); }

std::string KitProgram(std::string_view name, std::string& why) {
  constexpr std::string_view kHowToFix =
      "the kit's programs belong together: copy shield-peer, mgmt-server and make-cert with hwd-parent, install the "
      "tessaryn-hwd-kit package, or name their directory with --kit-dir DIR";
  std::string dir = gKitDir;
  std::string where;
  if (dir.empty()) {
    std::error_code ec;
    // This link names the running binary however it was started, so neither argv[0] nor PATH
    // decides where the kit is looked for.
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      why = fmt::format(
          "cannot find this program's own directory (/proc/self/exe: {}); name the kit's with --kit-dir DIR",
          ec.message());
      return {};
    }
    dir = self.parent_path().string();
    where = fmt::format("beside {}", self.string());
  } else {
    where = fmt::format("in {} (--kit-dir)", dir);
  }
  const std::string path = dir + "/" + std::string(name);
  struct stat dst {};
  struct stat st {};
  if (::stat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    why = fmt::format("no {} {}: {} is not a directory; {}", name, where, dir, kHowToFix);
    return {};
  }
  if (::stat(path.c_str(), &st) != 0) {
    why = fmt::format("no {} {} ({}); {}", name, where, std::strerror(errno), kHowToFix);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    why = fmt::format("{} is not a regular file; {}", path, kHowToFix);
    return {};
  }
  // Both are checked because whoever can write to the directory can replace a file that is itself
  // protected. As stat follows links, the owner and mode are those of the target.
  if (!OnlyRootOrCallerMayChange(dst) || !OnlyRootOrCallerMayChange(st)) {
    why = fmt::format("{} or its directory may be changed by users other than root and you, so it is not run", path);
    return {};
  }
  return path;
}

// Returns the command's own exit status, 127 when it could not be spawned, or 128 when a signal
// ended it. The directory change happens in the child before exec, so the caller's stays as it
// was, and a relative program path containing a slash is resolved from `dir`.
int RunQuiet(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return 127;
  int ws = 0;
  // Without the retry an interrupt would leave ws at 0, which reads as a successful exit.
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
}

std::string MakeTempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hwd-parent-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so tmpl is then the real path. Removing
  // the directory is left to the caller.
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The input closes first, so a child that ends at end of file can begin to. The output stays open
// until the child is reaped, so its last writes do not hit a closed pipe. Setting the fields to -1
// makes a second call harmless, and the pid test matters because kill(-1) would signal every
// process it may.
void Child::Stop() {
  if (inFd >= 0) ::close(inFd);
  inFd = -1;
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
  if (outFd >= 0) ::close(outFd);
  outFd = -1;
}

bool SpawnChild(const std::vector<std::string>& args, Child& child, std::string& why) {
  int out[2];
  int in[2];
  // Close-on-exec keeps these ends out of children started later; one that inherited the write end
  // of another's input would hold off its end of file. dup2 clears the flag on the copies the
  // child uses.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    why = fmt::format("pipe: {}", std::strerror(errno));
    return false;
  }
  if (::pipe2(in, O_CLOEXEC) != 0) {
    why = fmt::format("pipe: {}", std::strerror(errno));
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  // Built before the fork, since allocating memory is not allowed between fork and exec here.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // If hwd-parent dies before the child's prctl takes effect, no death signal will come; the child
  // notices that its parent is no longer this pid and exits.
  const pid_t self = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != self) ::_exit(127);
    // Blocked and ignored signals survive exec, so without this reset the program would start with
    // SIGPIPE ignored, as hwd-parent has it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(out[1], 2) < 0) ::_exit(127);
    ::execvp(argv[0], argv.data());
    // Saved at once, because the writes below may change errno. Their text goes to the shared
    // pipe, so a failed exec shows up as an output line and status 127, while SpawnChild still
    // returns true.
    const int err = errno;
    constexpr std::string_view kExecFailed = "cannot run ";
    (void)!::write(2, kExecFailed.data(), kExecFailed.size());
    (void)!::write(2, argv[0], std::strlen(argv[0]));
    (void)!::write(2, ": ", 2);
    const char* text = ::strerrordesc_np(err);
    if (text != nullptr) (void)!::write(2, text, std::strlen(text));
    (void)!::write(2, "\n", 1);
    ::_exit(127);
  }
  // Saved before the closes can change it. The parent must drop its copy of out[1], or reading the
  // output would never reach end of file.
  const int forkErr = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    why = fmt::format("cannot start {}: {}", args[0], std::strerror(forkErr));
    ::close(in[1]);
    ::close(out[0]);
    child.pid = -1;
    return false;
  }
  child.pid = pid;
  child.outFd = out[0];
  child.inFd = in[1];
  return true;
}

// Makes one read per call, which waits while the pipe is empty and open. End of file or a lasting
// error closes outFd, after handing over any unfinished last line.
void DrainChild(Child& child, const std::function<void(const std::string&)>& line) {
  if (child.outFd < 0) return;
  char buf[4096];
  ssize_t n = ::read(child.outFd, buf, sizeof buf);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    ::close(child.outFd);
    child.outFd = -1;
    if (!child.pending.empty()) line(child.pending);
    child.pending.clear();
    return;
  }
  child.pending.append(buf, static_cast<std::size_t>(n));
  // With "ab" pending and "c\nd" read, "abc" goes out and "d" waits for the next call.
  for (auto nl = child.pending.find('\n'); nl != std::string::npos; nl = child.pending.find('\n')) {
    line(child.pending.substr(0, nl));
    child.pending.erase(0, nl + 1);
  }
  if (child.pending.size() > 4096) {  // a line without end: show it in pieces
    line(child.pending);
    child.pending.clear();
  }
}

std::vector<nlohmann::json> ReadRecords(const std::string& path) {
  std::vector<nlohmann::json> out;
  const std::string text = harness::ReadRegularFile(path);
  std::size_t start = 0;
  // Only text up to a newline is parsed, so a last line still being written is left for a later
  // call, which reads the file again from the start.
  for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start)) {
    // The false makes bad JSON come back as a discarded value instead of an exception; is_object
    // then drops it.
    auto j = nlohmann::json::parse(text.substr(start, nl - start), nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

std::size_t FileSize(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link counts as 0, like a missing file.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::size_t>(st.st_size);
}

bool AgentCanStart(const std::string& agent, bool privateOpt) {
  if (::access(agent.c_str(), X_OK) != 0) {
    Complain(fmt::format(
        "no agent program at {} ({}); install the tessaryn-hwd package or give its path (see: hwd-parent run --help)",
        agent, std::strerror(errno)));
    return false;
  }
  // The log directory matters only when the agent uses the real /opt.
  if (!privateOpt) {
    struct stat st {};
    if (::stat(std::string(harness::kAgentLogDir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Complain(fmt::format(
          "{} does not exist, so the agent could not start; install the tessaryn-hwd package (it creates it) or use "
          "--private-opt",
          harness::kAgentLogDir));
      return false;
    }
  }
  return true;
}

std::unique_ptr<harness::AgentProcess> StartAgent(const std::string& agent, bool privateOpt) {
  harness::Options options;
  options.binary = agent;
  options.privateOpt = privateOpt;
  if (privateOpt) options.optBinds = OptBinds(agent);
  auto started = harness::AgentProcess::Start(options);
  if (!started) {
    Complain(fmt::format("cannot start the agent: {}{}", started.error().Text(),
                         harness::NamespacesUnavailable(started.error())
                             ? " (--private-opt needs root or unprivileged user namespaces)"
                             : ""));
    return nullptr;
  }
  // The caller owns the running agent through this pointer.
  return std::move(*started);
}

}  // namespace tessaryn::hwdparent
