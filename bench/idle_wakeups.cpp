// idle_wakeups: what a token sync pass leaves behind in the process.
//
// Measures the wake-ups per second of this whole process (voluntary plus
// involuntary context switches of all its threads, exited ones included)
// over an idle window before the first pass, after a completed pass and
// after a pass that found the shield agent down, lists the threads left,
// shows the same figure while a channel is kept open for contrast, and then
// follows resident memory over many passes.
//
//   idle_wakeups [--window SECONDS] [--held-window SECONDS] [--passes N]
//
// Defaults: --window 120, --held-window 30, --passes 300. The shield agent is
// a test peer in a child process, so nothing of its gRPC server runs here;
// the management server is replaced by a bridge that answers a fixed token.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "bench/peer_process.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/shield/shield.h"
#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/device_token/pass.h"
#include "pkg/device_token/token_sync.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/log/testing/logtest.h"

namespace {

using namespace tessaryn;

class FixedBridge final : public remote::RemoteAPIBridge {
 public:
  errs::Result<std::string> FetchDeviceToken(const remote::TokenRequest& /*request*/, std::stop_token,
                                             remote::AnswerFacts* /*facts*/) override {
    return std::string("bench-token");
  }
};

// Context switches of every thread of the process, exited threads included.
long ContextSwitches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw + ru.ru_nivcsw;
}

// Thread names, "name" -> count.
std::map<std::string, int> Threads() {
  std::map<std::string, int> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
    std::string name;
    std::getline(comm, name);
    ++out[name.empty() ? "?" : name];
  }
  closedir(dir);
  return out;
}

std::string Describe(const std::map<std::string, int>& threads) {
  int total = 0;
  std::string names;
  for (const auto& [name, n] : threads) {
    total += n;
    names += n == 1 ? fmt::format(" {}", name) : fmt::format(" {}x{}", name, n);
  }
  return fmt::format("{} [{} ]", total, names);
}

long VmRSSKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Wake-ups per second over `window` of doing nothing.
double IdleWakeups(std::chrono::seconds window) {
  const long before = ContextSwitches();
  std::this_thread::sleep_for(window);
  // One switch is this thread's own sleep.
  return static_cast<double>(ContextSwitches() - before - 1) / static_cast<double>(window.count());
}

}  // namespace

int main(int argc, char** argv) {
  long windowSec = 120;
  long heldSec = 30;
  long passes = 300;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view arg = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--window")
      windowSec = v;
    else if (arg == "--held-window")
      heldSec = v;
    else if (arg == "--passes")
      passes = v;
  }
  const std::chrono::seconds window(windowSec > 0 ? windowSec : 1);

  bench::PeerProcess peer = bench::StartPeerProcess("idle_wakeups");
  const std::string target = fmt::format("127.0.0.1:{}", peer.port);

  log::testing::ScopedLogCapture cap(log::Level::kDebug);
  remote::SetBridgeForTest(std::make_shared<FixedBridge>());
  g::ParentProcCtx ctx;
  ctx.Domain = "https://mgmt.example";
  ctx.DeviceID = "bench-device";
  ctx.TessarynVersion = "1.0.0";
  ctx.TessarynBuild = 1234;
  g::SetParentProcCtx(ctx);
  device_token::TokenSyncCronJob job(device_token::kJobName, device_token::kInterval, jobmng::Clock::now(), target);
  auto passOk = [&] {
    const bool ok = cap->Find("success to invoke RegisterAppContext service: " +
                              shield::MaskedShortText(device_token::BuildRequest(
                                  g::GetParentProcCtx(), g::GetCompanyTrust(), g::GetHostFacts(), "bench-token")))
                        .size() == 1;
    cap->Clear();
    return ok;
  };

  fmt::print("idle window {} s, shield peer {} (child process)\n\n", window.count(), target);
  fmt::print("before the first pass: threads {}\n", Describe(Threads()));
  const double before = IdleWakeups(window);
  fmt::print("before the first pass: {:.3f} wake-ups/s\n\n", before);

  job.Do(std::stop_token());
  if (!passOk()) {
    fmt::print(stderr, "idle_wakeups: the pass did not register\n");
    return 1;
  }
  fmt::print("right after the pass: threads {}\n", Describe(Threads()));
  const double after = IdleWakeups(window);
  fmt::print("after a pass:          {:.3f} wake-ups/s (target <= 0.5)\n", after);
  fmt::print("end of the window: threads {}\n\n", Describe(Threads()));

  // The same after a pass that found no shield agent listening: gRPC then
  // tears the channel down from one of its own threads.
  {
    std::string deadTarget;
    {
      auto probe = shield::testing::ListenProbe::Start();  // a port free a moment ago
      deadTarget = probe ? (*probe)->Target() : "127.0.0.1:1";
    }
    device_token::TokenSyncCronJob downJob(device_token::kJobName, device_token::kInterval, jobmng::Clock::now(),
                                           deadTarget);
    downJob.Do(std::stop_token());
    const bool failed = cap->Find("failed to invoke RegisterAppContext service").size() == 1;
    cap->Clear();
    fmt::print("right after a pass with the agent down (logged failure: {}): threads {}\n", failed ? "yes" : "NO",
               Describe(Threads()));
    const double down = IdleWakeups(window);
    fmt::print("after a pass, agent down: {:.3f} wake-ups/s (target <= 0.5)\n", down);
    fmt::print("end of the window: threads {}\n\n", Describe(Threads()));
  }

  if (heldSec > 0) {
    // Contrast: the same process with a channel kept open (gRPC initialised).
    auto channel = shield::Dial(target);
    if (channel) {
      shield::shieldCtrlServiceClient client(*channel);
      grpc::ClientContext callCtx;
      (void)client.GetShieldStatus(&callCtx, google::protobuf::Empty());
      const double held = IdleWakeups(std::chrono::seconds(heldSec));
      fmt::print("channel kept open ({} s): {:.3f} wake-ups/s, threads {}\n\n", heldSec, held, Describe(Threads()));
    }
  }

  // Resident memory over many passes; the first passes warm allocator and
  // gRPC's one-time state up.
  constexpr long kWarmUp = 20;
  long rssWarm = 0;
  bool allOk = true;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 1; i <= passes; ++i) {
    job.Do(std::stop_token());
    allOk = passOk() && allOk;
    if (i == kWarmUp) rssWarm = VmRSSKiB();
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long rssEnd = VmRSSKiB();
  fmt::print("{} passes in {:.1f} s ({:.1f} ms/pass), all registered: {}\n", passes, secs,
             passes > 0 ? secs * 1000 / static_cast<double>(passes) : 0.0, allOk ? "yes" : "NO");
  fmt::print("VmRSS after {} passes: {} KiB; after {}: {} KiB; growth {} KiB\n", kWarmUp, rssWarm, passes, rssEnd,
             rssEnd - rssWarm);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fmt::print("3 s after the last pass: threads {}\n", Describe(Threads()));

  close(peer.lifeline);
  int status = 0;
  while (waitpid(peer.pid, &status, 0) < 0 && errno == EINTR) {
  }
  return allOk ? 0 : 1;
}
