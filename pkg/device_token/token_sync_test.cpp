/*
 * Runs single passes of the token job by calling Do directly, with a fake on each side of it. A
 * bridge placed in the process-wide slot answers the fetch, and a peer on loopback receives the
 * registration. The tests then judge the pass by the captured log lines, the requests the peer
 * recorded and, where nothing may connect, a listening probe. Session, company trust, host facts
 * and bridge are global state, so a test sets them before Do and the fixture resets them around
 * each test. Tests that stop or change something mid-pass run Do on a second thread and first wait
 * for proof that the pass has reached the step in question.
 */
#include "pkg/device_token/token_sync.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logsafe/logsafe.h"
#include "lib/sync/mutex.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::device_token {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Upper bound for waiting on another thread. A passing test goes on as soon as the event happens,
// so the length only costs time when something is broken.
constexpr std::chrono::seconds kLongWait(30);
// Distinctive enough that finding it in a log line can only mean the token leaked there.
constexpr const char* kToken = "tok-5f3a9c0e71";

// Answers FetchDeviceToken as told; optionally blocks until the pass's stop.
class FakeBridge final : public remote::RemoteAPIBridge {
 public:
  explicit FakeBridge(errs::Result<std::string> answer, bool blockUntilStop = false)
      : answer_(std::move(answer)), blockUntilStop_(blockUntilStop) {}

  // The count goes up before the wait, so a test that polls Calls() learns that the fetch has
  // begun even while it is blocked.
  errs::Result<std::string> FetchDeviceToken(const remote::TokenRequest& /*request*/, std::stop_token ctx,
                                             remote::AnswerFacts* /*facts*/) override {
    calls_.fetch_add(1);
    if (blockUntilStop_) {
      sync::Mutex mu;
      std::condition_variable_any cv;
      sync::MutexLock lock(mu);
      // The predicate is never true, so only a stop request ends the wait. With a default
      // std::stop_token, which can never be stopped, this would block forever.
      cv.wait(lock, ctx, [] { return false; });
      return errs::Fail(remote::ErrFetchDeviceToken().Wrap("aborted"));
    }
    return answer_;
  }

  int Calls() const { return calls_.load(); }

 private:
  // Copied out on each call, so every fetch through the same bridge gets the same answer.
  const errs::Result<std::string> answer_;
  const bool blockUntilStop_;
  std::atomic<int> calls_{0};
};

// Holds each fetch until released (or the pass's stop) and keeps the request
// it was handed: a transport stalled by a slow server.
class StallingBridge final : public remote::RemoteAPIBridge {
 public:
  errs::Result<std::string> FetchDeviceToken(const remote::TokenRequest& request, std::stop_token ctx,
                                             remote::AnswerFacts* /*facts*/) override {
    sync::MutexLock lock(mu_);
    // Stored before the wait, which gives up the mutex: that is what lets WaitForRequest read the
    // request and Release set the flag while the fetch hangs.
    request_ = request;
    cv_.notify_all();
    // One condition variable carries both events, the request's arrival and the release, so both
    // sides use notify_all and each waiter checks its own predicate.
    cv_.wait(lock, ctx, [this]() REQUIRES(mu_) { return released_; });
    // The wait also returns on a stop request. The flag tells the two apart: still false means the
    // pass was stopped.
    if (!released_) return errs::Fail(remote::ErrFetchDeviceToken().Wrap("request cancelled"));
    return std::string(kToken);
  }

  // The request of the fetch under way, once it has begun.
  std::optional<remote::TokenRequest> WaitForRequest(std::chrono::milliseconds timeout) {
    sync::MutexLock lock(mu_);
    // After a timeout the optional is still empty and is returned so; the caller has to check it.
    // The copy is made under the lock.
    cv_.wait_for(lock, timeout, [this]() REQUIRES(mu_) { return request_.has_value(); });
    return request_;
  }

