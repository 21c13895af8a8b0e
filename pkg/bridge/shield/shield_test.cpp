#include "pkg/bridge/shield/shield.h"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/shield/testing/testpeer.h"

namespace tessaryn::shield {
namespace {

using harrowind::GetShieldStatusResponse;
using harrowind::RegisterAppContextRequest;
using harrowind::RegisterAppContextResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::chrono::seconds kLongWait(30);

// Key of a length-delimited field, as varint bytes.
std::string Key(int number) {
  std::string out;
  unsigned v = static_cast<unsigned>(number) << 3 | 2;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// One length-delimited field holding `value` (shorter than 128 bytes).
std::string LenField(int number, std::string_view value) {
  return Key(number) + static_cast<char>(value.size()) + std::string(value);
}

TEST(Schema, FileServiceAndMethodNames) {
  const auto* file = RegisterAppContextRequest::descriptor()->file();
  EXPECT_EQ(file->name(), "ShieldCtrlService.proto");
  EXPECT_EQ(file->package(), "harrowind");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->message_type_count(), 5);
  EXPECT_EQ(file->message_type(0)->name(), "LinuxShieldStatus");
  EXPECT_EQ(file->message_type(1)->name(), "MacOSShieldStatus");
  EXPECT_EQ(file->message_type(2)->name(), "GetShieldStatusResponse");
  EXPECT_EQ(file->message_type(3)->name(), "RegisterAppContextRequest");
  EXPECT_EQ(file->message_type(4)->name(), "RegisterAppContextResponse");
  ASSERT_EQ(file->service_count(), 1);
  const auto* service = file->service(0);
  auto fullName = [&](const char* method) {
    const auto* m = service->FindMethodByName(method);
    return m == nullptr ? std::string() : "/" + service->full_name() + "/" + m->name();
  };
  EXPECT_EQ(fullName("GetShieldStatus"), "/harrowind.ShieldCtrlService/GetShieldStatus");
  EXPECT_EQ(fullName("RegisterAppContext"), "/harrowind.ShieldCtrlService/RegisterAppContext");
  EXPECT_EQ(service->FindMethodByName("GetShieldStatus")->input_type()->full_name(), "google.protobuf.Empty");
}

TEST(Wire, EmptyRequestEncodesToZeroBytes) {
  RegisterAppContextRequest req;
  EXPECT_EQ(req.ByteSizeLong(), 0u);
  EXPECT_EQ(req.SerializeAsString(), "");
  // Empty texts are not written either: implicit presence.
  req.set_device_id("");
  req.set_device_token("");
  req.set_endpoint("");
  EXPECT_EQ(req.SerializeAsString(), "");
}

TEST(Wire, EveryRequestFieldHasItsNumber) {
  using Setter = std::function<void(RegisterAppContextRequest&, const std::string&)>;
  struct Case {
    const char* name;
    int number;
    Setter set;
  };
  const Case cases[] = {
      {"device_id", 1, [](auto& r, const auto& v) { r.set_device_id(v); }},
      {"app_version", 2, [](auto& r, const auto& v) { r.set_app_version(v); }},
      {"app_build_number", 3, [](auto& r, const auto& v) { r.set_app_build_number(v); }},
      {"os", 4, [](auto& r, const auto& v) { r.set_os(v); }},
      {"os_version", 5, [](auto& r, const auto& v) { r.set_os_version(v); }},
      {"device_name", 6, [](auto& r, const auto& v) { r.set_device_name(v); }},
      {"device_hostname", 7, [](auto& r, const auto& v) { r.set_device_hostname(v); }},
      {"device_brand", 8, [](auto& r, const auto& v) { r.set_device_brand(v); }},
      {"device_model", 9, [](auto& r, const auto& v) { r.set_device_model(v); }},
      {"device_serial_number", 10, [](auto& r, const auto& v) { r.set_device_serial_number(v); }},
      {"endpoint", 14, [](auto& r, const auto& v) { r.set_endpoint(v); }},
      {"device_token", 15, [](auto& r, const auto& v) { r.set_device_token(v); }},
      {"self_signed_ca_pems", 16, [](auto& r, const auto& v) { r.add_self_signed_ca_pems(v); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegisterAppContextRequest req;
    c.set(req, "v");
    EXPECT_EQ(req.SerializeAsString(), LenField(c.number, "v"));
  }
}

TEST(Wire, CaPemsKeepOrderAndDuplicates) {
  RegisterAppContextRequest req;
  for (const char* pem : {"B-----", "A-----", "B-----"}) req.add_self_signed_ca_pems(pem);
  const std::string bytes = req.SerializeAsString();
  EXPECT_EQ(bytes, LenField(16, "B-----") + LenField(16, "A-----") + LenField(16, "B-----"));

  RegisterAppContextRequest back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_THAT(back.self_signed_ca_pems(), ElementsAre("B-----", "A-----", "B-----"));
}

TEST(Wire, UnknownFieldDecoderSeesFields14To16) {
  RegisterAppContextRequest req;
  req.set_endpoint("https://mgmt.example");
  req.set_device_token("tok");
  req.add_self_signed_ca_pems("ca1");
  req.add_self_signed_ca_pems("ca2");
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(req.SerializeAsString()));
  ASSERT_EQ(fields.field_count(), 4);
  const std::pair<int, std::string> want[] = {{14, "https://mgmt.example"}, {15, "tok"}, {16, "ca1"}, {16, "ca2"}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields.field(i).type(), google::protobuf::UnknownField::TYPE_LENGTH_DELIMITED);
    EXPECT_EQ(fields.field(i).number(), want[i].first);
    EXPECT_EQ(fields.field(i).length_delimited(), want[i].second);
  }
}

TEST(Wire, StatusOneof) {
  GetShieldStatusResponse none;
  EXPECT_EQ(none.status_case(), GetShieldStatusResponse::STATUS_NOT_SET);
  EXPECT_FALSE(none.has_linux_status());
  EXPECT_EQ(none.SerializeAsString(), "");

  // Present but empty is a state of its own, and survives the wire.
  GetShieldStatusResponse linux;
  linux.mutable_linux_status();
  EXPECT_EQ(linux.SerializeAsString(), LenField(10, ""));
  GetShieldStatusResponse back;
  ASSERT_TRUE(back.ParseFromString(linux.SerializeAsString()));
  EXPECT_EQ(back.status_case(), GetShieldStatusResponse::kLinuxStatus);

  // The oneof holds one member at most.
  back.mutable_macos_status();
  EXPECT_FALSE(back.has_linux_status());
  EXPECT_EQ(back.SerializeAsString(), LenField(11, ""));
}

TEST(Wire, TaskFlowGraphPresence) {
  GetShieldStatusResponse absent;
  EXPECT_FALSE(absent.has_task_flow_graph());

  GetShieldStatusResponse empty;
  empty.set_task_flow_graph("");
  EXPECT_TRUE(empty.has_task_flow_graph());
  EXPECT_EQ(empty.SerializeAsString(), LenField(20, ""));
  GetShieldStatusResponse back;
  ASSERT_TRUE(back.ParseFromString(empty.SerializeAsString()));
  EXPECT_TRUE(back.has_task_flow_graph());
  EXPECT_EQ(back.task_flow_graph(), "");
}

TEST(Wire, ResponseFieldNumbers) {
  GetShieldStatusResponse status;
  status.set_success(true);
  status.set_message("m");
  status.set_device_token_updated_at(-1);
  google::protobuf::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(status.SerializeAsString()));
  ASSERT_EQ(fields.field_count(), 3);
  EXPECT_EQ(fields.field(0).number(), 1);
  EXPECT_EQ(fields.field(0).varint(), 1u);
  EXPECT_EQ(fields.field(1).number(), 2);
  EXPECT_EQ(fields.field(2).number(), 3);
  EXPECT_EQ(static_cast<std::int64_t>(fields.field(2).varint()), -1);  // int64, not sint64

