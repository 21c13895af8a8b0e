// The bridge against a local HTTPS server (tools/kit/mgmt-server/mgmt_server.py) with
// certificates made by tools/kit/mgmt-server/make_cert.sh for each test process.
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/testing/tls_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/log/testing/logtest.h"

extern char** environ;

namespace tessaryn::remote {
namespace {

// One fetch of the request a pass would build from the store as it stands.
errs::Result<std::string> Fetch(RemoteAPIBridge& bridge, std::stop_token ctx = {}) {
  return bridge.FetchDeviceToken(NewTokenRequest(g::GetParentProcCtx(), g::GetHostFacts(), g::GetDeviceToken()),
                                 std::move(ctx));
}

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kGenerousWait = std::chrono::seconds(60);

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs a command line through the shell; the test fails on a non-zero exit.
void Run(const std::string& cmd) {
  const int rc = std::system(("( " + cmd + " ) >/dev/null 2>&1").c_str());
  ASSERT_EQ(rc, 0) << cmd;
}

// CAs and server certificates, all made in `dir` by
// tools/kit/mgmt-server/make_cert.sh.
class TestPKI {
 public:
  explicit TestPKI(fs::path dir) : dir_(std::move(dir)) {}

  // Runs make_cert.sh with `args` ("ca NAME", "server NAME CA", ...).
  void Make(const std::string& args) {
    Run(fmt::format("cd {} && sh {}/make_cert.sh {}", dir_.string(), TESSARYN_MGMT_SERVER_DIR, args));
  }

  // A hashed certificate directory holding the CAs `names`, as Debian's
  // /etc/ssl/certs is laid out; made on first use.
  std::string SystemDir(const std::vector<std::string>& names) {
    const fs::path dir = dir_ / fmt::format("system-{}", fmt::join(names, "-"));
    if (!fs::exists(dir)) {
      fs::create_directory(dir);
      for (const std::string& name : names) fs::copy_file(Path(name + ".pem"), dir / (name + ".pem"));
      Run(fmt::format("openssl rehash {}", dir.string()));
    }
    return dir.string();
  }

  fs::path Path(const std::string& file) const { return dir_ / file; }
  std::string Pem(const std::string& name) const { return ReadFile(dir_ / (name + ".pem")); }

 private:
  fs::path dir_;
};

// One recorded request.
struct Record {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  int peerPort = 0;

  std::optional<std::string> Header(const std::string& name) const {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) found = v;
    }
    return found;
  }
  int HeaderCount(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
    return n;
  }
};

// The Python HTTPS server, running while this object lives.
class TestServer {
 public:
  TestServer(const fs::path& cert, const fs::path& key, fs::path records) : server_(cert, key, std::move(records)) {
    if (server_.Port() == 0) ADD_FAILURE() << server_.Failure();
  }

  int port() const { return server_.Port(); }
  std::string Base() const { return server_.Base(); }

  std::vector<Record> Records() const {
    std::vector<Record> out;
    std::ifstream in(server_.RecordsPath());
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line);
      Record r;
      r.path = j["path"];
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
      r.peerPort = j["peer_port"];
      out.push_back(std::move(r));
    }
    return out;
  }

  // Waits until the server has recorded `n` requests.
  bool WaitForRecords(std::size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Records().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  remote::testing::TlsServer server_;
};

// Certificates are made once per test process: ca0 (unrelated), ca1 and ca2,
// and servers srv1 (by ca1) and srv2 (by ca2); srvcn (by ca1, its address in
// the common name only); srvi by the intermediate int1 (by ca1), sent with it
// as srvi-chain; ca3 and ca3new (renewed: same name, new key) with srv3 (by
// ca3new); ca4old (expired) and ca4 (re-issued: same name and key) with srv4.
class RemoteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(GlobalInit().has_value());
    // The servers are local; a proxy of the environment must not be used.
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    setenv("no_proxy", "127.0.0.1,localhost", 1);
    char tmpl[] = "/tmp/tessaryn-remote-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = new fs::path(tmpl);
    pki_ = new TestPKI(*dir_);
    for (const char* args : {"ca ca0", "ca ca1", "ca ca2", "server srv1 ca1", "server srv2 ca2", "server-cn srvcn ca1",
                             "intermediate int1 ca1", "server srvi int1", "ca ca3", "renewed ca3new ca3",
                             "server srv3 ca3new", "expired-ca ca4old", "reissued ca4 ca4old", "server srv4 ca4"}) {
      pki_->Make(args);
    }
    std::ofstream(pki_->Path("srvi-chain.pem"), std::ios::binary) << pki_->Pem("srvi") << pki_->Pem("int1");
  }

  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    if (dir_ != nullptr) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    g::ResetStoreForTest();
    helper::HostFacts facts;
    facts.hostName = "box";
    facts.deviceName = "box";
    facts.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
    facts.manufacturer = "Acme";
    facts.productName = "Model 7";
    facts.serialNumber = "12345678";
    g::SetHostFacts(facts);
  }

  void TearDown() override {
    g::ResetStoreForTest();
    SetBridgeForTest(NewRemoteAPIBridge({}));
  }

  // Serves "<cert>.pem" (with "<key>.key"; by default the same name).
  std::unique_ptr<TestServer> StartServer(const std::string& cert, std::string key = "") {
    if (key.empty()) key = cert;
    const std::string records = (*dir_ / fmt::format("{}-{}.jsonl", cert, serverCount_++)).string();
    return std::make_unique<TestServer>(pki_->Path(cert + ".pem"), pki_->Path(key + ".key"), records);
  }

  // A bridge's options with a system store of the CAs `names`.
  static BridgeOptions WithSystemDir(const std::vector<std::string>& names) {
    BridgeOptions o;
    o.systemCADirectory = pki_->SystemDir(names);
    return o;
  }

  // A signed-in context aimed at `domain`.
  static void SetContext(const std::string& domain) {
    g::ParentProcCtx c;
    c.Domain = domain;
    c.DeviceID = "dev-1";
    c.TessarynVersion = "4.2.0";
    c.TessarynBuild = 1234;
    g::SetParentProcCtx(c);
  }

  // A bridge trusting srv1 through the company list (system store: ca0).
  static std::shared_ptr<RemoteAPIBridge> TrustingSrv1() {
    return NewRemoteAPIBridge({pki_->Pem("ca1")}, WithSystemDir({"ca0"}));
  }

  static fs::path* dir_;
  static TestPKI* pki_;
  static int serverCount_;
};