  // The flag is never cleared, so any later fetch on this bridge gets its token without stalling.
  void Release() {
    sync::MutexLock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  sync::Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<remote::TokenRequest> request_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
};

// A signed-in session of its own: every text names `tag`.
g::ParentProcCtx Session(const std::string& tag) {
  g::ParentProcCtx ctx;
  ctx.Domain = "https://" + tag + ".example";
  ctx.DeviceID = "device-" + tag;
  ctx.TessarynVersion = "5." + tag;
  // The build is the length of the tag: "first" gives 5 and "second" gives 6. Tags of equal length
  // share a build and differ only in their texts.
  ctx.TessarynBuild = static_cast<std::int64_t>(tag.size());
  ctx.IsLogin = true;
  g::Cookie cookie;
  cookie.Name = "SESSION";
  cookie.Value = "cookie-value-" + tag;
  ctx.Cookies = {cookie};
  return ctx;
}

class TokenSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved before anything that can fail, because TearDown runs even after a fatal failure in
    // SetUp and puts this bridge back.
    previousBridge_ = remote::GetBridge();
    g::ResetStoreForTest();
    g::SetHostFacts(helper::HostFacts{});
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide.
    // Tests ask the peer for its Target().
    auto peer = shield::testing::TestPeer::Start("127.0.0.1:0");
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
  }

  void TearDown() override {
    remote::SetBridgeForTest(previousBridge_);
    g::ResetStoreForTest();
    g::SetHostFacts(helper::HostFacts{});
  }

  // Installs a fresh fake for the next pass and returns it, so the test can still read its call
  // count afterwards.
  std::shared_ptr<FakeBridge> UseBridge(errs::Result<std::string> answer, bool blockUntilStop = false) {
    auto bridge = std::make_shared<FakeBridge>(std::move(answer), blockUntilStop);
    remote::SetBridgeForTest(bridge);
    return bridge;
  }

  // The next scheduled time plays no part here, since the tests call Do themselves. Only the test
  // of the call deadline passes a timeout of its own.
  TokenSyncCronJob Job(const std::string& target, std::chrono::milliseconds callTimeout = kCallTimeout) {
    return TokenSyncCronJob(kJobName, kInterval, jobmng::Clock::now(), target, callTimeout);
  }

  // Lines of module DEVICE_TOKEN but the outcome line that ends each pass.
  std::vector<log::testing::CapturedLine> OwnLines() const { return Lines(/*outcome=*/false); }
  // The outcome lines only.
  std::vector<log::testing::CapturedLine> OutcomeLines() const { return Lines(/*outcome=*/true); }

  // Sorts by exact message text: a line of the module is an outcome line if it equals one of the
  // two outcome messages. Keeping the two kinds apart lets a test expect exactly one own line
  // without counting the outcome line that follows it.
  std::vector<log::testing::CapturedLine> Lines(bool outcome) const {
    std::vector<log::testing::CapturedLine> out;
    for (auto& line : cap_->Lines()) {
      const bool isOutcome = line.message == kRegisteredLine || line.message == kNotRegisteredLine;
      if (line.module == "DEVICE_TOKEN" && isOutcome == outcome) out.push_back(line);
    }
    return out;
  }

  // Captures from debug level up because the success line is logged at debug. Declared first and
  // so destroyed last, it is still there while the peer is torn down.
  log::testing::ScopedLogCapture cap_{log::Level::kDebug};
  std::shared_ptr<remote::RemoteAPIBridge> previousBridge_;
  std::unique_ptr<shield::testing::TestPeer> peer_;
};