  RegisterAppContextResponse reg;
  reg.set_success(true);
  reg.set_message("m");
  EXPECT_EQ(reg.SerializeAsString(), std::string("\x08\x01", 2) + LenField(2, "m"));
}

TEST(Text, MaskHidesTokenOnly) {
  RegisterAppContextRequest req;
  req.set_device_id("dev-1");
  req.set_device_token("s3cr3t-token");
  req.add_self_signed_ca_pems("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  const std::string text = MaskedShortText(req);
  EXPECT_THAT(text, Not(HasSubstr("s3cr3t-token")));
  EXPECT_THAT(text, HasSubstr("device_token: \"******\""));
  EXPECT_THAT(text, HasSubstr("device_id: \"dev-1\""));
  EXPECT_THAT(text, Not(HasSubstr("\n")));        // one line, CA text escaped
  EXPECT_EQ(req.device_token(), "s3cr3t-token");  // the original is untouched

  req.clear_device_token();
  EXPECT_THAT(MaskedShortText(req), Not(HasSubstr("device_token")));
}

// Everything of the request that came from outside is masked or bounded in
// its text form.
TEST(Text, ForeignTextsAreContained) {
  const std::string keyBody = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgKEYBODY";
  const struct {
    const char* name;
    std::function<void(RegisterAppContextRequest&)> set;
    std::string mustNotAppear;
  } cases[] = {
      {"credentials in the endpoint", [](auto& r) { r.set_endpoint("https://admin:hunter2-pw@mgmt.example/base"); },
       "hunter2-pw"},
      {"private key among the CA texts",
       [&](auto& r) {
         r.add_self_signed_ca_pems(
             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"
             "-----BEGIN PRIVATE KEY-----\n" +
             keyBody + "\n-----END PRIVATE KEY-----\n");
       },
       keyBody},
      {"token copied into another field", [](auto& r) { r.set_device_name("s3cr3t-token"); }, "s3cr3t-token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RegisterAppContextRequest req;
    req.set_device_id("dev-1");
    req.set_device_token("s3cr3t-token");
    tc.set(req);
    const std::string text = MaskedShortText(req);
    EXPECT_EQ(text.find(tc.mustNotAppear), std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr("device_id: \"dev-1\""));
  }

  RegisterAppContextRequest big;
  big.set_device_token("s3cr3t-token");
  for (int i = 0; i < 400; ++i) big.add_self_signed_ca_pems(std::string(1024, 'A') + "\n");
  const std::string text = MaskedShortText(big);
  EXPECT_LT(text.size(), logsafe::kLineLimit + 64);
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

// The text form escapes once: a CA's line feed shows as \n, a backslash of
// the certificate as \\; ordinary chains stay whole, one too long for a CA
// text is cut and says its length, and the pass's secrets are masked.
TEST(Text, CATextsShowWholeAndEscapedOnce) {
  RegisterAppContextRequest req;
  const std::string cert = "-----BEGIN CERTIFICATE-----\n" + std::string(1300, 'M') + "\n-----END CERTIFICATE-----\n";
  for (int i = 0; i < 4; ++i) req.add_self_signed_ca_pems(cert);
  req.add_self_signed_ca_pems("odd\\text\u2028" + std::string(logsafe::kCALimit, 'Z'));
  req.set_device_name("cookie-of-the-pass");
  const std::string text = MaskedShortText(req, logsafe::Secrets({"cookie-of-the-pass"}));
  const std::string shown =
      "-----BEGIN CERTIFICATE-----\\n" + std::string(1300, 'M') + "\\n-----END CERTIFICATE-----\\n";
  std::size_t whole = 0;
  for (std::size_t at = text.find(shown); at != std::string::npos; at = text.find(shown, at + 1)) ++whole;
  EXPECT_EQ(whole, 4u);
  EXPECT_THAT(text, Not(HasSubstr("\\\\n")));
  // The form writes the separator in octal, which needs no escape of ours.
  EXPECT_THAT(text, HasSubstr(R"(odd\\text\342\200\250ZZZ)"));
  EXPECT_THAT(text, HasSubstr(fmt::format(" [cut, {} bytes in all]", logsafe::kCALimit + 11)));
  EXPECT_THAT(text, Not(HasSubstr("cookie-of-the-pass")));
}

TEST(StatusText, DescriptionIsContained) {
  const std::string secret = "s3cr3t-token";
  const logsafe::Secrets secrets({secret});
  const std::string forged = "denied\n2099-01-01T00:00:00Z [INFO] [DEFAULT] forged " + secret;
  const std::string text = StatusError(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, forged), secrets).Text();
  EXPECT_THAT(text, StartsWith("rpc error: code = PermissionDenied desc = denied"));
  EXPECT_THAT(text, HasSubstr("forged"));
  EXPECT_THAT(text, Not(HasSubstr("\n")));
  EXPECT_THAT(text, Not(HasSubstr(secret)));

  const std::string huge =
      StatusError(grpc::Status(grpc::StatusCode::INTERNAL, std::string(300 * 1024, 'x')), secrets).Text();
  EXPECT_LT(huge.size(), 2 * logsafe::kDefaultLimit);
}

TEST(StatusText, CarriesCodeNameAndDescription) {
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection refused")).Text(),
            "rpc error: code = Unavailable desc = connection refused");
  EXPECT_EQ(StatusError(grpc::Status(grpc::StatusCode::CANCELLED, "")).Text(), "rpc error: code = Canceled desc = ");
  EXPECT_EQ(CodeName(static_cast<grpc::StatusCode>(42)), "Code(42)");
}

TEST(Dial, DoesNotConnectUntilTheFirstCall) {
  auto probe = testing::ListenProbe::Start();
  ASSERT_TRUE(probe.has_value()) << probe.error().Text();
  auto channel = Dial((*probe)->Target());
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  // Give a connecting channel every chance to show itself.
  EXPECT_FALSE((*channel)->WaitForStateChange(GRPC_CHANNEL_IDLE,
                                              std::chrono::system_clock::now() + std::chrono::milliseconds(200)));
  EXPECT_FALSE((*probe)->HasPendingConnection());
}

TEST(Dial, RejectsATargetGrpcCannotUse) {
  auto channel = Dial("ipv4:not-an-address");
  ASSERT_FALSE(channel.has_value());
  EXPECT_TRUE(channel.error().Is(ErrInvalidTarget()));
  EXPECT_EQ(channel.error().Text(), "ipv4:not-an-address: invalid shield target");
}

class ClientWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = testing::TestPeer::Start("127.0.0.1:0");
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
    auto channel = Dial(peer_->Target());
    ASSERT_TRUE(channel.has_value()) << channel.error().Text();
    client_.emplace(*channel);
  }

