// Local services for confinement tests: a Unix socket anyone may connect
// to, whose server writes the uid the kernel says its peer has (as a system
// bus or a container daemon would judge it), and a listening TCP port.
// Served until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace tessaryn::confine::testing {

// The socket is made in `dir` as service.sock, mode 0666. Its server is a
// process of its own, so the test process keeps the one thread it may fork
// confined children from (ThreadSanitizer refuses threads in the child of a
// threaded process); the TCP port needs no server: the kernel completes
// connections into its backlog.
class LocalServices {
 public:
  explicit LocalServices(const std::filesystem::path& dir) : path_(dir / "service.sock") {
    const int unixFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path_.c_str(), sizeof un.sun_path - 1);
    (void)::bind(unixFd, reinterpret_cast<sockaddr*>(&un), sizeof un);
    ::chmod(path_.c_str(), 0666);
    (void)::listen(unixFd, 8);
    server_ = ::fork();
    if (server_ == 0) {
      for (;;) {
        const int c = ::accept4(unixFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ucred cred{};
        socklen_t n = sizeof cred;
        const std::string seen =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 ? std::to_string(cred.uid) : "?";
        (void)!::write(c, seen.data(), seen.size());
        ::close(c);
      }
    }
    ::close(unixFd);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)::listen(tcp_, 64);
  }
  ~LocalServices() {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    ::close(tcp_);
  }
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;
  [[nodiscard]] const std::filesystem::path& UnixPath() const { return path_; }
  [[nodiscard]] std::uint16_t TcpPort() const { return port_; }

 private:
  std::filesystem::path path_;
  pid_t server_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tessaryn::confine::testing
