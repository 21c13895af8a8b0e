// Helpers shared by this folder's tests.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/fd/testing/temp_dir.h"

namespace tessaryn::logformat::testing {

// Local time zone eight hours east of UTC, so offsets and local stamps are
// the same on every machine.
inline void SetZone(const char* tz = "UTC-8") {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// 2023-03-09 06:05:07.123 UTC, that is 14:05:07.123 in "UTC-8".
inline std::chrono::system_clock::time_point March9() {
  return std::chrono::sys_days{std::chrono::year{2023} / 3 / 9} + std::chrono::hours(6) + std::chrono::minutes(5) +
         std::chrono::seconds(7) + std::chrono::milliseconds(123);
}

// The temporary directory of this folder's tests, with the names of its entries.
using fd::testing::TempDir;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sends descriptor `fd` to a temporary file for the lifetime of the object.
class ScopedFdCapture {
 public:
  explicit ScopedFdCapture(int fd) : fd_(fd), file_(dir_ / "captured") {
    if (fd == STDOUT_FILENO) std::fflush(stdout);
    if (fd == STDERR_FILENO) std::fflush(stderr);
    saved_ = ::dup(fd_);
    const int f = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~ScopedFdCapture() { Restore(); }
  ScopedFdCapture(const ScopedFdCapture&) = delete;
  ScopedFdCapture& operator=(const ScopedFdCapture&) = delete;

  // Restores the descriptor and gives what was written to it.
  std::string Take() {
    Restore();
    return ReadFile(file_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_;
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

}  // namespace tessaryn::logformat::testing