fs::path* RemoteTest::dir_ = nullptr;
TestPKI* RemoteTest::pki_ = nullptr;
int RemoteTest::serverCount_ = 0;

TEST_F(RemoteTest, RefusedWithoutCompanyCA) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  for (auto bridge : {NewRemoteAPIBridge({}, WithSystemDir({"ca0"})), GetBridge()}) {
    auto got = Fetch(*bridge);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrFetchDeviceToken()));
    EXPECT_NE(got.error().Unwrap(), nullptr) << "an exchange failure is wrapped";
    EXPECT_THAT(got.error().Text(), HasSubstr("certificate"));
    EXPECT_THAT(got.error().Text(), HasSubstr(": failed to fetch device token"));
  }
  EXPECT_TRUE(srv->Records().empty());
}

TEST_F(RemoteTest, AcceptedWithCompanyCA) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  auto got = Fetch(*TrustingSrv1());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "tok-123");
}

TEST_F(RemoteTest, SetTrustedCAReplacesTheSharedBridge) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  auto before = GetBridge();
  ASSERT_FALSE(Fetch(*before).has_value());
  SetTrustedCA({pki_->Pem("ca1")});
  auto after = GetBridge();
  EXPECT_NE(after, before);
  auto got = Fetch(*after);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "tok-123");
  // The old bridge stays as it was: the trust list is not shared.
  EXPECT_FALSE(Fetch(*before).has_value());
}

TEST_F(RemoteTest, SystemRootsStillTrustedBesideCompanyCAs) {
  auto srv1 = StartServer("srv1");
  auto srv2 = StartServer("srv2");
  // The system store holds ca1, the company list ca2.
  auto bridge = NewRemoteAPIBridge({pki_->Pem("ca2")}, WithSystemDir({"ca1"}));
  for (const auto* srv : {srv1.get(), srv2.get()}) {
    SCOPED_TRACE(srv->Base());
    SetContext(srv->Base());
    auto got = Fetch(*bridge);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, "tok-123");
  }
}

