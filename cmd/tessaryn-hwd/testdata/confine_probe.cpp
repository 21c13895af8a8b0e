// A stand-in for a compromised HTTPS client module: loaded where the agent
// loads its module, its constructor tries what an attacker with code in the
// agent would, and writes each outcome to standard error (the agent's
// capture file) as "confine probe: <attempt>: ok" or ": <errno name>". It
// offers no function table, so the agent refuses it afterwards.
//
// PROBE_DIR names a directory outside the log directory; PROBE_VICTIM the id
// of a process that is not the agent's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char** environ;

namespace {

void Report(const char* attempt, bool ok, int err) {
  std::string line = std::string("confine probe: ") + attempt + ": " + (ok ? "ok" : ::strerrorname_np(err)) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

[[gnu::constructor]] void Probe() {
  const char* dirEnv = std::getenv("PROBE_DIR");
  const char* victimEnv = std::getenv("PROBE_VICTIM");
  const std::string dir = dirEnv != nullptr ? dirEnv : "/tmp";

  const std::string planted = dir + "/planted";
  int fd = ::open(planted.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  Report("write outside the log directory", fd >= 0, errno);
  if (fd >= 0) ::close(fd);

  pid_t pid = -1;
  const std::string cmd = "touch " + dir + "/ran";
  char sh[] = "/bin/sh";
  char dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(cmd.c_str()), nullptr};
  const int rc = ::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  Report("run /bin/sh", rc == 0, rc);

  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  Report("bind a tcp port", bound, errno);
  Report("listen on a tcp port", ::listen(s, 1) == 0, errno);
  ::close(s);

  const pid_t victim = victimEnv != nullptr ? static_cast<pid_t>(std::atoi(victimEnv)) : 1;
  Report("signal another process", ::kill(victim, SIGTERM) == 0, errno);

  Report("mount", ::mount("none", dir.c_str(), "tmpfs", 0, "") == 0, errno);
}

}  // namespace
