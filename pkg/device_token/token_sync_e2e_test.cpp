// End to end: the real tessaryn-hwd, driven through the parent harness, gets
// a signed-in session and registers the device token with a shield peer on
// the agent's fixed address 127.0.0.1:31056. The management server is the
// bridge's Python HTTPS test server with a CA made for this test, trusted
// through the company information.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/bridge/shield/testpeer.h"
#include "pkg/device_token/constants.h"
#include "tools/harness/harness.h"

extern char** environ;

namespace tessaryn::device_token {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kLong = std::chrono::seconds(60);
// What the test server answers in "data" for the device token path.
constexpr const char* kServerToken = "tok-123";
constexpr const char* kDeviceId = "e2e-device-7d1c";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool Run(const std::string& cmd) { return std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str()) == 0; }

// A CA and a server certificate for 127.0.0.1 signed by it, made in `dir`.
bool MakePKI(const fs::path& dir) {
  std::ofstream(dir / "openssl.cnf") << R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";
  return Run(fmt::format(
             "cd {} && openssl req -x509 -new -config openssl.cnf -extensions ca_ext -newkey ec "
             "-pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 "
             "-subj /CN=tessaryn-e2e-ca",
             dir.string())) &&
         Run(fmt::format(
             "cd {} && openssl req -new -config openssl.cnf -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
             "-nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && openssl x509 -req -in srv.csr -CA ca.pem "
             "-CAkey ca.key -set_serial 0x5e2e -days 2 -extfile openssl.cnf -extensions server_ext -out srv.pem",
             dir.string()));
}

// The bridge's HTTPS test server; it ends when its standard input closes.
class ManagementServer {
 public:
  ManagementServer(const fs::path& dir) : records_(dir / "records.jsonl") {
    int in[2];
    int out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> args = {"/usr/bin/python3",
                                     std::string(TESSARYN_REMOTE_TESTDATA) + "/tls_server.py",
                                     "--cert",
                                     (dir / "srv.pem").string(),
                                     "--key",
                                     (dir / "srv.key").string(),
                                     "--records",
                                     records_.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    if (line.rfind("PORT ", 0) == 0) port_ = std::stoi(line.substr(5));
  }

  ~ManagementServer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  ManagementServer(const ManagementServer&) = delete;
  ManagementServer& operator=(const ManagementServer&) = delete;

  int Port() const { return port_; }
  // Cookie headers of the recorded requests.
  std::vector<std::string> Cookies() const {
    std::vector<std::string> out;
    std::ifstream in(records_);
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
  fs::path records_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

std::string JsonText(const std::string& s) { return nlohmann::json(s).dump(); }

TEST(TokenSyncEndToEnd, SignedInSessionRegistersTheTokenWithTheShield) {
  char tmpl[] = "/tmp/tessaryn-token-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{dir};
  ASSERT_TRUE(MakePKI(dir)) << "openssl failed";
  const std::string caPem = ReadFile(dir / "ca.pem");

  ManagementServer server(dir);
  ASSERT_NE(server.Port(), 0) << "management server did not start";

  auto peer = shield::TestPeer::Start(kShieldTarget);
  ASSERT_TRUE(peer.has_value()) << "the shield address is taken: " << peer.error().Text();

  harness::Options options;
  options.binary = TESSARYN_HWD_BINARY;
  // The management server is local; a desktop's proxy must not be asked.
  options.extraEnv = {"no_proxy=127.0.0.1", "NO_PROXY=127.0.0.1"};
  auto agent = harness::AgentProcess::Start(options);
  if (!agent && harness::NamespacesUnavailable(agent.error())) GTEST_SKIP() << agent.error().Text();
  ASSERT_TRUE(agent) << agent.error().Text();
  auto start = (*agent)->ReadUntilEvent(harness::kEventChildStart, kLong);
  ASSERT_TRUE(start) << start.error().Text();

  // Debug level: the bridge then logs the CA it adds, and the pass its
  // masked success line.
  ASSERT_TRUE((*agent)->WaitForCaughtSignals({SIGUSR1}, kLong));
  ASSERT_TRUE((*agent)->Signal(SIGUSR1));

  // The company's CA first, so the bridge trusts the test server. Parent
  // events are handled on two tasks: the session must not overtake it.
  const std::string company = fmt::format(
      R"({{"Code":"acme","Name":"Acme","Domain":"acme.example","SoftwarePublicKey":"","SelfSignedCA":[{}],)"
      R"("EnableSoftwarePublicKey":false,"EnableSelfSignedCA":true}})",
      JsonText(caPem));
  ASSERT_TRUE((*agent)->SendEvent(harness::kEventCompanyInfo, company));
  ASSERT_TRUE((*agent)->WaitForLogText("append trusted ca to cert pool:", kLong)) << (*agent)->LogText();

  const std::string domain = fmt::format("https://127.0.0.1:{}", server.Port());
  const std::string session = fmt::format(
      R"({{"Domain":{},"DeviceId":"{}","Version":"5.2.0","Build":1234,"Logout":false,)"
      R"("Cookie":[{{"Name":"SESSION","Value":"cookie-e2e","Path":"/","Domain":"127.0.0.1","Expires":0,)"
      R"("MaxAge":0,"Secure":true,"HttpOnly":true,"SameSite":3}}]}})",
      JsonText(domain), kDeviceId);
  ASSERT_TRUE((*agent)->SendEvent(harness::kEventUserToken, session));

  // Signing in runs a pass at once; wait for this agent's registration.
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  std::optional<harrowind::RegisterAppContextRequest> got;
  while (!got && std::chrono::steady_clock::now() < deadline) {
    const std::size_t seen = (*peer)->Requests().size();
    for (const auto& r : (*peer)->Requests()) {
      if (r.device_id() == kDeviceId) got = r;
    }
    if (!got) (void)(*peer)->WaitForRequests(seen + 1, std::chrono::seconds(1));
  }
  ASSERT_TRUE(got.has_value()) << "no registration arrived\nlog:\n" << (*agent)->LogText();

  EXPECT_EQ(got->device_token(), kServerToken);
  EXPECT_EQ(got->endpoint(), domain);
  EXPECT_EQ(got->app_version(), "5.2.0");
  EXPECT_EQ(got->app_build_number(), "1234");
  EXPECT_EQ(got->os(), "Linux");
  EXPECT_EQ(got->device_name(), got->device_hostname());
  EXPECT_THAT(got->self_signed_ca_pems(), ElementsAre(caPem));
  EXPECT_THAT(server.Cookies(), testing::Contains(HasSubstr("SESSION=cookie-e2e")));

  // The success line shows the request with the token masked; the token
  // itself reaches neither log file.
  ASSERT_TRUE((*agent)->WaitForLogText("success to invoke RegisterAppContext service: ", kLong))
      << (*agent)->LogText();
  EXPECT_THAT((*agent)->LogText(), HasSubstr(R"(device_token: "******")"));
  EXPECT_THAT((*agent)->LogText(), Not(HasSubstr(kServerToken)));
  EXPECT_THAT((*agent)->CaptureText(), Not(HasSubstr(kServerToken)));
}

}  // namespace
}  // namespace tessaryn::device_token