TEST_F(RemoteTest, TrustListTable) {
  auto srv1 = StartServer("srv1");
  auto srv2 = StartServer("srv2");
  const std::string garbage = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const struct {
    const char* name;
    std::vector<std::string> cas;
    std::string systemDir;
    bool srv1Accepted;
    bool srv2Accepted;
    std::vector<std::pair<log::Level, std::string>> wantLogs;  // in order
  } cases[] = {
      {"empty list",
       {},
       pki_->SystemDir({"ca1"}),
       true,
       false,
       {{log::Level::kDebug, "received trusted certificate is empty"}}},
      {"only empty texts", {"", ""}, pki_->SystemDir({"ca1"}), true, false, {}},
      {"several certificates in one text",
       {pki_->Pem("ca0") + pki_->Pem("ca2")},
       pki_->SystemDir({"ca1"}),
       true,
       true,
       {{log::Level::kDebug, "append trusted ca to cert pool:" +
                                 logsafe::Contain(pki_->Pem("ca0") + pki_->Pem("ca2"), logsafe::kCALimit)}}},
      {"a text without certificates is skipped",
       {"garbage", pki_->Pem("ca2")},
       pki_->SystemDir({"ca0"}),
       false,
       true,
       {{log::Level::kError, "failed to append certificate to http client"},
        {log::Level::kDebug, "append trusted ca to cert pool:garbage"},
        {log::Level::kDebug,
         "append trusted ca to cert pool:" + logsafe::Contain(pki_->Pem("ca2"), logsafe::kCALimit)}}},
      {"a malformed certificate block",
       {garbage},
       pki_->SystemDir({"ca0"}),
       false,
       false,
       {{log::Level::kError,
         "failed to append certificate to http client: block 1 of trusted ca 1 of 1 cannot be decoded"},
        {log::Level::kDebug, "append trusted ca to cert pool:" + logsafe::Contain(garbage, logsafe::kCALimit)}}},
      {"system store missing: company CAs ignored",
       {pki_->Pem("ca1")},
       pki_->Path("missing").string(),
       false,
       false,
       {{log::Level::kWarn, "failed to fetch system cert pool, error:open " + pki_->Path("missing").string() +
                                ": no such file or directory"}}},
      {"system store not a directory: company CAs ignored",
       {pki_->Pem("ca2")},
       pki_->Path("ca1.pem").string(),
       false,
       false,
       {{log::Level::kWarn,
         "failed to fetch system cert pool, error:open " + pki_->Path("ca1.pem").string() + ": not a directory"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::ScopedLogCapture cap;
    BridgeOptions o;
    o.systemCADirectory = tc.systemDir;
    auto bridge = NewRemoteAPIBridge(tc.cas, o);
    std::vector<std::pair<log::Level, std::string>> logs;
    for (const auto& l : cap->Lines()) {
      EXPECT_EQ(l.module, "API");
      logs.emplace_back(l.level, l.message);
    }
    EXPECT_EQ(logs, tc.wantLogs);
    SetContext(srv1->Base());
    EXPECT_EQ(Fetch(*bridge).has_value(), tc.srv1Accepted);
    SetContext(srv2->Base());
    EXPECT_EQ(Fetch(*bridge).has_value(), tc.srv2Accepted);
  }
}

// A certificate block that cannot be decoded is skipped: the blocks after it
// are still trusted, and one error line names the block and the text.
TEST_F(RemoteTest, BrokenBlockDoesNotHideTheOthers) {
  auto srv1 = StartServer("srv1");
  auto srv2 = StartServer("srv2");
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string notDER = "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
  const std::string unclosed = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  const std::string ca1 = pki_->Pem("ca1");
  const std::string ca2 = pki_->Pem("ca2");
  const struct {
    const char* name;
    std::vector<std::string> cas;
    bool srv1Accepted;
    std::string wantError;  // "" for none
  } cases[] = {
      {"in front",
       {badBase64 + ca1 + ca2},
       true,
       "failed to append certificate to http client: block 1 of trusted ca 1 of 1 cannot be decoded"},
      {"in the middle",
       {ca1 + notDER + ca2},
       true,
       "failed to append certificate to http client: block 2 of trusted ca 1 of 1 cannot be decoded"},
      {"at the end, in the second text",
       {ca1, ca2 + unclosed},
       true,
       "failed to append certificate to http client: block 2 of trusted ca 2 of 2 cannot be decoded"},
      {"two broken blocks",
       {"", badBase64 + ca2 + notDER},
       false,
       "failed to append certificate to http client: blocks 1, 3 of trusted ca 2 of 2 cannot be decoded"},
      {"a key block is no broken certificate", {key + ca2 + key}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::ScopedLogCapture cap(log::Level::kDebug);
    auto bridge = NewRemoteAPIBridge(tc.cas, WithSystemDir({"ca0"}));
    std::vector<std::string> errors;
    for (const auto& l : cap->Lines()) {
      if (l.level == log::Level::kError) errors.push_back(l.message);
      // A pasted private key never reaches the log.
      EXPECT_EQ(l.message.find("MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg"), std::string::npos);
    }
    if (tc.wantError.empty()) {
      EXPECT_THAT(errors, ::testing::IsEmpty());
    } else {
      EXPECT_THAT(errors, ::testing::ElementsAre(tc.wantError));
    }
    SetContext(srv1->Base());
    EXPECT_EQ(Fetch(*bridge).has_value(), tc.srv1Accepted);
    SetContext(srv2->Base());
    auto got = Fetch(*bridge);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
  }
}

// Without a usable system store a bridge keeps its default behaviour: it
// tries the store again when it fetches and says why it cannot.
TEST_F(RemoteTest, MissingSystemStoreFailsTheFetch) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  log::testing::ScopedLogCapture cap;  // the lines are TrustListTable's
  const std::string missing = pki_->Path("missing").string();
  for (const auto& cas : {std::vector<std::string>{}, std::vector<std::string>{pki_->Pem("ca1")}}) {
    SCOPED_TRACE(cas.size());
    BridgeOptions o;
    o.systemCADirectory = missing;
    auto got = Fetch(*NewRemoteAPIBridge(cas, o));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(),
              "load system trust store: open " + missing + ": no such file or directory: failed to fetch device token");
  }
  EXPECT_TRUE(srv->Records().empty());
}

// A root the system has and a root the company record lists may share their
// name: a root renewed with a new key, or re-issued with new dates, reaches
// the system's store before the record is updated (or the other way round).
// The verifier chooses among every root of the name, wherever it came from.
TEST_F(RemoteTest, RootsOfOneNameFromBothStores) {
  const struct {
    const char* name;
    std::vector<std::string> company;
    std::vector<std::string> system;
    const char* server;
    std::string wantError;  // part of the error; "" for a token
  } cases[] = {
      {"renewed root in the system, the old one in the record", {"ca3"}, {"ca3new"}, "srv3", ""},
      {"renewed root in the record, the old one in the system", {"ca3new"}, {"ca3"}, "srv3", ""},
      {"both roots in the system, another CA in the record", {"ca2"}, {"ca3", "ca3new"}, "srv3", ""},
      {"renewed root nowhere", {"ca3"}, {"ca0"}, "srv3", "unable to get local issuer certificate"},
      {"re-issued root in the system, the expired copy in the record", {"ca4old"}, {"ca4"}, "srv4", ""},
      {"re-issued root in the record, the expired copy in the system", {"ca4"}, {"ca4old"}, "srv4", ""},
      {"only the expired copy", {"ca4old"}, {"ca0"}, "srv4", "certificate has expired"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto srv = StartServer(tc.server);
    SetContext(srv->Base());
    std::vector<std::string> texts;
    for (const std::string& ca : tc.company) texts.push_back(pki_->Pem(ca));
    auto got = Fetch(*NewRemoteAPIBridge(texts, WithSystemDir(tc.system)));
    const std::string result = got ? "token " + *got : got.error().Text();
    if (tc.wantError.empty()) {
      EXPECT_EQ(result, "token tok-123");
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_THAT(result, HasSubstr(tc.wantError));
    }
  }
}

// A server that sends its intermediate CA: the root may be the company's or
// the system's, and a listed intermediate is an anchor of its own.
TEST_F(RemoteTest, IntermediateChain) {
  auto srv = StartServer("srvi-chain", "srvi");
  SetContext(srv->Base());
  const struct {
    const char* name;
    std::vector<std::string> company;
    std::vector<std::string> system;
    bool accepted;
  } cases[] = {
      {"root in the record", {"ca1"}, {"ca0"}, true},
      {"root in the system, another CA in the record", {"ca2"}, {"ca1"}, true},
      {"root in the system, no record", {}, {"ca1"}, true},
      {"intermediate in the record", {"int1"}, {"ca0"}, true},
      {"root nowhere", {"ca2"}, {"ca0"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> texts;
    for (const std::string& ca : tc.company) texts.push_back(pki_->Pem(ca));
    auto got = Fetch(*NewRemoteAPIBridge(texts, WithSystemDir(tc.system)));
    EXPECT_EQ(got.has_value(), tc.accepted) << (got ? *got : got.error().Text());
  }
}

// A server certificate naming its address in the common name only is
// refused, however its CA is trusted; the same CA's certificate with a
// subject alternative name is not.
TEST_F(RemoteTest, CommonNameOnlyCertificateRefused) {
  auto cnOnly = StartServer("srvcn");
  auto withSAN = StartServer("srv1");
  const struct {
    const char* name;
    std::shared_ptr<RemoteAPIBridge> bridge;
  } cases[] = {
      {"CA in the record", TrustingSrv1()},
      {"CA in the system", NewRemoteAPIBridge({}, WithSystemDir({"ca1"}))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetContext(cnOnly->Base());
    auto refused = Fetch(*tc.bridge);
    EXPECT_EQ(refused ? "token " + *refused : refused.error().Text(),
              "SSL certificate problem: hostname mismatch: failed to fetch device token");
    SetContext(withSAN->Base());
    auto accepted = Fetch(*tc.bridge);
    EXPECT_TRUE(accepted.has_value()) << accepted.error().Text();
  }
  EXPECT_TRUE(cnOnly->Records().empty());
}

// JudgeTrustedCA says of each text what a bridge built from the same texts
// does with it: the same lines, and as many certificates as it trusts (each
// certificate below is the CA of one running server).
TEST_F(RemoteTest, JudgeAgreesWithTheBridge) {
  auto srv1 = StartServer("srv1");
  auto srv2 = StartServer("srv2");
  const std::string ca1 = pki_->Pem("ca1");
  const std::string ca2 = pki_->Pem("ca2");
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg\n-----END PRIVATE KEY-----\n";
  // ca1's own block, marked as encrypted: the headers alone make it unusable.
  std::string encrypted = ca1;
  encrypted.insert(encrypted.find('\n') + 1,
                   "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  const struct {
    const char* name;
    std::vector<std::string> texts;
    std::vector<CAVerdict> want;
  } cases[] = {
      {"good", {ca1}, {{1, {}}}},
      {"two certificates", {ca1 + ca2}, {{2, {}}}},
      {"key only", {key}, {{0, {}}}},
      {"damaged block", {damaged + ca2}, {{1, {1}}}},
      {"encrypted block", {encrypted + key + ca2}, {{1, {1}}}},
      {"empty", {""}, {{0, {}}}},
      {"a list", {"", ca2, ca1 + damaged}, {{0, {}}, {1, {}}, {1, {2}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::vector<CAVerdict> verdicts = JudgeTrustedCA(tc.texts);
    ASSERT_EQ(verdicts.size(), tc.want.size());
    std::size_t certificates = 0;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
      EXPECT_EQ(verdicts[i].certificates, tc.want[i].certificates) << "text " << i;
      EXPECT_EQ(verdicts[i].badBlocks, tc.want[i].badBlocks) << "text " << i;
      certificates += verdicts[i].certificates;
    }

    auto linesOf = [](const std::function<void()>& fn) {
      log::testing::ScopedLogCapture cap(log::Level::kDebug);
      fn();
      std::vector<std::pair<log::Level, std::string>> out;
      for (const auto& l : cap->Lines()) out.emplace_back(l.level, l.message);
      return out;
    };
    std::shared_ptr<RemoteAPIBridge> bridge;
    const auto bridgeLines = linesOf([&] { bridge = NewRemoteAPIBridge(tc.texts, WithSystemDir({"ca0"})); });
    const auto judgeLines = linesOf([&] { WriteTrustedCALines(tc.texts, verdicts, true, true); });
    EXPECT_EQ(bridgeLines, judgeLines);

    std::size_t accepted = 0;
    for (const auto* srv : {srv1.get(), srv2.get()}) {
      SetContext(srv->Base());
      accepted += Fetch(*bridge).has_value();
    }
    EXPECT_EQ(accepted, certificates);
  }
}

TEST_F(RemoteTest, QueryStringIsExact) {
  auto srv = StartServer("srv1");
  helper::HostFacts facts;
  facts.hostName = "box&1";
  facts.deviceName = "box&1";
  facts.osPrettyName = "Ubuntu 22.04 LTS";
  facts.manufacturer = "Acme Inc.";
  facts.productName = "Model 7";  // not sent: model is the device name
  g::SetHostFacts(facts);
  const struct {
    const char* version;
    const char* wantVersion;
  } cases[] = {
      {"4.2.0", "4.2.0"},
      {"10.0.3-rc1", "10.0.3-rc1"},
      {"1.0&os=Windows#x", "1.0%26os%3DWindows%23x"},
  };
  auto bridge = TrustingSrv1();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.version);
    g::ParentProcCtx c;
    c.Domain = srv->Base();
    c.TessarynVersion = tc.version;
    c.TessarynBuild = 1234;
    g::SetParentProcCtx(c);
    const std::size_t before = srv->Records().size();
    auto got = Fetch(*bridge);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const auto records = srv->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().path, fmt::format("/api/esec/authn/device_token?app_version={}&build_number=1234&os=Linux"
                                               "&os_version=Ubuntu+22.04+LTS&brand=Acme+Inc.&model=box%261",
                                               tc.wantVersion));
  }
}

TEST_F(RemoteTest, DomainTable) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  const std::string query = "?app_version=4.2.0&build_number=1234&os=Linux";
  const struct {
    std::string domainSuffix;  // behind "https://127.0.0.1:<port>"
    std::string wantPath;      // requested path, up to the query's third parameter
  } cases[] = {
      {"", "/api/esec/authn/device_token"},
      {"/base", "/base/api/esec/authn/device_token"},
      {"/a/b", "/a/b/api/esec/authn/device_token"},
      {"/base?x=1", "/base/api/esec/authn/device_token"},
      {"/base#frag", "/base/api/esec/authn/device_token"},
      {"/base?x=1#frag", "/base/api/esec/authn/device_token"},
      {"?x=1", "/api/esec/authn/device_token"},
      {"#frag", "/api/esec/authn/device_token"},
      {"?x=/base", "/api/esec/authn/device_token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.domainSuffix);
    SetContext(srv->Base() + tc.domainSuffix);
    auto got = Fetch(*bridge);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const std::string path = srv->Records().back().path;
    EXPECT_EQ(path.rfind(tc.wantPath + query + "&", 0), 0u) << path;
    EXPECT_THAT(path, Not(HasSubstr("x=")));
    EXPECT_THAT(path, Not(HasSubstr("frag")));
  }
}

// A Domain's user name and password reach no log line, not even through
// curl's own error text.
TEST_F(RemoteTest, DomainCredentialsStayOutOfTheLog) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  const std::string hostPort = srv->Base().substr(std::string("https://").size());
  for (const std::string& domain :
       {"https://admin:hunter2-pw@" + hostPort + "/s/textplain", "https://admin:hunter2-pw@" + hostPort + "/s/echotext",
        std::string("https://admin:hunter2-pw@127.0.0.1:1/base")}) {
    SCOPED_TRACE(domain);
    SetContext(domain);
    log::testing::ScopedLogCapture cap(log::Level::kDebug);
    auto got = Fetch(*bridge);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text().find("hunter2-pw"), std::string::npos) << got.error().Text();
    for (const auto& l : cap->Lines()) EXPECT_EQ(l.message.find("hunter2-pw"), std::string::npos);
  }
}

// The proxy of the environment carries the fetch; no_proxy exempts a host.
TEST_F(RemoteTest, HttpsProxyOfTheEnvironmentIsUsed) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  auto bridge = TrustingSrv1();

  // A proxy that reads the request line and hangs up.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::promise<std::string> firstLine;
  std::jthread proxy([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (line.size() < 256 && read(c, &ch, 1) == 1 && ch != '\r') line.push_back(ch);
      close(c);
      firstLine.set_value(line);
      return;
    }
  });
  auto line = firstLine.get_future();

  const std::string proxyURL = fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
  setenv("https_proxy", proxyURL.c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto viaProxy = Fetch(*bridge);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  auto direct = Fetch(*bridge);
  unsetenv("https_proxy");
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  proxy.request_stop();
  proxy.join();
  close(fd);

  EXPECT_FALSE(viaProxy.has_value());
  ASSERT_EQ(line.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(line.get(), fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1", srv->port()));
  ASSERT_TRUE(direct.has_value()) << direct.error().Text();
  EXPECT_EQ(srv->Records().size(), 1u);
}

// An error page echoing the request, with a line feed that tries to forge a
// line and 300 KB of text: one bounded line, no cookie value, no token.
TEST_F(RemoteTest, EchoingErrorPageIsContained) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  const std::string cookieValue = "c00kie-value-7e51";
  const std::string storedToken = "stored-token-44d0";
  for (const char* scenario : {"echotext", "echojson"}) {
    for (bool signedIn : {true, false}) {
      SCOPED_TRACE(fmt::format("{} signed in {}", scenario, signedIn));
      g::ParentProcCtx c;
      c.Domain = srv->Base() + "/s/" + scenario;
      c.TessarynVersion = "4.2.0";
      c.IsLogin = signedIn;
      g::Cookie cookie;
      cookie.Name = "SESSION";
      cookie.Value = cookieValue;
      c.Cookies = {cookie};
      g::SetParentProcCtx(c);
      g::SetDeviceTokenForTest(storedToken);
      log::testing::ScopedLogCapture cap(log::Level::kDebug);
      auto got = Fetch(*bridge);
      ASSERT_FALSE(got.has_value());
      // The server did see the secret.
      const auto rec = srv->Records().back();
      EXPECT_TRUE(rec.Header(signedIn ? "Cookie" : "Device-Token").has_value());
      const auto lines = cap->Lines();
      ASSERT_EQ(lines.size(), 1u);
      const std::string& m = lines[0].message;
      EXPECT_LT(m.size(), 3 * logsafe::kDefaultLimit);  // two texts of the answer
      EXPECT_EQ(m.find('\n'), std::string::npos);
      EXPECT_EQ(m.find('\r'), std::string::npos);
      EXPECT_EQ(m.find(cookieValue), std::string::npos);
      EXPECT_EQ(m.find(storedToken), std::string::npos);
      EXPECT_NE(m.find("forged line"), std::string::npos) << "the text is there, escaped";
    }
  }
}

TEST_F(RemoteTest, CredentialsTable) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  auto cookie = [](std::string n, std::string v) {
    g::Cookie c;
    c.Name = std::move(n);
    c.Value = std::move(v);
    c.Path = "/ignored";
    return c;
  };
  const struct {
    const char* name;
    bool isLogin;
    std::vector<g::Cookie> cookies;
    std::string stored;  // "" leaves the slot empty
    std::optional<std::string> wantCookie;
    std::optional<std::string> wantDeviceToken;
  } cases[] = {
      {"signed in with two cookies",
       true,
       {cookie("sid", "s1"), cookie("csrf", "c2")},
       "stored",
       "sid=s1; csrf=c2",
       std::nullopt},
      {"same name twice",
       true,
       {cookie("sid", "old"), cookie("x", "1"), cookie("sid", "new")},
       "",
       "sid=new; x=1",
       std::nullopt},
      {"signed in without cookies", true, {}, "", std::nullopt, ""},
      {"signed out with cookies", false, {cookie("sid", "s1")}, "stored", std::nullopt, "stored"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    g::ResetStoreForTest();
    if (!tc.stored.empty()) g::SetDeviceTokenForTest(tc.stored);
    g::ParentProcCtx c;
    c.Domain = srv->Base();
    c.TessarynVersion = "4.2.0";
    c.TessarynBuild = 1;
    c.IsLogin = tc.isLogin;
    c.Cookies = tc.cookies;
    g::SetParentProcCtx(c);
    auto got = Fetch(*bridge);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    const Record r = srv->Records().back();
    EXPECT_EQ(r.Header("Cookie"), tc.wantCookie);
    EXPECT_EQ(r.Header("Device-Token"), tc.wantDeviceToken);
    EXPECT_LE(r.HeaderCount("Cookie"), 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }
}

TEST_F(RemoteTest, UnsafeCookieDroppedAndLoggedByNameOnly) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  g::ParentProcCtx c;
  c.Domain = srv->Base();
  c.TessarynVersion = "4.2.0";
  c.TessarynBuild = 1;
  c.IsLogin = true;
  g::Cookie ok;
  ok.Name = "sid";
  ok.Value = "s1";
  g::Cookie bad;
  bad.Name = "evil";
  bad.Value = "v\r\nX-Injected: secret-value";
  c.Cookies = {ok, bad};
  g::SetParentProcCtx(c);
  log::testing::ScopedLogCapture cap;
  auto got = Fetch(*bridge);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const Record r = srv->Records().back();
  EXPECT_EQ(r.Header("Cookie"), "sid=s1");
  EXPECT_EQ(r.Header("X-Injected"), std::nullopt);
  const auto lines = cap->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_THAT(lines[0].message, HasSubstr("[evil]"));
  for (const auto& l : lines) {
    EXPECT_THAT(l.message, Not(HasSubstr("secret-value")));
    EXPECT_THAT(l.message, Not(HasSubstr("s1")));
  }
}

TEST_F(RemoteTest, AnswerTable) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  const struct {
    const char* scenario;
    std::optional<std::string> wantToken;
    std::string wantErr;  // exact error text when no token
    std::string wantLog;  // one error line, or "" for none
  } cases[] = {
      {"ok", "tok-123", "", ""},
      {"nocode", "tok-nocode", "", ""},
      {"dataempty", "", "", ""},
      {"xmldata", "tok-xml", "", ""},
      {"code1", std::nullopt, "failed to fetch device token",
       "error status code: 200, body code: 1, action: relogin, msg: session expired"},
      {"status500", std::nullopt, "failed to fetch device token",
       "error status code: 500, body code: 0, action: , msg: "},
      {"textplain", std::nullopt, "failed to fetch device token", "error status code: 200, body: access denied"},
      {"nocontenttype", std::nullopt, "failed to fetch device token", "error status code: 200, body: plain answer"},
      {"redirect", std::nullopt, "failed to fetch device token", ""},
      {"xml", std::nullopt, "answer is not a JSON document: failed to fetch device token", ""},
      {"datamissing", std::nullopt, "member \"data\" not found: failed to fetch device token", ""},
      {"datanumber", std::nullopt, "member \"data\" is not a string: failed to fetch device token", ""},
      {"bigchunked", std::nullopt, "response body exceeds 1048576 bytes: failed to fetch device token", ""},
      {"bigknown", std::nullopt, "response body exceeds 1048576 bytes: failed to fetch device token", ""},
      // Compressed although the request did not say so; the bound counts
      // decoded bytes.
      {"gzip", "tok-gzip", "", ""},
      {"gzipbomb", std::nullopt, "response body exceeds 1048576 bytes: failed to fetch device token", ""},
      // Only the number 0 is success; a code that is not a number counts as 0.
      {"codefloat0", "tok-float0", "", ""},
      {"codestring", "tok-codestring", "", ""},
      {"codefloat1", std::nullopt, "failed to fetch device token",
       "error status code: 200, body code: 1.0, action: , msg: "},
      {"codeexp", std::nullopt, "failed to fetch device token",
       "error status code: 200, body code: 1.0, action: , msg: "},
      {"codehalf", std::nullopt, "failed to fetch device token",
       "error status code: 200, body code: 2.5, action: , msg: "},
      {"codehuge", std::nullopt, "failed to fetch device token",
       "error status code: 200, body code: 1.8446744073709552e+19, action: , msg: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.scenario);
    SetContext(srv->Base() + "/s/" + tc.scenario);
    const std::size_t before = srv->Records().size();
    log::testing::ScopedLogCapture cap;
    auto got = Fetch(*bridge);
    if (tc.wantToken) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *tc.wantToken);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(ErrFetchDeviceToken()));
      EXPECT_EQ(got.error().Text(), tc.wantErr);
    }
    const auto lines = cap->Lines();
    if (tc.wantLog.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front().message;
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::kError);
      EXPECT_EQ(lines[0].module, "API");
      EXPECT_EQ(lines[0].message, tc.wantLog);
    }
    // One request per call: a redirect is not followed.
    EXPECT_EQ(srv->Records().size(), before + 1);
    EXPECT_EQ(srv->Records().back().Header("Accept-Encoding"), "gzip");
  }
}

