// agent_footprint: what the real tessaryn-hwd costs its desktop while idle,
// before its first registration and after one: resident memory (VmRSS and
// its anonymous part RssAnon), threads, and wake-ups per second.
//
// Starts the agent through the parent harness, measures over an idle window
// (wake-ups: voluntary plus involuntary context switches of all its threads,
// sampled every second from /proc/<pid>/task so that threads which end are
// kept; memory and threads at the window's end), then signs a user in
// (company CA and session, the management server being the bridge's Python
// HTTPS test server) so that the agent registers its token with a shield
// peer on 127.0.0.1:31056, and measures the same window again. The first
// window includes the scheduler's first pass, which finds no server address
// and opens no channel.
//
//   agent_footprint [--window SECONDS] [--passes N] [--baseline PATH]
//
// Then it has the agent make N more passes (sign-outs and sign-ins in turn,
// each registering) and reports its CPU time per pass. --window defaults to
// 60, --passes to 40. --baseline measures another agent binary (for
// example an earlier build) the same way in the same run, and prints both
// side by side. Binds the agent's fixed shield address: run it alone.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/device_token/constants.h"
#include "tools/harness/harness.h"
#include "tools/harness/testing/e2e_support.h"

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
  std::fprintf(stderr, "agent_footprint: %s\n", what.c_str());
  return 1;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon"), or -1.
long StatusKiB(pid_t pid, std::string_view field) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

struct Window {
  double wakeups = 0;
  long vmRssKiB = 0, rssAnonKiB = 0, rssFileKiB = 0;
  std::string threads;
};

Window Idle(pid_t pid, std::chrono::seconds window) {
  Window w;
  w.wakeups = AgentWakeups(pid, window);
  w.vmRssKiB = StatusKiB(pid, "VmRSS");
  w.rssAnonKiB = StatusKiB(pid, "RssAnon");
  w.rssFileKiB = StatusKiB(pid, "RssFile");
  w.threads = Threads(pid);
  return w;
}

struct Figures {
  Window before, after;
  double cpuMsPerPass = -1;  // CPU time (user + system) of the agent per pass
  std::string topMappings;   // after the registration
};

// The largest resident shares by file (or kind of anonymous mapping), from
// /proc/<pid>/smaps: "path: Rss KiB (anonymous KiB)" lines, largest first.
std::string TopMappings(pid_t pid, std::size_t count) {
  std::ifstream smaps(fmt::format("/proc/{}/smaps", pid));
  std::map<std::string, std::pair<long, long>> byName;  // name -> (Rss, Anonymous)
  std::string name;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode   [name]"
      std::size_t field = 0, pos = 0;
      while (field < 5 && pos != std::string::npos) {
        pos = line.find(' ', pos);
        if (pos != std::string::npos) pos = line.find_first_not_of(' ', pos);
        ++field;
      }
      name = pos == std::string::npos ? "[anonymous]" : line.substr(pos);
      continue;
    }
    if (line.starts_with("Rss:")) byName[name].first += std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.starts_with("Anonymous:")) byName[name].second += std::strtol(line.c_str() + 10, nullptr, 10);
  }
  std::vector<std::pair<std::string, std::pair<long, long>>> all(byName.begin(), byName.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.second.first > b.second.first; });
  std::string out;
  for (std::size_t i = 0; i < all.size() && i < count; ++i) {
    out += fmt::format("    {:>6} KiB ({:>5} KiB anonymous) {}\n", all[i].second.first, all[i].second.second,
                       all[i].first);
  }
  return out;
}

