// The agent's start, as its parent sees it: from exec to the start event on
// descriptor 4, next to the time of the two host-fact pipelines that used to
// run before it; and from exec to the point where SIGUSR1/SIGUSR2 no longer
// end the process (held until their handling starts) and to main.
//
// Wall-clock figures of whole processes: run on an idle machine, compare
// within one run. The start benchmark needs a private mount namespace (root
// or user namespaces); it is skipped without one.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pkg/facts/constants.h"
#include "pkg/facts/gather.h"
#include "tools/harness/harness.h"

extern char** environ;

namespace {

using namespace tessaryn;

std::int64_t MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

void BM_ExecToStartEvent(benchmark::State& state) {
  for (auto _ : state) {
    harness::Options o;
    o.binary = TESSARYN_HWD_BINARY;
    const auto t0 = std::chrono::steady_clock::now();
    auto agent = harness::AgentProcess::Start(o);
    if (!agent) {
      state.SkipWithError(agent.error().Text().c_str());
      return;
    }
    auto start = (*agent)->ReadFrame(std::chrono::seconds(30));
    const auto t1 = std::chrono::steady_clock::now();
    if (!start) {
      state.SkipWithError(start.error().Text().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    (void)(*agent)->Signal(SIGTERM);
    (void)(*agent)->WaitExit(std::chrono::seconds(30));
  }
}
// Includes the harness's fork, namespace and mount set-up before the exec.
BENCHMARK(BM_ExecToStartEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_HostFactPipelines(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(facts::ExecShell(std::string(facts::kOSReleaseCmdline)));
    benchmark::DoNotOptimize(facts::ExecShell(std::string(facts::kDMICmdline)));
  }
}
BENCHMARK(BM_HostFactPipelines)->Unit(benchmark::kMillisecond)->Iterations(10);

// The blocked-signal mask of `pid` from /proc, or 0.
std::uint64_t SigBlk(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigBlk:")) return std::stoull(line.substr(7), nullptr, 16);
  }
  return 0;
}

// The number of the system call `pid` is blocked in, or -1.
long BlockedSyscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr;
}

// "version" writes one line and exits; with its standard output a full pipe
// the write blocks, which marks main reached.
void BM_ExecToLevelSignalsHeld(benchmark::State& state) {
  auto* execAt = static_cast<std::atomic<std::int64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<std::int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  const std::uint64_t held = (1ULL << (SIGUSR1 - 1)) | (1ULL << (SIGUSR2 - 1));
  double heldSum = 0, mainSum = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC | O_NONBLOCK) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const std::string fill(1 << 16, 'x');
    while (::write(out[1], fill.data(), fill.size()) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    execAt->store(0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      char arg0[] = TESSARYN_HWD_BINARY;
      char arg1[] = "version";
      char* argv[] = {arg0, arg1, nullptr};
      execAt->store(MonotonicNs());
      ::execve(arg0, argv, environ);
      ::_exit(127);
    }
    ::close(out[1]);
    std::int64_t heldAt = 0, mainAt = 0;
    while (mainAt == 0) {
      const std::int64_t now = MonotonicNs();
      if (heldAt == 0 && (SigBlk(pid) & held) == held) heldAt = now;
      if (BlockedSyscall(pid) == 1 /* write */) mainAt = now;
    }
    const std::int64_t exec = execAt->load();
    heldSum += static_cast<double>(heldAt - exec) / 1e6;
    mainSum += static_cast<double>(mainAt - exec) / 1e6;
    state.SetIterationTime(static_cast<double>(heldAt - exec) / 1e9);
    ::close(out[0]);  // the write fails, the agent exits
    ::waitpid(pid, nullptr, 0);
  }
  state.counters["exec_to_held_ms"] = heldSum / static_cast<double>(state.iterations());
  state.counters["exec_to_main_ms"] = mainSum / static_cast<double>(state.iterations());
  ::munmap(execAt, sizeof(std::atomic<std::int64_t>));
}
BENCHMARK(BM_ExecToLevelSignalsHeld)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