// A loopback port that refuses every connection and stays taken while the
// object lives: bound but never listening, so no server of a test running
// alongside can take it over (a port merely closed again could be).
class RefusingPort {
 public:
  // The port in addr stays 0, so bind picks a free one and getsockname reads back which. As listen
  // is never called, connecting to it is refused.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  // Closing gives the port back, so the object has to outlive the pass that dials it.
  ~RefusingPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  // If the constructor could not get a port, port_ is still 0 and the target falls back to port 1.
  [[nodiscard]] std::string Target() const { return "127.0.0.1:" + std::to_string(port_ > 0 ? port_ : 1); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TokenSyncTest, NoServerAddressYetFetchFailsAndNothingConnects) {
  // The real bridge with the empty start context: the address has no host.
  remote::SetBridgeForTest(remote::NewRemoteAPIBridge({}));
  // Listens without accepting for the job, so a connection attempt would show up as pending. None
  // may: a failed fetch has to end the pass before it dials.
  auto probe = shield::testing::ListenProbe::Start();
  ASSERT_TRUE(probe.has_value());

  Job((*probe)->Target()).Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  // A failed fetch is logged at info, whereas the connect and registration failures tested below
  // are errors.
  EXPECT_EQ(lines[0].level, log::Level::kInfo);
  EXPECT_EQ(lines[0].message, "failed to fetch device token");
  EXPECT_THAT(lines[0].error, HasSubstr("failed to fetch device token"));
  EXPECT_FALSE((*probe)->HasPendingConnection());
}

TEST_F(TokenSyncTest, CancelledContextMeansNoFetchAndNoConnection) {
  auto bridge = UseBridge(std::string(kToken));
  auto probe = shield::testing::ListenProbe::Start();
  ASSERT_TRUE(probe.has_value());
  std::stop_source stop;
  // Stopped before Do is called, so the pass must notice it ahead of its first step: no fetch, no
  // connection and no line of its own.
  stop.request_stop();

  Job((*probe)->Target()).Do(stop.get_token());

  EXPECT_EQ(bridge->Calls(), 0);
  EXPECT_FALSE((*probe)->HasPendingConnection());
  EXPECT_THAT(OwnLines(), IsEmpty());
}

TEST_F(TokenSyncTest, RequestCarriesTheTableFields) {
  g::ParentProcCtx ctx;
  ctx.Domain = "https://mgmt.example:8443/base";
  ctx.DeviceID = "dev-42";
  ctx.TessarynVersion = "3.2.1";
  ctx.TessarynBuild = 1234;
  ctx.IsLogin = true;
  g::SetParentProcCtx(ctx);
  g::SetHostFacts(helper::HostFacts{.hostName = "ws-07",
                                    .deviceName = "ws-07",
                                    .osPrettyName = "Debian GNU/Linux 12 (bookworm)",
                                    .manufacturer = "Acme",
                                    .productName = "Model X1",
                                    .serialNumber = "SN-991"});
  UseBridge(std::string(kToken));

  // The CA texts go out whatever the switch says, in order, duplicates kept.
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "EnableSelfSignedCA true" : "EnableSelfSignedCA false");
    g::CompanyTrust company;
    company.SelfSignedCA = {"ca-b", "ca-a", "ca-b"};
    company.EnableSelfSignedCA = enabled;
    g::SetCompanyTrust(company);
    // The peer keeps its requests across both rounds of the loop, so each round checks for one
    // more than before and reads the last.
    const std::size_t before = peer_->Requests().size();

    Job(peer_->Target()).Do(std::stop_token());

    auto got = peer_->Requests();
    ASSERT_EQ(got.size(), before + 1);
    const auto& r = got.back();
    EXPECT_EQ(r.device_id(), "dev-42");
    EXPECT_EQ(r.app_version(), "3.2.1");
    // The build is a number in the session but decimal text in the message.
    EXPECT_EQ(r.app_build_number(), "1234");
    EXPECT_EQ(r.os(), "Linux");
    EXPECT_EQ(r.os_version(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(r.device_name(), "ws-07");
    EXPECT_EQ(r.device_hostname(), "ws-07");
    EXPECT_EQ(r.device_brand(), "Acme");
    EXPECT_EQ(r.device_model(), "Model X1");
    EXPECT_EQ(r.device_serial_number(), "SN-991");
    EXPECT_EQ(r.endpoint(), "https://mgmt.example:8443/base");
    EXPECT_EQ(r.device_token(), kToken);
    EXPECT_THAT(r.self_signed_ca_pems(), ElementsAre("ca-b", "ca-a", "ca-b"));
  }
}

TEST_F(TokenSyncTest, EmptyTextsAreNotOnTheWire) {
  // Start store, no host facts, and a server that answered "data": "".
  UseBridge(std::string());

  Job(peer_->Target()).Do(std::stop_token());

  auto got = peer_->Requests();
  ASSERT_EQ(got.size(), 1u);
  // Only these two fields carry text: the build of an empty session is still sent as "0".
  // Comparing the serialized bytes also catches a field that was set to an empty text, which an
  // accessor would return as "" just like an unset one.
  harrowind::RegisterAppContextRequest want;
  want.set_os("Linux");
  want.set_app_build_number("0");
  EXPECT_EQ(got[0].SerializeAsString(), want.SerializeAsString()) << got[0].ShortDebugString();
}

TEST_F(TokenSyncTest, ShieldDownLogsUnavailable) {
  UseBridge(std::string(kToken));

  // Has to stay in scope until Do returns, otherwise another process could take the port and
  // answer.
  const RefusingPort dead;
  Job(dead.Target()).Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "failed to invoke RegisterAppContext service");
  // Only the prefix with the status code is compared, as the description after it comes from the
  // RPC library.
  EXPECT_THAT(lines[0].error, StartsWith("rpc error: code = Unavailable desc = "));
}

