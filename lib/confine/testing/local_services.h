// Local services for confinement tests: a Unix socket anyone may connect
// to, whose server writes the uid the kernel says its peer has (as a system
// bus or a container daemon would judge it), and a listening TCP port.
// Served by a thread of the test process until destroyed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>

namespace tessaryn::confine::testing {

// The socket is made in `dir` as service.sock, mode 0666.
class LocalServices {
 public:
  explicit LocalServices(const std::filesystem::path& dir) : path_(dir / "service.sock") {
    unix_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, path_.c_str(), sizeof un.sun_path - 1);
    (void)::bind(unix_, reinterpret_cast<sockaddr*>(&un), sizeof un);
    ::chmod(path_.c_str(), 0666);
    (void)::listen(unix_, 8);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(tcp_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    (void)::getsockname(tcp_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    (void)::listen(tcp_, 8);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{unix_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept4(unix_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ucred cred{};
        socklen_t n = sizeof cred;
        const std::string seen =
            ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 ? std::to_string(cred.uid) : "?";
        (void)!::write(c, seen.data(), seen.size());
        ::close(c);
      }
    });
  }
  ~LocalServices() {
    thread_.request_stop();
    thread_.join();
    ::close(unix_);
    ::close(tcp_);
  }
  LocalServices(const LocalServices&) = delete;
  LocalServices& operator=(const LocalServices&) = delete;
  [[nodiscard]] const std::filesystem::path& UnixPath() const { return path_; }
  [[nodiscard]] std::uint16_t TcpPort() const { return port_; }

 private:
  std::filesystem::path path_;
  int unix_ = -1;
  int tcp_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

}  // namespace tessaryn::confine::testing
