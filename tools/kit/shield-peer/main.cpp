// shield-peer: serves ShieldCtrlService and prints every RegisterAppContext
// call it receives, with the device token masked and each CA shown by its
// fingerprint.
//
//   shield-peer [--listen ADDR] [--fail MESSAGE | --stall] [--records FILE]
//
// ADDR defaults to the agent's fixed target 127.0.0.1:31056. Runs until
// SIGINT or SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/bridge/shield/shield.h"
#include "pkg/bridge/shield/testing/testpeer.h"
#include "tools/kit/cafingerprint/cafingerprint.h"

namespace {

constexpr const char* kDefaultAddress = "127.0.0.1:31056";
// Further tries, 100 ms apart, when the address is still taken at the start.
constexpr int kListenAttempts = 50;

constexpr std::string_view kHelp = R"(usage: shield-peer [--listen ADDR] [--fail MESSAGE | --stall] [--records FILE]
       shield-peer --help | --version

The stand-in shield agent: serves the gRPC call RegisterAppContext on ADDR
(default 127.0.0.1:31056, where the agent calls) and prints each call, device
token masked, each CA by its SHA-256 fingerprint.

  --fail MESSAGE  answer every call with success=false and MESSAGE
  --stall         never answer (the agent's call times out or is cancelled)
  --records FILE  append each call to FILE, one JSON object a line, every
                  field as received (the device token too); FILE must not
                  exist yet

Runs until SIGINT or SIGTERM. Exit status: 0 after a stop, 1 when it cannot
serve, 2 for a wrong command line.
)";

int Usage() {
  std::fputs(kHelp.data(), stderr);
  return 2;
}

// One JSON object of the request's fields under their schema names.
std::string RecordLine(const harrowind::RegisterAppContextRequest& req) {
  nlohmann::json j = nlohmann::json::object();
  const auto* desc = req.GetDescriptor();
  const auto* refl = req.GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const auto* field = desc->field(i);
    if (field->is_repeated()) {
      nlohmann::json list = nlohmann::json::array();
      for (int k = 0; k < refl->FieldSize(req, field); ++k) list.push_back(refl->GetRepeatedString(req, field, k));
      j[field->name()] = list;
    } else {
      j[field->name()] = refl->GetString(req, field);
    }
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  using tessaryn::shield::testing::TestPeer;
  std::string address = kDefaultAddress;
  std::string failMessage;
  std::string records;
  bool fail = false;
  bool stall = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp.data(), stdout);
      return 0;
    } else if (arg == "--version") {
      fmt::print("shield-peer {}\n", TESSARYN_VERSION_TEXT);
      return 0;
    } else if (arg == "--listen" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--fail" && i + 1 < argc) {
      fail = true;
      failMessage = argv[++i];
    } else if (arg == "--stall") {
      stall = true;
    } else if (arg == "--records" && i + 1 < argc) {
      records = argv[++i];
    } else {
      return Usage();
    }
  }
  if (fail && stall) return Usage();

  int recordsFd = -1;
  if (!records.empty()) {
    recordsFd = ::open(records.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (recordsFd < 0) {
      fmt::print(stderr, "shield-peer: cannot create {}: {}\n", records, std::strerror(errno));
      return 1;
    }
  }

  // Signals are taken by sigwait below; block them before gRPC starts threads.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::mutex outMu;  // one registration printed and recorded at a time
  auto print = [&outMu, recordsFd](const harrowind::RegisterAppContextRequest& req) {
    std::lock_guard lock(outMu);
    if (recordsFd >= 0) {
      const std::string line = RecordLine(req);
      // One write per line (O_APPEND): a reader sees whole lines.
      if (::write(recordsFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fmt::print(stderr, "shield-peer: cannot record a call: {}\n", std::strerror(errno));
      }
    }
    harrowind::RegisterAppContextRequest shown = req;
    for (std::string& pem : *shown.mutable_self_signed_ca_pems()) pem = tessaryn::kit::ShownCA(pem);
    fmt::print("RegisterAppContext {}\n", tessaryn::shield::MaskedShortText(shown));
    std::fflush(stdout);
  };
  // The address may still be held for a moment by a stand-in that is ending
  // (its hwd-parent just stopped it): try again for a few seconds.
  auto peer = TestPeer::Start(address, print);
  for (int attempt = 0; !peer && attempt < kListenAttempts; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peer = TestPeer::Start(address, print);
  }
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
