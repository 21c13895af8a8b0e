// Cost of one structured log line: formatting, the disabled-level fast path,
// and a formatted line through the rotating file writer (rotation and the
// check for a replaced file included).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "lib/logformat/logformat.h"
#include "lib/logformat/rotating_writer.h"
#include "pkg/log/log.h"

namespace {

using tessaryn::logformat::Entry;
using tessaryn::logformat::Level;
using tessaryn::logformat::NestedFormatter;

Entry SampleEntry() {
  return {std::chrono::system_clock::now(),
          Level::kInfo,
          "register cron job [DEVICE_TOKEN_SYNC_CRONJOB]",
          {{"module", "JOB_MANAGER"}, {"error", "failed to fetch device token: status 502"}}};
}

void BM_FormatFileLine(benchmark::State& state) {
  NestedFormatter f;
  f.TimestampFormat = std::string(tessaryn::logformat::kRFC3339);
  f.HideKeys = true;
  f.NoColors = true;
  const Entry e = SampleEntry();
  for (auto _ : state) benchmark::DoNotOptimize(f.Format(e));
}
BENCHMARK(BM_FormatFileLine);

void BM_DisabledDebugLine(benchmark::State& state) {
  for (auto _ : state) tessaryn::log::Default().Debug("ppid of tessaryn-hwd:", 4711);
}
BENCHMARK(BM_DisabledDebugLine);

// A temporary directory for the file benchmarks.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

void BM_RotatingFileLine(benchmark::State& state) {
  ScratchDir dir;
  tessaryn::logformat::RotatingFileWriter w(dir.Path() + "/hwd.log", static_cast<std::uint64_t>(state.range(0)));
  NestedFormatter f;
  f.TimestampFormat = std::string(tessaryn::logformat::kRFC3339);
  f.HideKeys = true;
  f.NoColors = true;
  const std::string line = f.Format(SampleEntry());
  for (auto _ : state) {
    if (!w.WriteLine(line)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
// The production size, and a small one that rotates every few hundred lines.
BENCHMARK(BM_RotatingFileLine)->Arg(10 * 1024 * 1024)->Arg(64 * 1024);

// What the writer adds to every line to notice a log file deleted or replaced
// from outside: one lstat of the path, compared with the open file. Part of
// BM_RotatingFileLine's time.
void BM_ReopenCheckPerLine(benchmark::State& state) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/hwd.log";
  tessaryn::logformat::RotatingFileWriter w(path);
  if (!w.WriteLine("first\n")) state.SkipWithError("write failed");
  struct stat st {};
  for (auto _ : state) benchmark::DoNotOptimize(::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}
BENCHMARK(BM_ReopenCheckPerLine);

}  // namespace

BENCHMARK_MAIN();
