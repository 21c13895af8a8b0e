// start_vs_reference: the agent's start as its parent sees it, next to
// programs that do less in the same run, alternating so that all meet the
// same machine:
//   - exec -> start event: from the exec to the whole start frame on the
//     parent's end of descriptor 4, each program in a private mount namespace
//     with a fresh /opt (the agent's log directory), as the parent harness
//     runs it. The floor is start_reference_cxx, a C++ program with the
//     agent's flags and libstdc++ that only writes the frame; the older
//     reference, start_reference, first runs the two host-fact pipelines the
//     start used to wait for. Every program's frame is checked to be the
//     agent's, byte for byte;
//   - exec -> main: from the exec to the first byte of "version" on standard
//     output, next to the same C++ program and a plain C program.
// Medians of wall time and of the child's CPU time (user + system), the
// ratios to each reference, and each goal met or not. Wall-clock figures of
// whole processes: compare within one run.
//
//   start_vs_reference [--runs N] [--baseline PATH] [--realtime]
//
// --baseline adds another agent binary (for example an earlier build) to both
// series. --realtime runs each measured program (and this one) at a real-time
// priority that its own children and threads do not inherit: on a machine
// busy with other work, each program's own path is measured as on a quiet
// one, while what it starts beside it competes as usual. Needs root or user namespaces for the first series; it is
// skipped without them.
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
  std::string head;  // the bytes waited for: the start frame, or the first byte
};

enum class Mode { kStartEvent, kMain };

// Where the child writes the time of its exec, shared across the fork.
std::atomic<std::int64_t>* g_execAt = nullptr;
// --realtime: the measured program's first thread runs before any other
// work of the machine's; what it forks or starts does not.
bool g_realtime = false;

void RealtimeWithoutHeirs(int priority) {
  const sched_param sp{.sched_priority = priority};
  (void)::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &sp);
}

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
  if (g_realtime) RealtimeWithoutHeirs(10);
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
  std::string head;
  std::int64_t arrivedAt = 0;
  char buf[256];
  while (pid > 0 && head.size() < want) {
    pollfd p{up[0], POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) <= 0) break;
    const ssize_t n = ::read(up[0], buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() >= want) arrivedAt = MonotonicNs();
  }
  if (pid > 0) ::kill(-pid, SIGKILL);
  ::close(down[1]);
  ::close(up[0]);
  rusage ru{};
  int status = 0;
  if (pid > 0) ::wait4(pid, &status, 0, &ru);
  const std::int64_t execAt = g_execAt->load();
  if (pid <= 0 || arrivedAt == 0 || execAt == 0) return std::nullopt;
  head.resize(want);
  return Sample{static_cast<double>(arrivedAt - execAt) / 1e6, CpuMs(ru), std::move(head)};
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
  bool reference = false;  // the others' ratios are taken to it
  std::vector<double> wall, cpu;
  std::string head;  // of the first run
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
      if (s.head.empty()) s.head = sample->head;
    }
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

const Series& Find(const std::vector<Series>& all, std::string_view label) {
  for (const Series& s : all) {
    if (s.label == label) return s;
  }
  return all.front();
}

// A goal on the median wall time of `who` as a ratio to `to`.
struct Goal {
  std::string_view who, to;
  double atMost;
};

// The medians, every series' ratios to each reference, then each goal with
// whether it is met.
void Report(std::string_view title, const std::vector<Series>& all, const std::vector<Goal>& goals,
            std::string_view note) {
  fmt::print("{} ({} runs each, alternating; medians)\n", title, all.front().wall.size());
  for (const Series& s : all) {
    const double wall = Median(s.wall), cpu = Median(s.cpu);
    fmt::print("  {:<34} wall {:7.2f} ms   cpu {:7.2f} ms\n", s.label, wall, cpu);
    for (const Series& ref : all) {
      if (s.reference || !ref.reference) continue;
      const double refWall = Median(ref.wall), refCpu = Median(ref.cpu);
      fmt::print("  {:<34}   to {}: wall {:.2f}x, cpu {:.2f}x\n", "", ref.label, refWall > 0 ? wall / refWall : 0,
                 refCpu > 0 ? cpu / refCpu : 0);
    }
  }
  for (const Goal& g : goals) {
    const double to = Median(Find(all, g.to).wall);
    const double ratio = to > 0 ? Median(Find(all, g.who).wall) / to : 0;
    fmt::print("  goal: {} at most {:.1f}x {} (wall): {:.2f}x, {}\n", g.who, g.atMost, g.to, ratio,
               ratio <= g.atMost ? "met" : "NOT MET");
  }
  if (!note.empty()) fmt::print("  {}\n", note);
  fmt::print("\n");
}

// True when every series wrote the first series' bytes; says which did not.
bool SameFrames(const std::vector<Series>& all) {
  bool same = true;
  for (const Series& s : all) {
    if (s.head == all.front().head) continue;
    fmt::print("  the frame of {} differs from {}'s:\n    {}\n    {}\n", s.label, all.front().label, Hex(s.head),
               Hex(all.front().head));
    same = false;
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 25;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag(argv[i]);
    if (flag == "--realtime") g_realtime = true;
    if (i + 1 == argc) break;
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    if (flag == "--baseline") baseline = argv[++i];
  }
  // Woken as soon as a frame arrives, above the measured program.
  if (g_realtime) RealtimeWithoutHeirs(11);
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  g_execAt = new (shared) std::atomic<std::int64_t>(0);

  constexpr std::string_view kAgent = "tessaryn-hwd", kBaseline = "baseline tessaryn-hwd";
  constexpr std::string_view kFloor = "C++ floor (frame only)", kPipelines = "C reference (pipelines, frame)";
  constexpr std::string_view kCxxMain = "C++ program", kCMain = "plain C program";
  const auto series = [&](std::string_view cxxLabel, std::string_view cLabel) {
    std::vector<Series> all{{std::string(kAgent), TESSARYN_HWD_BINARY, false, {}, {}, {}}};
    if (!baseline.empty()) all.push_back({std::string(kBaseline), baseline, false, {}, {}, {}});
    all.push_back({std::string(cxxLabel), TESSARYN_START_REFERENCE_CXX, true, {}, {}, {}});
    all.push_back({std::string(cLabel), TESSARYN_START_REFERENCE, true, {}, {}, {}});
    return all;
  };

  std::vector<Series> start = series(kFloor, kPipelines);
  if (RunSeries(Mode::kStartEvent, start, runs)) {
    const bool same = SameFrames(start);
    std::vector<Goal> goals{{kAgent, kFloor, 1.5}, {kAgent, kPipelines, 0.6}};
    Report("exec -> start event on descriptor 4", start, goals,
           same ? "every program wrote the agent's start frame" : "the frames differ: the figures do not compare");
  }
  std::vector<Series> toMain = series(kCxxMain, kCMain);
  if (!RunSeries(Mode::kMain, toMain, runs)) return 1;
  Report("exec -> main (first byte of \"version\")", toMain, {},
         "goal: tessaryn-hwd as close to the C program as a design allows");
  return 0;
}
