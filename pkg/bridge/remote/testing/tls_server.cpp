#include "pkg/bridge/remote/testing/tls_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace tessaryn::remote::testing {

TlsServer::TlsServer(const std::filesystem::path& cert, const std::filesystem::path& key, std::filesystem::path records)
    : records_(std::move(records)) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    failure_ = "pipe2";
    return;
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    failure_ = "pipe2";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> args = {"/usr/bin/python3",
                                   std::string(TESSARYN_MGMT_SERVER_DIR) + "/mgmt_server.py",
                                   "--cert",
                                   cert.string(),
                                   "--key",
                                   key.string(),
                                   "--records",
                                   records_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    failure_ = fmt::format("posix_spawn python3: {}", rc);
    return;
  }
  // Blocks until the server listens (or dies, giving end of file).
  std::string line;
  char c;
  ssize_t n;
  while ((n = ::read(out[0], &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
    if (n == 1 && c == '\n') break;
    if (n == 1) line.push_back(c);
  }
  ::close(out[0]);
  if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
  if (port_ == 0) failure_ = "server did not report its port: " + line;
}

void TlsServer::Release() const {
  static constexpr char kLine[] = "release\n";
  if (stdin_ >= 0) (void)!::write(stdin_, kLine, sizeof kLine - 1);
}

TlsServer::~TlsServer() {
  if (stdin_ >= 0) ::close(stdin_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string TlsServer::Base() const { return fmt::format("https://127.0.0.1:{}", port_); }

}  // namespace tessaryn::remote::testing
