// Test support for the host facts' gathering: a dmidecode that never
// returns, to put first on a PATH, and a bounded wait for a process to end.
#pragma once

#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace tessaryn::helper::testing {

// A script named dmidecode in a temporary directory of its own: it notes
// its process id in the file "pid" beside it and sleeps for ten minutes.
// The directory is removed with everything in it.
class HangingDmidecode {
 public:
  HangingDmidecode() {
    char tmpl[] = "/tmp/tessaryn-dmidecode-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    std::ofstream(dir_ / "dmidecode") << "#!/bin/sh\necho $$ > " << (dir_ / "pid").string() << "\nexec sleep 600\n";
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
  // The process id it noted; 0 before it has started.
  [[nodiscard]] pid_t Pid() const {
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  // Waits (at most a minute) until it has started; its process id, or 0.
  [[nodiscard]] pid_t WaitStarted() const {
    for (int i = 0; i < 1200 && Pid() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Pid();
  }

 private:
  std::filesystem::path dir_;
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

}  // namespace tessaryn::helper::testing
