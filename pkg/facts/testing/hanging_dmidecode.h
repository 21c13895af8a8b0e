// Test support for the host facts' gathering: a dmidecode that never
// returns, to put first on a PATH, and a bounded wait for a process to end.
#pragma once

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace tessaryn::facts::testing {

// A script named dmidecode in a temporary directory of its own: it becomes
// a sleep of ten minutes whose argument no other process has (the gatherer
// may write nothing, so the process is found by its command line). The
// directory is removed with everything in it.
class HangingDmidecode {
 public:
  HangingDmidecode() {
    char tmpl[] = "/tmp/tessaryn-dmidecode-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    static int made = 0;
    marker_ = "600." + std::to_string(::getpid()) + std::to_string(++made);
    std::ofstream(dir_ / "dmidecode") << "#!/bin/sh\nexec sleep " << marker_ << "\n";
    std::filesystem::permissions(dir_ / "dmidecode", std::filesystem::perms::owner_all);
  }
  ~HangingDmidecode() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  HangingDmidecode(const HangingDmidecode&) = delete;
  HangingDmidecode& operator=(const HangingDmidecode&) = delete;

  [[nodiscard]] bool Ready() const { return !dir_.empty(); }
  // A PATH value that finds this dmidecode first, then the current PATH.
  [[nodiscard]] std::string Path() const {
    const char* path = ::getenv("PATH");
    return dir_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  // Its process id once it sleeps; 0 before.
  [[nodiscard]] pid_t Pid() const {
    const std::string wanted = std::string("sleep") + '\0' + marker_ + '\0';
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "cmdline");
      const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (cmdline == wanted) return static_cast<pid_t>(std::stol(name));
    }
    return 0;
  }
  // Waits (at most a minute) until it has started; its process id, or 0.
  [[nodiscard]] pid_t WaitStarted() const {
    for (int i = 0; i < 1200 && Pid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Pid();
  }

 private:
  std::filesystem::path dir_;
  std::string marker_;  // sleep's argument: ten minutes and a unique fraction
};

// True once `pid` runs no more (gone, or a zombie nobody has reaped yet);
// waits at most a minute.
inline bool ProcessEnds(pid_t pid) {
  for (int i = 0; i < 1200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace tessaryn::facts::testing