  std::unique_ptr<testing::TestPeer> peer_;
  std::optional<shieldCtrlServiceClient> client_;
};

TEST_F(ClientWithPeer, RegisterAppContextDeliversTheRequest) {
  RegisterAppContextRequest req;
  req.set_endpoint("https://mgmt.example");
  req.set_device_token("tok");
  req.add_self_signed_ca_pems("ca1");
  req.add_self_signed_ca_pems("ca1");
  grpc::ClientContext ctx;
  auto resp = client_->RegisterAppContext(&ctx, req);
  ASSERT_TRUE(resp.has_value()) << resp.error().error_message();
  EXPECT_TRUE(resp->success());
  auto got = peer_->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].endpoint(), "https://mgmt.example");
  EXPECT_EQ(got[0].device_token(), "tok");
  EXPECT_THAT(got[0].self_signed_ca_pems(), ElementsAre("ca1", "ca1"));
}

TEST_F(ClientWithPeer, SuccessFalseIsAnAnswerNotAnError) {
  peer_->AnswerFailure("token rejected");
  grpc::ClientContext ctx;
  auto resp = client_->RegisterAppContext(&ctx, RegisterAppContextRequest());
  ASSERT_TRUE(resp.has_value()) << resp.error().error_message();
  EXPECT_FALSE(resp->success());
  EXPECT_EQ(resp->message(), "token rejected");
}