TEST_F(TokenSyncTest, RejectedRegistrationLogsTheAgentsMessage) {
  UseBridge(std::string(kToken));
  // Here the call itself goes through and the agent says no. Its text therefore ends up in the
  // message, closed by a line feed, and the error field stays empty; a failed call does the
  // opposite.
  peer_->AnswerFailure("device not enrolled");

  Job(peer_->Target()).Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "failed to invoke RegisterAppContext service, error: device not enrolled\n");
  EXPECT_EQ(lines[0].error, "");
}

// The agent's message is outside text: a line feed cannot forge a line, 300
// KB make no 300 KB line, and neither the token of the pass nor a cookie
// value of the session reaches the log. The line feed that ends the message
// is the line's own.
TEST_F(TokenSyncTest, RejectionMessageIsContained) {
  const std::string cookieValue = "c00kie-value-7e51";
  g::ParentProcCtx ctx;
  ctx.Domain = "https://mgmt.example";
  ctx.IsLogin = true;
  g::Cookie cookie;
  cookie.Name = "SESSION";
  cookie.Value = cookieValue;
  ctx.Cookies = {cookie};
  g::SetParentProcCtx(ctx);
  UseBridge(std::string(kToken));
  // Three things in one answer: a line feed followed by a made-up log line, both secrets, and 300
  // KB of filler. The secrets come before the filler, so cutting off the filler alone would not
  // remove them.
  peer_->AnswerFailure("rejected\n2099-01-01T00:00:00Z [INFO] [DEFAULT] forged line\nCookie: SESSION=" + cookieValue +
                       "\ndevice_token: " + kToken + "\n" + std::string(300 * 1024, 'x'));

  Job(peer_->Target()).Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& m = lines[0].message;
  EXPECT_EQ(lines[0].level, log::Level::kError);
  // A search from the end limited to position 0 is a test for a prefix. The expected text holds a
  // backslash and an n, so the line feed must have been escaped.
  EXPECT_EQ(m.rfind("failed to invoke RegisterAppContext service, error: rejected\\n2099-01-01T00:00:00Z", 0), 0u);
  // The first line feed is also the last character, so there is exactly one.
  EXPECT_EQ(m.find('\n'), m.size() - 1);
  // Twice the limit leaves room for the fixed text around the agent's message.
  EXPECT_LT(m.size(), 2 * logsafe::kDefaultLimit);
  EXPECT_EQ(m.find(cookieValue), std::string::npos);
  EXPECT_EQ(m.find(kToken), std::string::npos);
}

TEST_F(TokenSyncTest, SuccessLogsTheMaskedRequestAndNeverTheToken) {
  g::ParentProcCtx ctx;
  ctx.Domain = "https://mgmt.example";
  ctx.DeviceID = "dev-42";
  ctx.TessarynVersion = "3.2.1";
  ctx.TessarynBuild = 7;
  g::SetParentProcCtx(ctx);
  UseBridge(std::string(kToken));

  Job(peer_->Target()).Do(std::stop_token());

  ASSERT_EQ(peer_->Requests().size(), 1u);
  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kDebug);
  EXPECT_THAT(lines[0].message, StartsWith("success to invoke RegisterAppContext service: "));
  // The mask in place of the value shows that the token was set in the logged request and hidden,
  // rather than left out.
  EXPECT_THAT(lines[0].message, HasSubstr("device_token: \"******\""));
  EXPECT_THAT(lines[0].message, HasSubstr("device_id: \"dev-42\""));
  // Goes through the captured lines of every module, with their fields, and not only those of this
  // job.
  for (const auto& line : cap_->Lines()) {
    EXPECT_THAT(line.message, Not(HasSubstr(kToken)));
    for (const auto& field : line.fields) EXPECT_THAT(field.value, Not(HasSubstr(kToken)));
  }
}

TEST_F(TokenSyncTest, UnusableTargetLogsConnectFailure) {
  UseBridge(std::string(kToken));

  // The fetch succeeds, so the single line comes from the connect step. The target names a scheme
  // but no valid address.
  Job("ipv4:not-an-address").Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::kError);
  EXPECT_EQ(lines[0].message, "failed to connect to shield service");
  EXPECT_THAT(lines[0].error, HasSubstr("invalid shield target"));
}