// What answered, as the outcome's reason shows it: a captive portal's
// redirect, a maintenance page and a proxy's page read apart from the
// management server's own answers.
TEST_F(RemoteTest, AnswerFactsTable) {
  auto srv = StartServer("srv1");
  auto bridge = TrustingSrv1();
  log::testing::ScopedLogCapture cap;  // the judgement's lines are AnswerTable's
  const struct {
    const char* scenario;
    bool fetched;
    AnswerFacts want;
    std::string wantDescription;
  } cases[] = {
      {"found",
       false,
       {true, 302, "text/html", "login.example.net"},
       "HTTP 302, content type text/html, a redirect to login.example.net, not followed"},
      {"redirect",
       false,
       {true, 302, "text/html", "127.0.0.1"},
       "HTTP 302, content type text/html, a redirect to 127.0.0.1, not followed"},
      {"maintenance",
       false,
       {true, 503, "text/html; charset=utf-8", ""},
       "HTTP 503, content type text/html; charset=utf-8"},
      {"notfound", false, {true, 404, "text/html", ""}, "HTTP 404, content type text/html"},
      {"nocontenttype", false, {true, 200, "", ""}, "HTTP 200, no content type"},
      {"bigchunked", false, {true, 200, "application/json", ""}, "HTTP 200, content type application/json"},
      {"ok",
       true,
       {true, 200, "application/json; charset=utf-8", ""},
       "HTTP 200, content type application/json; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.scenario);
    SetContext(srv->Base() + "/s/" + tc.scenario);
    const std::size_t before = srv->Records().size();
    AnswerFacts facts;
    auto got = bridge->FetchDeviceToken(NewTokenRequest(g::GetParentProcCtx(), g::GetHostFacts(), g::GetDeviceToken()),
                                        {}, &facts);
    EXPECT_EQ(got.has_value(), tc.fetched);
    EXPECT_EQ(facts.answered, tc.want.answered);
    EXPECT_EQ(facts.status, tc.want.status);
    EXPECT_EQ(facts.contentType, tc.want.contentType);
    EXPECT_EQ(facts.redirectTo, tc.want.redirectTo);
    EXPECT_EQ(DescribeAnswer(facts, {}), tc.wantDescription);
    EXPECT_EQ(srv->Records().size(), before + 1);
  }
}

// No status line, no facts: facts of an earlier call do not survive.
TEST_F(RemoteTest, NoAnswerNoFacts) {
  auto srv = StartServer("srv1");
  const struct {
    const char* name;
    std::string domain;
    std::shared_ptr<RemoteAPIBridge> bridge;
  } cases[] = {
      {"nothing listening", "https://127.0.0.1:1", TrustingSrv1()},
      {"certificate refused", srv->Base(), NewRemoteAPIBridge({}, WithSystemDir({"ca0"}))},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SetContext(tc.domain);
    AnswerFacts facts{true, 503, "text/html", "portal.example.net"};
    auto got = tc.bridge->FetchDeviceToken(
        NewTokenRequest(g::GetParentProcCtx(), g::GetHostFacts(), g::GetDeviceToken()), {}, &facts);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(facts.answered);
    EXPECT_EQ(facts.status, 0);
    EXPECT_EQ(facts.contentType, "");
    EXPECT_EQ(facts.redirectTo, "");
    EXPECT_EQ(DescribeAnswer(facts, {}), "");
  }
}

// The server's texts in the description are contained: escaped once, cut,
// the pass's secrets masked.
TEST(DescribeAnswerTest, ServerTextsContained) {
  const logsafe::Secrets secrets({"s3cret-session"});
  const struct {
    const char* name;
    AnswerFacts facts;
    std::string want;
  } cases[] = {
      {"no answer", {false, 0, "text/html", "x.example"}, ""},
      {"a forged line in the type",
       {true, 200, "text/html\n2099-01-01T00:00:00Z [INFO] forged", ""},
       "HTTP 200, content type text/html\\n2099-01-01T00:00:00Z [INFO] forged"},
      {"a backslash", {true, 200, "a\\nb", ""}, "HTTP 200, content type a\\\\nb"},
      {"a secret in the type and host",
       {true, 307, "text/html; s3cret-session", "s3cret-session.example.net"},
       "HTTP 307, content type text/html; ******, a redirect to ******.example.net, not followed"},
      {"a long type",
       {true, 200, std::string(1000, 't'), ""},
       "HTTP 200, content type " + std::string(256, 't') + " [cut, 1000 bytes in all]"},
      {"a long host",
       {true, 301, "", std::string(300, 'h')},
       "HTTP 301, no content type, a redirect to " + std::string(256, 'h') + " [cut, 300 bytes in all], not followed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(DescribeAnswer(tc.facts, secrets), tc.want);
  }
}

TEST_F(RemoteTest, AnswerJustBelowTheCapIsRead) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base() + "/s/justbelowcap");
  auto got = Fetch(*TrustingSrv1());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), (std::size_t{1} << 20) - 20);
}

