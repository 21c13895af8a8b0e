// start_vs_reference: the agent's start as its parent sees it, next to a
// minimal program (start_reference) in the same run, alternating so that
// both meet the same machine:
//   - exec -> start event: from the exec to the whole start frame on the
//     parent's end of descriptor 4, each program in a private mount namespace
//     with a fresh /opt (the agent's log directory), as the parent harness
//     runs it;
//   - exec -> main: from the exec to the first byte of "version" on standard
//     output, the reference being a plain C program.
// Medians of wall time and of the child's CPU time (user + system), and the
// ratios. Wall-clock figures of whole processes: compare within one run.
//
//   start_vs_reference [--runs N] [--baseline PATH]
//
// --baseline adds another agent binary (for example an earlier build) to both
// series. Needs root or user namespaces for the first series; it is skipped
// without them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

constexpr std::size_t kStartFrameSize = 49;
constexpr int kTimeoutMs = 30'000;

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double CpuMs(const rusage& ru) {
  const auto ms = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
  };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

struct Sample {
  double wallMs = 0;
  double cpuMs = 0;
};

enum class Mode { kStartEvent, kMain };

// Where the child writes the time of its exec, shared across the fork.
std::atomic<std::int64_t>* g_execAt = nullptr;

// The child's side: its own process group (so the pipelines it starts die
// with it), the world of the mode, then the exec. Only async-signal-safe
// calls after the fork.
[[noreturn]] void ExecChild(Mode mode, const char* binary, int toChild, int fromChild) {
  ::setpgid(0, 0);
  // What the programs print besides is not part of the measure.
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0 || ::dup2(devNull, STDERR_FILENO) != STDERR_FILENO) ::_exit(126);
  if (mode == Mode::kStartEvent && ::dup2(devNull, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(126);
  char arg1[] = "version";
  char* argv[] = {const_cast<char*>(binary), mode == Mode::kMain ? arg1 : nullptr, nullptr};
  if (mode == Mode::kStartEvent) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/opt", "tmpfs", 0, "size=16m") != 0 || ::mkdir("/opt/Tessaryn", 0755) != 0 ||
        ::mkdir("/opt/Tessaryn/logs", 0755) != 0) {
      ::_exit(126);
    }
    // Above 4 first, so neither dup2 lands on the other's source.
    const int in = ::fcntl(toChild, F_DUPFD_CLOEXEC, 10), out = ::fcntl(fromChild, F_DUPFD_CLOEXEC, 10);
    if (in < 0 || out < 0 || ::dup2(in, 3) != 3 || ::dup2(out, 4) != 4) ::_exit(126);
  } else {
    if (::dup2(fromChild, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(126);
  }
  g_execAt->store(MonotonicNs());
  ::execve(binary, argv, environ);
  ::_exit(127);
}

// One run of `binary`: the time from its exec to what the mode waits for.
std::optional<Sample> RunOnce(Mode mode, const std::string& binary) {
  int down[2], up[2];
  if (::pipe2(down, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return std::nullopt;
  }
  g_execAt->store(0);
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(mode, binary.c_str(), down[0], up[1]);
  ::close(down[0]);
  ::close(up[1]);

  const std::size_t want = mode == Mode::kStartEvent ? kStartFrameSize : 1;
  std::size_t got = 0;
  std::int64_t arrivedAt = 0;
  char buf[256];
  while (pid > 0 && got < want) {
    pollfd p{up[0], POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) break;
    const ssize_t n = ::read(up[0], buf, sizeof buf);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got >= want) arrivedAt = MonotonicNs();
  }
  if (pid > 0) ::kill(-pid, SIGKILL);
  ::close(down[1]);
  ::close(up[0]);
  rusage ru{};
  int status = 0;
  if (pid > 0) ::wait4(pid, &status, 0, &ru);
  const std::int64_t execAt = g_execAt->load();
  if (pid <= 0 || arrivedAt == 0 || execAt == 0) return std::nullopt;
  return Sample{static_cast<double>(arrivedAt - execAt) / 1e6, CpuMs(ru)};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::string label;
  std::string binary;
  std::vector<double> wall, cpu;
};

// Runs every series `runs` times, rotating which goes first. False when a
// run failed (the reason printed).
bool RunSeries(Mode mode, std::vector<Series>& all, int runs) {
  for (int i = 0; i < runs; ++i) {
    for (std::size_t k = 0; k < all.size(); ++k) {
      Series& s = all[(k + static_cast<std::size_t>(i)) % all.size()];
      const std::optional<Sample> sample = RunOnce(mode, s.binary);
      if (!sample) {
        fmt::print("  {}: a run failed (no {} within {} s{})\n", s.label,
                   mode == Mode::kStartEvent ? "start frame" : "output", kTimeoutMs / 1000,
                   mode == Mode::kStartEvent ? "; a private mount namespace needs root or user namespaces" : "");
        return false;
      }
      s.wall.push_back(sample->wallMs);
      s.cpu.push_back(sample->cpuMs);
    }
  }
  return true;
}

void Report(std::string_view title, const std::vector<Series>& all, std::string_view goal) {
  fmt::print("{} ({} runs each, alternating; medians)\n", title, all.front().wall.size());
  const double refWall = Median(all.back().wall), refCpu = Median(all.back().cpu);
  for (const Series& s : all) {
    const double wall = Median(s.wall), cpu = Median(s.cpu);
    fmt::print("  {:<28} wall {:7.2f} ms   cpu {:7.2f} ms", s.label, wall, cpu);
    if (&s != &all.back()) {
      fmt::print("   ratio to the reference: wall {:.2f}x, cpu {:.2f}x", refWall > 0 ? wall / refWall : 0,
                 refCpu > 0 ? cpu / refCpu : 0);
    }
    fmt::print("\n");
  }
  fmt::print("  goal: {}\n\n", goal);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 25;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--baseline") baseline = argv[i + 1];
  }
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_execAt = new (shared) std::atomic<std::int64_t>(0);

  const auto series = [&](std::string_view referenceLabel) {
    std::vector<Series> all{{"tessaryn-hwd", TESSARYN_HWD_BINARY, {}, {}}};
    if (!baseline.empty()) all.push_back({"baseline tessaryn-hwd", baseline, {}, {}});
    all.push_back({std::string(referenceLabel), TESSARYN_START_REFERENCE, {}, {}});
    return all;
  };

  std::vector<Series> start = series("reference (pipelines, frame)");
  if (RunSeries(Mode::kStartEvent, start, runs)) {
    Report("exec -> start event on descriptor 4", start, "tessaryn-hwd at most 0.6x the reference");
  }
  std::vector<Series> toMain = series("plain C program");
  if (!RunSeries(Mode::kMain, toMain, runs)) return 1;
  Report("exec -> main (first byte of \"version\")", toMain,
         "tessaryn-hwd as close to the C program as a design allows");
  return 0;
}