// The whole sequence for one binary; an empty text on success, else what
// went wrong.
std::string Measure(const std::string& binary, std::chrono::seconds window, long passes, const std::string& server,
                    const std::string& caPem, shield::testing::TestPeer& peer, Figures& out) {
  harness::Options options;
  options.binary = binary;
  options.extraEnv = {"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
  auto agent = harness::AgentProcess::Start(options);
  if (!agent) return agent.error().Text();
  harness::AgentProcess& a = **agent;
  if (!a.ReadUntilEvent(harness::kEventChildStart, kLong)) return "no start event";
  if (!a.WaitForCaughtSignals({SIGUSR1, SIGUSR2}, kLong)) return "no signal handlers";
  const pid_t pid = a.Pid();
  fmt::print("{}: pid {}, idle windows of {} s\n", binary, pid, window.count());
  std::fflush(stdout);
  out.before = Idle(pid, window);

  // Debug level while signing in, to see the CA taken and the pass's success.
  const std::size_t requests = peer.Requests().size();
  if (!a.Signal(SIGUSR1)) return "SIGUSR1";
  if (!a.SendEvent(harness::kEventCompanyInfo, harness::testing::CompanyInfoJson(caPem)) ||
      !a.WaitForLogText("append trusted ca to cert pool:", kLong)) {
    return "company information not taken";
  }
  if (!a.SendEvent(harness::kEventUserToken, harness::testing::SessionJson(server, "bench-device")) ||
      !peer.WaitForRequests(requests + 1, kLong) ||
      !a.WaitForLogText("success to invoke RegisterAppContext service: ", kLong)) {
    return "no registration:\n" + a.LogText();
  }
  if (!a.Signal(SIGUSR2)) return "SIGUSR2";
  out.after = Idle(pid, window);
  out.topMappings = TopMappings(pid, 14);

  // CPU per pass: sign-outs and sign-ins one after the other, each a pass
  // that fetches a token and registers it, counted from the agent's own
  // CPU time (clock ticks, so over many passes).
  auto ticksBefore = a.CpuTicks();
  if (!ticksBefore) return ticksBefore.error().Text();
  const std::string signedIn = harness::testing::SessionJson(server, "bench-device");
  const std::string signedOut = harness::testing::SessionJson(server, "bench-device", /*logout=*/true);
  for (long i = 0; i < passes; ++i) {
    const std::size_t before = peer.Requests().size();
    const std::string& session = i % 2 == 0 ? signedOut : signedIn;
    if (!a.SendEvent(harness::kEventUserToken, session) || !peer.WaitForRequests(before + 1, kLong)) {
      return fmt::format("pass {} did not register", i + 1);
    }
  }
  auto ticksAfter = a.CpuTicks();
  if (!ticksAfter) return ticksAfter.error().Text();
  out.cpuMsPerPass = static_cast<double>(*ticksAfter - *ticksBefore) * 1000.0 /
                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / static_cast<double>(passes > 0 ? passes : 1);
  return {};
}

std::string MiB(long kib) { return kib < 0 ? "?" : fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

void Print(std::string_view label, const Window& w, const Window* baseline) {
  const auto cell = [&](const std::string& now, const std::string& base) {
    return baseline ? fmt::format("{:>10} (baseline {:>10})", now, base) : fmt::format("{:>10}", now);
  };
  fmt::print("  {}\n", label);
  fmt::print("    VmRSS      {}\n", cell(MiB(w.vmRssKiB), baseline ? MiB(baseline->vmRssKiB) : ""));
  fmt::print("    RssAnon    {}\n", cell(MiB(w.rssAnonKiB), baseline ? MiB(baseline->rssAnonKiB) : ""));
  fmt::print("    RssFile    {}\n", cell(MiB(w.rssFileKiB), baseline ? MiB(baseline->rssFileKiB) : ""));
  fmt::print("    wake-ups/s {}\n",
             cell(fmt::format("{:.3f}", w.wakeups), baseline ? fmt::format("{:.3f}", baseline->wakeups) : ""));
  fmt::print("    threads    {}\n", w.threads);
  if (baseline) fmt::print("    (baseline) {}\n", baseline->threads);
}

}  // namespace

int main(int argc, char** argv) {
  long windowSec = 60;
  long passes = 40;
  std::string baseline;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag(argv[i]);
    if (flag == "--window") windowSec = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--baseline") baseline = argv[i + 1];
    if (flag == "--passes") passes = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
  }
  const std::chrono::seconds window(windowSec > 0 ? windowSec : 1);

  auto backends = harness::testing::Backends::Start(/*withShieldPeer=*/true);
  if (!backends) return Fail(backends.error().Text());
  harness::testing::Backends& peers = **backends;

  Figures now, base;
  if (std::string err =
          Measure(TESSARYN_HWD_BINARY, window, passes, peers.Server().Base(), peers.CaPem(), peers.Peer(), now);
      !err.empty()) {
    return Fail(err);
  }
  if (!baseline.empty()) {
    if (std::string err = Measure(baseline, window, passes, peers.Server().Base(), peers.CaPem(), peers.Peer(), base);
        !err.empty()) {
      return Fail("baseline: " + err);
    }
  }
  const Window* b = baseline.empty() ? nullptr : &base.before;
  fmt::print("\ntessaryn-hwd{}\n", baseline.empty() ? "" : ", next to the baseline binary");
  Print("idle, before the first registration (goal: keep)", now.before, b);
  Print("idle, after a registration (goals: VmRSS <= 20 MiB, RssAnon <= 3.5 MiB, wake-ups <= 0.5/s)", now.after,
        baseline.empty() ? nullptr : &base.after);
  fmt::print("  CPU per pass (sign-in or sign-out, fetch and registration; {} passes) {:.2f} ms", passes,
             now.cpuMsPerPass);
  if (!baseline.empty()) fmt::print(" (baseline {:.2f} ms)", base.cpuMsPerPass);
  fmt::print("\n  largest resident mappings after a registration:\n{}", now.topMappings);
  if (!baseline.empty()) fmt::print("  (baseline)\n{}", base.topMappings);
  return 0;
}