TEST_F(TokenSyncTest, StopDuringAStalledCallCancelsIt) {
  UseBridge(std::string(kToken));
  peer_->Stall();
  std::stop_source stop;
  // The stop source and the job are declared before the thread, so they outlive it: if an
  // assertion below returns early, the jthread joins in its destructor.
  auto job = Job(peer_->Target());

  std::jthread pass([&] { job.Do(stop.get_token()); });
  // The call must be at the peer before the stop. Stopped any earlier, the pass could end before
  // registering and log something else.
  ASSERT_TRUE(peer_->WaitForRequests(1, kLongWait));
  stop.request_stop();
  pass.join();

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "failed to invoke RegisterAppContext service");
  // The message is the same as for an agent that is down; the status code in the error field is
  // what tells a cancelled call apart.
  EXPECT_THAT(lines[0].error, StartsWith("rpc error: code = Canceled"));
}

TEST_F(TokenSyncTest, StopDuringAStalledFetchAbortsIt) {
  auto bridge = UseBridge(std::string(kToken), /*blockUntilStop=*/true);
  auto probe = shield::testing::ListenProbe::Start();
  ASSERT_TRUE(probe.has_value());
  std::stop_source stop;
  auto job = Job((*probe)->Target());

  // The loop below waits until the fetch has begun. A stop before that point would mean no fetch
  // at all, which is a different case with no log line.
  std::jthread pass([&] { job.Do(stop.get_token()); });
  while (bridge->Calls() == 0) std::this_thread::yield();
  stop.request_stop();
  pass.join();

  EXPECT_TRUE(cap_->Has(log::Level::kInfo, "failed to fetch device token"));
  EXPECT_FALSE((*probe)->HasPendingConnection());
}

TEST_F(TokenSyncTest, HungAgentIsBoundedByTheCallDeadline) {
  UseBridge(std::string(kToken));
  peer_->Stall();

  // The short timeout replaces kCallTimeout so the test need not sit through the real one. The
  // stop token can never fire, so the deadline alone ends the call.
  Job(peer_->Target(), std::chrono::milliseconds(100)).Do(std::stop_token());

  auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0].error, StartsWith("rpc error: code = DeadlineExceeded"));
}

// The parent replaces the session (another Domain, device and cookie) while
// the server stalls the fetch: the registration is the first session's whole,
// and every line of the pass masks the cookie it sent, though the store no
// longer knows it.
TEST_F(TokenSyncTest, SessionReplacedDuringTheFetchCannotMixSessions) {
  g::SetParentProcCtx(Session("first"));
  g::CompanyTrust company;
  company.SelfSignedCA = {"ca-of-the-first"};
  g::SetCompanyTrust(company);
  auto bridge = std::make_shared<StallingBridge>();
  remote::SetBridgeForTest(bridge);
  // The refusal repeats the first session's cookie and the token. By the time it is logged the
  // store holds another session, so masking has to rely on what the pass itself kept.
  peer_->AnswerFailure("denied: Cookie: SESSION=cookie-value-first; Authorization: " + std::string(kToken));
  auto job = Job(peer_->Target());

  std::jthread pass([&] { job.Do(std::stop_token()); });
  // Once the bridge has the request, the pass has already read its session. Replacing it earlier
  // would just make the pass use the new one.
  const std::optional<remote::TokenRequest> sent = bridge->WaitForRequest(kLongWait);
  ASSERT_TRUE(sent.has_value());
  // Replaced twice, so that even a store remembering its previous session would no longer know the
  // first.
  g::SetParentProcCtx(Session("second"));
  g::SetParentProcCtx(Session("third"));
  company.SelfSignedCA = {"ca-of-the-third"};
  g::SetCompanyTrust(company);
  // The pass runs with a token that can never be stopped, so only this lets the fetch return. It
  // must come before the join.
  bridge->Release();
  pass.join();

  EXPECT_THAT(sent->url, StartsWith("https://first.example/api/esec/authn/device_token?app_version=5.first&"));
  EXPECT_THAT(sent->headers, ElementsAre("Content-Type: application/json", "Cookie: SESSION=cookie-value-first"));
  auto got = peer_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].endpoint(), "https://first.example");
  EXPECT_EQ(got[0].device_id(), "device-first");
  EXPECT_EQ(got[0].app_version(), "5.first");
  // The length of "first". "third" has five letters too, so it is the endpoint, device and version
  // above that prove which session was sent.
  EXPECT_EQ(got[0].app_build_number(), "5");
  EXPECT_THAT(got[0].self_signed_ca_pems(), ElementsAre("ca-of-the-first"));

  const auto lines = OwnLines();
  ASSERT_EQ(lines.size(), 1u);
  // The cookie keeps its name and loses its value, and the token is masked although no field name
  // of its own stands before it.
  EXPECT_EQ(lines[0].message,
            "failed to invoke RegisterAppContext service, error: denied: Cookie: SESSION=******; "
            "Authorization: ******\n");
}

