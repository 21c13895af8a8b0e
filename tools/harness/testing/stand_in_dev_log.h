// A stand-in for the system log at /dev/log, for end-to-end tests that read
// what the agent sends there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tessaryn::harness::testing {

// A unix datagram socket standing in for the system log at /dev/log, for
// this thread and the processes it starts from now on: a private mount
// namespace whose /dev is a copy of the machine's (each entry bound from it)
// with the stand-in added. The machine's /dev is never touched. Needs the
// right to mount (root); Why() says why not otherwise. The thread goes back
// to its own mount namespace when the object ends.
class StandInDevLog {
 public:
  StandInDevLog() {
    savedNs_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (savedNs_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("private mount namespace: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    char tmpl[] = "/tmp/tessaryn-devlog-XXXXXX";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::mkdtemp(tmpl) == nullptr) {
      why_ = std::string("mount: ") + std::strerror(errno);
      return;
    }
    dir_ = tmpl;
    if (::mount("tmpfs", tmpl, "tmpfs", MS_NOSUID, "mode=0755,size=64k") != 0) {
      why_ = std::string("tmpfs: ") + std::strerror(errno);
      return;
    }
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator("/dev", ec)) {
      const fs::path copy = dir_ / e.path().filename();
      const std::string from = e.path().string();
      if (e.is_symlink(ec)) {
        fs::create_symlink(fs::read_symlink(e.path(), ec), copy, ec);
        continue;
      }
      const bool dir = e.is_directory(ec);
      if (dir) {
        fs::create_directory(copy, ec);
      } else {
        std::ofstream(copy).close();
      }
      (void)::mount(from.c_str(), copy.c_str(), nullptr, MS_BIND | (dir ? MS_REC : 0), nullptr);
    }
    fs::remove(dir_ / "log", ec);
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir_ / "log").string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (sock_ < 0 || ::bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::mount(dir_.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      why_ = std::string("stand-in /dev/log: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }
  ~StandInDevLog() {
    if (sock_ >= 0) ::close(sock_);
    if (entered_) (void)::setns(savedNs_, CLONE_NEWNS);
    if (savedNs_ >= 0) ::close(savedNs_);
    if (!dir_.empty()) ::rmdir(dir_.c_str());  // the tmpfs stayed in the namespace left behind
  }
  StandInDevLog(const StandInDevLog&) = delete;
  StandInDevLog& operator=(const StandInDevLog&) = delete;

  [[nodiscard]] bool Ready() const { return ready_; }
  [[nodiscard]] const std::string& Why() const { return why_; }

  // The next datagram sent to the stand-in, or none within `timeout`.
  [[nodiscard]] std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int savedNs_ = -1;
  bool entered_ = false;
  std::filesystem::path dir_;
  int sock_ = -1;
  bool ready_ = false;
  std::string why_;
};

}  // namespace tessaryn::harness::testing
