// shield-peer: serves ShieldCtrlService and prints every RegisterAppContext
// call it receives, with the device token masked.
//
//   shield-peer [--listen ADDR] [--fail MESSAGE | --stall]
//
// ADDR defaults to the agent's fixed target 127.0.0.1:31056. Runs until
// SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pkg/bridge/shield/shield.h"
#include "pkg/bridge/shield/testing/testpeer.h"

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:31056";

int Usage() {
  std::fputs("usage: shield-peer [--listen ADDR] [--fail MESSAGE | --stall]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using tessaryn::shield::testing::TestPeer;
  std::string address = kDefaultAddress;
  std::string failMessage;
  bool fail = false;
  bool stall = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--fail" && i + 1 < argc) {
      fail = true;
      failMessage = argv[++i];
    } else if (arg == "--stall") {
      stall = true;
    } else {
      return Usage();
    }
  }
  if (fail && stall) return Usage();

  // Signals are taken by sigwait below; block them before gRPC starts threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::mutex outMu;  // one registration printed at a time
  auto print = [&outMu](const harrowind::RegisterAppContextRequest& req) {
    std::lock_guard lock(outMu);
    fmt::print("RegisterAppContext {}\n", tessaryn::shield::MaskedShortText(req));
    std::fflush(stdout);
  };
  auto peer = TestPeer::Start(address, print);
  if (!peer) {
    fmt::print(stderr, "shield-peer: {}\n", peer.error().Text());
    return 1;
  }
  if (fail) (*peer)->AnswerFailure(failMessage);
  if (stall) (*peer)->Stall();
  fmt::print("shield-peer listening on {} (port {})\n", address, (*peer)->Port());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  fmt::print("shield-peer stopping on {}\n", strsignal(sig));
  return 0;
}