// Every pass that starts ends with one info line after its own lines:
// registered, or not registered with the reason in its error field (short,
// contained, the pass's secrets masked). A pass whose context is cancelled
// before it starts writes none.
TEST_F(TokenSyncTest, EveryPassEndsWithOneOutcomeLine) {
  g::SetParentProcCtx(Session("outcome"));
  const std::string cookieValue = "cookie-value-outcome";
  // Declared outside the loop so the port stays taken while the cases run.
  const RefusingPort dead;
  struct Case {
    const char* name;
    errs::Result<std::string> fetched;
    std::string target;       // empty: the peer
    std::string refusal;      // the peer refuses with this message when set
    bool cancelled;           // the context is cancelled before the pass
    const char* wantMessage;  // nullptr: no outcome line
    const char* wantReason;   // the error field starts so
  };
  // Ordered by outcome rather than by step: one success, then a failure at the fetch, the
  // connection, the call and the agent's answer, and last a pass that never starts.
  const Case cases[] = {
      {"registered", std::string(kToken), "", "", false, "device token registered", ""},
      {"fetch failed",
       errs::Fail(remote::ErrFetchDeviceToken().Wrap("SSL certificate problem: unable to get local "
                                                     "issuer certificate")),
       "", "", false, "device token not registered",
       "SSL certificate problem: unable to get local issuer certificate: failed to fetch device token"},
      {"no connection", std::string(kToken), "ipv4:not-an-address", "", false, "device token not registered",
       "ipv4:not-an-address: invalid shield target"},
      {"call failed", std::string(kToken), dead.Target(), "", false, "device token not registered",
       "rpc error: code = Unavailable desc = "},
      {"refused", std::string(kToken), "",
       "not enrolled\nCookie: SESSION=" + cookieValue + "\ndevice_token: " + kToken + "\n" +
           std::string(300 * 1024, 'x'),
       false, "device token not registered", "refused by the shield agent: not enrolled\\nCookie: SESSION=******\\n"},
      {"cancelled before it starts", std::string(kToken), "", "", true, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's lines, so the count and the last line below belong to this pass
    // alone.
    cap_->Clear();
    UseBridge(c.fetched);
    if (!c.refusal.empty()) peer_->AnswerFailure(c.refusal);
    std::stop_source stop;
    if (c.cancelled) stop.request_stop();

    Job(c.target.empty() ? peer_->Target() : c.target).Do(stop.get_token());

    const auto outcome = OutcomeLines();
    if (c.wantMessage == nullptr) {
      EXPECT_THAT(outcome, IsEmpty());
      // Skips the reset at the end of the loop, which is fine because the cancelled case sets no
      // refusal.
      continue;
    }
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].level, log::Level::kInfo);
    EXPECT_EQ(outcome[0].message, c.wantMessage);
    EXPECT_THAT(outcome[0].error, StartsWith(c.wantReason));
    // The 40 extra characters allow for the note that marks a shortened reason.
    EXPECT_LE(outcome[0].error.size(), kOutcomeReasonLimit + 40);  // the cut's own note
    EXPECT_EQ(outcome[0].error.find('\n'), std::string::npos);
    EXPECT_THAT(outcome[0].error, Not(HasSubstr(cookieValue)));
    EXPECT_THAT(outcome[0].error, Not(HasSubstr(kToken)));
    // Last: after the pass's own lines.
    const auto all = cap_->Lines();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().message, c.wantMessage);
    // The peer goes on refusing until told otherwise, so the next case would inherit the refusal.
    if (!c.refusal.empty()) peer_->AnswerSuccess();
  }
}

// Needs no fixture, since the job is built but never run. The last check keeps a call that uses
// its whole deadline shorter than the 600 second interval.
TEST(TokenSyncJob, FactoryKeepsNameIntervalAndNextTime) {
  const auto now = jobmng::Clock::now();
  auto job = NewTokenSyncCronJob(kJobName, kInterval, now);
  EXPECT_EQ(job->CronJobName(), "DEVICE_TOKEN_SYNC_CRONJOB");
  EXPECT_EQ(job->GetInterval(), std::chrono::seconds(600));
  EXPECT_EQ(job->GetNextScheduledTime(), now);
  EXPECT_LT(kCallTimeout, kInterval);
}

}  // namespace
}  // namespace tessaryn::device_token