TEST_F(RemoteTest, NoHostIsAnExchangeFailure) {
  for (const char* domain : {"", "https://"}) {
    SCOPED_TRACE(domain);
    SetContext(domain);
    auto got = Fetch(*GetBridge());
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Is(ErrFetchDeviceToken()));
    EXPECT_EQ(got.error().Text(), "no host in request URL: failed to fetch device token");
  }
}

TEST_F(RemoteTest, StopAbortsAStalledExchange) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base() + "/s/stall");
  auto bridge = TrustingSrv1();
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] { return Fetch(*bridge, stop.get_token()); });
  ASSERT_TRUE(srv->WaitForRecords(1));
  // The exchange's socket must not leak into programs the agent starts.
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("socket:", 0) != 0) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // Only the connection: curl's internal socket pairs are its own.
    int domain = 0;
    socklen_t len = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_INET) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // closed meanwhile
    ++sockets;
    EXPECT_NE(flags & FD_CLOEXEC, 0) << "socket fd " << fd;
  }
  EXPECT_GE(sockets, 1);
  stop.request_stop();
  ASSERT_EQ(call.wait_for(kGenerousWait), std::future_status::ready);
  auto got = call.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "request cancelled: failed to fetch device token");
}

TEST_F(RemoteTest, StopRequestedBeforeTheCallSendsNothing) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  std::stop_source stop;
  stop.request_stop();
  auto got = Fetch(*TrustingSrv1(), stop.get_token());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrFetchDeviceToken()));
  EXPECT_TRUE(srv->Records().empty());
}

TEST_F(RemoteTest, SequentialCallsReuseTheConnection) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  auto bridge = TrustingSrv1();
  for (int i = 0; i < 5; ++i) {
    auto got = Fetch(*bridge);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  std::set<int> ports;
  for (const auto& r : srv->Records()) ports.insert(r.peerPort);
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(RemoteTest, ConcurrentCallsAndReplacement) {
  auto srv = StartServer("srv1");
  SetContext(srv->Base());
  SetTrustedCA({pki_->Pem("ca1")});
  std::vector<std::future<int>> calls;
  for (int t = 0; t < 4; ++t) {
    calls.push_back(std::async(std::launch::async, [] {
      int ok = 0;
      for (int i = 0; i < 5; ++i) ok += Fetch(*GetBridge()).has_value();
      return ok;
    }));
  }
  // A fetch keeps the bridge it started with while the slot is replaced.
  for (int i = 0; i < 5; ++i) SetTrustedCA({pki_->Pem("ca1")});
  for (auto& c : calls) {
    ASSERT_EQ(c.wait_for(kGenerousWait), std::future_status::ready);
    EXPECT_EQ(c.get(), 5);
  }
}

}  // namespace
}  // namespace tessaryn::remote