TEST_F(ClientWithPeer, GetShieldStatus) {
  grpc::ClientContext ctx;
  auto resp = client_->GetShieldStatus(&ctx, google::protobuf::Empty());
  ASSERT_TRUE(resp.has_value()) << resp.error().error_message();
  EXPECT_TRUE(resp->success());
  EXPECT_TRUE(resp->has_linux_status());
  EXPECT_EQ(peer_->StatusCalls(), 1u);
}

TEST_F(ClientWithPeer, CancelDuringAStalledCallEndsItCancelled) {
  peer_->Stall();
  grpc::ClientContext ctx;
  std::jthread canceller([&] {
    if (peer_->WaitForRequests(1, kLongWait)) ctx.TryCancel();
  });
  auto resp = client_->RegisterAppContext(&ctx, RegisterAppContextRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().error_code(), grpc::StatusCode::CANCELLED);
}

TEST_F(ClientWithPeer, ProxyVariablesAreIgnored) {
  // A proxy that would take the call if gRPC followed the environment.
  auto proxy = testing::ListenProbe::Start();
  ASSERT_TRUE(proxy.has_value());
  const std::string proxyUrl = "http://" + (*proxy)->Target();
  for (const char* var : {"grpc_proxy", "https_proxy", "http_proxy"}) ::setenv(var, proxyUrl.c_str(), 1);
  auto channel = Dial(peer_->Target());
  for (const char* var : {"grpc_proxy", "https_proxy", "http_proxy"}) ::unsetenv(var);
  ASSERT_TRUE(channel.has_value());

  shieldCtrlServiceClient client(*channel);
  grpc::ClientContext ctx;
  // The proxy never answers; a deadline keeps a regression from hanging.
  ctx.set_deadline(std::chrono::system_clock::now() + kLongWait);
  auto resp = client.RegisterAppContext(&ctx, RegisterAppContextRequest());
  EXPECT_TRUE(resp.has_value()) << resp.error().error_message();
  EXPECT_EQ(peer_->Requests().size(), 1u);
  EXPECT_FALSE((*proxy)->HasPendingConnection());
}

TEST(TestPeerPort, ASecondPeerCannotShareAPort) {
  auto first = testing::TestPeer::Start("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto second = testing::TestPeer::Start((*first)->Target());
  EXPECT_FALSE(second.has_value());
}

TEST(ClientWithoutPeer, NothingListeningGivesUnavailable) {
  std::string target;
  {
    auto probe = testing::ListenProbe::Start();  // a port that was free a moment ago
    ASSERT_TRUE(probe.has_value());
    target = (*probe)->Target();
  }
  auto channel = Dial(target);
  ASSERT_TRUE(channel.has_value()) << channel.error().Text();
  shieldCtrlServiceClient client(*channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + kLongWait);
  auto resp = client.RegisterAppContext(&ctx, RegisterAppContextRequest());
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().error_code(), grpc::StatusCode::UNAVAILABLE);
}

}  // namespace
}  // namespace tessaryn::shield
