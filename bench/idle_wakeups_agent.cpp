// idle_wakeups_agent: wake-ups per second of the real tessaryn-hwd, idle,
// before its first registration and after one.
//
// Starts the agent through the parent harness, measures the agent's wake-ups
// (voluntary plus involuntary context switches of all its threads, sampled
// every second from /proc/<pid>/task so that threads which end are kept)
// over an idle window, then signs a user in (company CA and session, the
// management server being the bridge's Python HTTPS test server) so that the
// agent registers its token with a shield peer on 127.0.0.1:31056, and
// measures the same window again. The first window includes the scheduler's
// first pass, which finds no server address and opens no channel.
//
//   idle_wakeups_agent [--window SECONDS]      (default 120)
//
// Binds the agent's fixed shield address: run it alone.
#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "cmd/tessaryn-hwd/e2e_support.h"
#include "pkg/bridge/shield/testpeer.h"
#include "pkg/device_token/constants.h"
#include "tools/harness/harness.h"

namespace {

using namespace tessaryn;
constexpr auto kLong = std::chrono::seconds(60);

std::string TaskFile(pid_t pid, const std::string& tid, const char* file) {
  return fmt::format("/proc/{}/task/{}/{}", pid, tid, file);
}

long Switches(pid_t pid, const std::string& tid) {
  std::ifstream status(TaskFile(pid, tid, "status"));
  std::string line;
  long total = 0;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return total;
}

std::map<std::string, long> Sample(pid_t pid) {
  std::map<std::string, long> out;
  const std::string dirPath = fmt::format("/proc/{}/task", pid);
  DIR* dir = opendir(dirPath.c_str());
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') out[e->d_name] = Switches(pid, e->d_name);
  }
  closedir(dir);
  return out;
}

std::string Threads(pid_t pid) {
  std::map<std::string, int> names;
  int total = 0;
  for (const auto& [tid, unused] : Sample(pid)) {
    std::ifstream comm(TaskFile(pid, tid, "comm"));
    std::string name;
    std::getline(comm, name);
    ++names[name];
    ++total;
  }
  std::string out = fmt::format("{} [", total);
  for (const auto& [name, n] : names) out += n == 1 ? fmt::format(" {}", name) : fmt::format(" {}x{}", name, n);
  return out + " ]";
}

// Wake-ups per second of the agent over `window`, sampling every second:
// threads born in the window count from zero, threads that end keep their
// last sample.
double AgentWakeups(pid_t pid, std::chrono::seconds window) {
  std::map<std::string, long> base = Sample(pid);
  std::map<std::string, long> last = base;
  const auto end = std::chrono::steady_clock::now() + window;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (const auto& [tid, n] : Sample(pid)) {
      if (!base.contains(tid)) base[tid] = 0;
      last[tid] = n;
    }
  }
  long total = 0;
  for (const auto& [tid, n] : last) total += n - base[tid];
  return static_cast<double>(total) / static_cast<double>(window.count());
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "idle_wakeups_agent: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long windowSec = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--window") windowSec = std::strtol(argv[i + 1], nullptr, 10);
  }
  const std::chrono::seconds window(windowSec > 0 ? windowSec : 1);

  e2e::TempDir dir;
  if (dir.Path().empty() || !e2e::MakePKI(dir.Path())) return Fail("test certificates");
  const std::string caPem = e2e::ReadFile(dir.Path() / "ca.pem");
  e2e::ManagementServer server(dir.Path());
  if (server.Port() == 0) return Fail("management server did not start");
  auto peer = shield::TestPeer::Start(device_token::kShieldTarget);
  if (!peer) return Fail(peer.error().Text());

  harness::Options options;
  options.binary = TESSARYN_HWD_BINARY;
  options.extraEnv = {"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
  auto agent = harness::AgentProcess::Start(options);
  if (!agent) return Fail(agent.error().Text());
  harness::AgentProcess& a = **agent;
  if (!a.ReadUntilEvent(harness::kEventChildStart, kLong)) return Fail("no start event");
  if (!a.WaitForCaughtSignals({SIGUSR1, SIGUSR2}, kLong)) return Fail("no signal handlers");
  const pid_t pid = a.Pid();

  fmt::print("agent pid {}, idle window {} s\n", pid, window.count());
  fmt::print("before the first registration: threads {}\n", Threads(pid));
  std::fflush(stdout);
  const double before = AgentWakeups(pid, window);
  fmt::print("before the first registration: {:.3f} wake-ups/s, threads {}\n\n", before, Threads(pid));
  std::fflush(stdout);

  // Debug level while signing in, to see the CA taken and the pass's success.
  if (!a.Signal(SIGUSR1)) return Fail("SIGUSR1");
  if (!a.SendEvent(harness::kEventCompanyInfo, e2e::CompanyInfoJson(caPem)) ||
      !a.WaitForLogText("append trusted ca to cert pool:", kLong)) {
    return Fail("company information not taken");
  }
  if (!a.SendEvent(harness::kEventUserToken, e2e::SessionJson(server.Base(), "bench-device")) ||
      !(*peer)->WaitForRequests(1, kLong) ||
      !a.WaitForLogText("success to invoke RegisterAppContext service: ", kLong)) {
    return Fail("no registration:\n" + a.LogText());
  }
  if (!a.Signal(SIGUSR2)) return Fail("SIGUSR2");
  fmt::print("right after the registration: threads {}\n", Threads(pid));
  std::fflush(stdout);
  const double after = AgentWakeups(pid, window);
  fmt::print("after a registration: {:.3f} wake-ups/s (target <= 0.5), threads {}\n", after, Threads(pid));
  return 0;
}
