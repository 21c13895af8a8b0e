// Support for runs against the real agent (end-to-end tests, agent
// benchmarks): a test CA with a server certificate for 127.0.0.1, the remote
// bridge's Python HTTPS test server as the management server, the shield
// peer, and the wait for an agent's debug lines. TESSARYN_MGMT_SERVER_DIR names the folder of mgmt_server.py and
// make_cert.sh.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/errs/errs.h"
#include "lib/fd/testing/temp_dir.h"
#include "pkg/bridge/remote/testing/tls_server.h"
#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/device_token/constants.h"
#include "tools/harness/harness.h"
#include "tools/harness/records.h"

extern char** environ;

namespace tessaryn::harness::testing {

// What the test server answers in "data" for the device token path.
inline constexpr const char* kServerToken = "tok-123";

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool Run(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

// Makes ca.pem/ca.key and srv.pem/srv.key (for 127.0.0.1, signed by the CA)
// in `dir` with the remote bridge's test certificate script.
inline bool MakePKI(const std::filesystem::path& dir) {
  const std::string script = std::string(TESSARYN_MGMT_SERVER_DIR) + "/make_cert.sh";
  return Run(fmt::format("cd {} && sh {} ca ca && sh {} server srv ca", dir.string(), script, script));
}

// The one temporary directory of tests, under the name the fixtures use.
using fd::testing::TempDir;

// mgmt_server.py with the certificate of MakePKI; it ends when its standard
// input closes, so it never outlives this process.
class ManagementServer {
 public:
  explicit ManagementServer(const std::filesystem::path& dir)
      : server_(dir / "srv.pem", dir / "srv.key", dir / "records.jsonl") {}

  // 0 when the server did not start.
  [[nodiscard]] int Port() const { return server_.Port(); }
  [[nodiscard]] std::string Base() const { return server_.Base(); }

  // Lets the answers held by the "holdecho" scenario go out.
  void Release() const { server_.Release(); }

  // The number of requests recorded so far.
  [[nodiscard]] std::size_t Requests() const {
    std::ifstream in(server_.RecordsPath());
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Cookie headers of the recorded requests.
  [[nodiscard]] std::vector<std::string> Cookies() const {
    std::vector<std::string> out;
    std::ifstream in(server_.RecordsPath());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      for (const auto& h : j["headers"]) {
        if (h[0].get<std::string>() == "Cookie") out.push_back(h[1].get<std::string>());
      }
    }
    return out;
  }

 private:
  remote::testing::TlsServer server_;
};

// What a signed-in agent talks to: a test CA (ca.pem and ca.key in Dir()),
// the management server with a certificate that CA signed, and, when asked
// for, the shield peer on the agent's fixed address (whose CTest lock the
// test must hold).
class Backends {
 public:
  // `hook`: called by the shield peer for each registration, before it answers.
  [[nodiscard]] static errs::Result<std::unique_ptr<Backends>> Start(
      bool withShieldPeer, shield::testing::TestPeer::RequestHook hook = nullptr) {
    std::unique_ptr<Backends> b(new Backends());
    if (b->dir_.Path().empty()) return errs::Fail(errs::Error::New("no temporary directory"));
    if (!MakePKI(b->dir_.Path())) return errs::Fail(errs::Error::New("openssl failed"));
    b->caPem_ = ReadFile(b->dir_.Path() / "ca.pem");
    b->server_ = std::make_unique<ManagementServer>(b->dir_.Path());
    if (b->server_->Port() == 0) return errs::Fail(errs::Error::New("management server did not start"));
    if (withShieldPeer) {
      auto peer = shield::testing::TestPeer::Start(device_token::kShieldTarget, std::move(hook));
      if (!peer) return errs::Fail(errs::Error::New("the shield address is taken: " + peer.error().Text()));
      b->peer_ = std::move(*peer);
    }
    return b;
  }

  [[nodiscard]] const std::filesystem::path& Dir() const { return dir_.Path(); }
  [[nodiscard]] const std::string& CaPem() const { return caPem_; }
  [[nodiscard]] ManagementServer& Server() { return *server_; }
  // Only when started with the shield peer.
  [[nodiscard]] shield::testing::TestPeer& Peer() { return *peer_; }

  // The first registration of `deviceId` that reaches the shield peer;
  // nullopt when none has by `timeout`.
  [[nodiscard]] std::optional<harrowind::RegisterAppContextRequest> WaitForRegistration(
      std::string_view deviceId, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<harrowind::RegisterAppContextRequest> got;
    while (!got && std::chrono::steady_clock::now() < deadline) {
      const auto requests = peer_->Requests();
      for (const auto& r : requests) {
        if (r.device_id() == deviceId) got = r;
      }
      if (!got) (void)peer_->WaitForRequests(requests.size() + 1, std::chrono::seconds(1));
    }
    return got;
  }

 private:
  Backends() = default;

  TempDir dir_;
  std::string caPem_;
  std::unique_ptr<ManagementServer> server_;         // set once the PKI is made
  std::unique_ptr<shield::testing::TestPeer> peer_;  // with withShieldPeer
};

// Event 7: company information trusting `caPem`.
inline std::string CompanyInfoJson(const std::string& caPem) { return harness::CompanyInfoJson({.caPems = {caPem}}); }

// Event 5: a signed-in session with one cookie "SESSION=cookie-e2e"; with
// `logout`, the same session signed out.
inline std::string SessionJson(const std::string& domain, const std::string& deviceId, bool logout = false) {
  return harness::SessionJson({.domain = domain,
                               .deviceId = deviceId,
                               .logout = logout,
                               .cookies = {{.value = "cookie-e2e", .domain = "127.0.0.1"}}});
}

// A sign-out, then a sign-in again: two passes out of turn, the second
// with the session's cookies. False when a record could not be sent.
[[nodiscard]] inline bool SignOutAndIn(harness::AgentProcess& agent, const std::string& domain,
                                       const std::string& deviceId) {
  return agent.SendEvent(harness::kEventUserToken, SessionJson(domain, deviceId, /*logout=*/true)) &&
         agent.SendEvent(harness::kEventUserToken, SessionJson(domain, deviceId));
}

// True once the agent writes debug lines: heartbeats are sent until one is
// logged at debug level (the level switch itself logs nothing).
[[nodiscard]] inline bool AtDebugLevel(harness::AgentProcess& agent) {
  for (int i = 0; i < 100; ++i) {
    if (!agent.SendEvent(harness::kEventHeartbeat, harness::kEmptyEventData)) return false;
    if (agent.WaitForLogText("receive heartbeat from parent process", std::chrono::milliseconds(200))) return true;
  }
  return false;
}

// A TCP listener on a free loopback port that accepts nothing by itself:
// a client's connection waits in its backlog until the test takes it.
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;  // Port() stays 0
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The bound port, or 0 when the listener could not be set up.
  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] int Fd() const { return fd_; }
  [[nodiscard]] std::string HttpsBase() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tessaryn::harness::testing
