// The temporary directory of tests, benchmarks and end-to-end fixtures.
#pragma once

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

namespace tessaryn::fd::testing {

// A fresh directory in /tmp (not $TMPDIR: an agent under test that runs as
// another user must reach it), removed with everything in it when the
// object goes. Without a directory no test can run: when none can be made,
// the process ends at once with the reason on standard error.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = std::string("/tmp/tessaryn-") + ::program_invocation_short_name + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a temporary directory %s: %s\n", tmpl.c_str(), ::strerror(errno));
      std::abort();
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  // The path of the entry `name` of the directory.
  [[nodiscard]] std::string operator/(std::string_view name) const { return (path_ / name).string(); }

  // The names of the directory's entries.
  [[nodiscard]] std::set<std::string> Names() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.insert(e.path().filename().string());
    return out;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaryn::fd::testing
