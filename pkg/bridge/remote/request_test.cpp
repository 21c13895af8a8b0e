#include "pkg/bridge/remote/request.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::remote {
namespace {

TEST(DeviceTokenURLTest, Table) {
  const struct {
    std::string domain;
    std::string want;  // "" means an error is expected
    std::string wantErr;
  } cases[] = {
      {"https://srv.example", "https://srv.example/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example:8443/base", "https://srv.example:8443/base/api/esec/authn/device_token?q=1", ""},
      {"http://10.0.0.1", "http://10.0.0.1/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example/a/b", "https://srv.example/a/b/api/esec/authn/device_token?q=1", ""},
      // Domain keeps its path and loses its query and fragment.
      {"https://srv.example/base?x=1", "https://srv.example/base/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example/base#frag", "https://srv.example/base/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example/base?x=1#frag", "https://srv.example/base/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example/base#frag?x=1", "https://srv.example/base/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example?x=1", "https://srv.example/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example#frag", "https://srv.example/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example:8443?x=/y", "https://srv.example:8443/api/esec/authn/device_token?q=1", ""},
      {"https://srv.example:8443/base?", "https://srv.example:8443/base/api/esec/authn/device_token?q=1", ""},
      {"", "", "no host in request URL"},
      {"https://", "", "no host in request URL"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.domain);
    auto got = CheckedURL(DeviceTokenAddress(tc.domain, "q=1"));
    if (got) {
      // The query goes out byte for byte.
      auto exact = CheckedURL(DeviceTokenAddress(tc.domain, "a=%3D%2B+b"));
      ASSERT_TRUE(exact.has_value());
      EXPECT_TRUE(exact->ends_with("?a=%3D%2B+b")) << *exact;
    }
    if (tc.want.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.wantErr);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    }
  }
}

TEST(DeviceTokenURLTest, RejectsLineBreaksInDomain) {
  auto got = CheckedURL(DeviceTokenAddress("https://srv.example\r\nX-Evil: 1", "q=1"));
  EXPECT_FALSE(got.has_value());
}

TEST(IsErrorResponseTest, Table) {
  const struct {
    const char* name;
    long status;
    std::string contentType;
    std::string body;
    bool wantError;
    std::string wantLog;  // "" means nothing logged
  } cases[] = {
      {"json code 0", 200, "application/json; charset=utf-8", R"({"code":0,"data":"t"})", false, ""},
      {"json without code", 200, "application/json", R"({"data":"t"})", false, ""},
      {"json code 1", 200, "application/json", R"({"code":1,"message":"m","action":"relogin"})", true,
       "error status code: 200, body code: 1, action: relogin, msg: m"},
      {"json status 500 code 0", 500, "application/json", R"({"code":0})", true,
       "error status code: 500, body code: 0, action: , msg: "},
      {"json code not a number", 200, "application/json", R"({"code":"7","message":3})", false, ""},
      // Only the number 0 is success; the code is logged as the parser read it.
      {"json code 0.0", 200, "application/json", R"({"code":0.0,"data":"t"})", false, ""},
      {"json code -0", 200, "application/json", R"({"code":-0,"data":"t"})", false, ""},
      {"json code 1.0", 200, "application/json", R"({"code":1.0,"data":"t"})", true,
       "error status code: 200, body code: 1.0, action: , msg: "},
      {"json code 1e0", 200, "application/json", R"({"code":1e0,"data":"t"})", true,
       "error status code: 200, body code: 1.0, action: , msg: "},
      {"json code 2.5", 200, "application/json", R"({"code":2.5,"data":"t"})", true,
       "error status code: 200, body code: 2.5, action: , msg: "},
      {"json code -1", 200, "application/json", R"({"code":-1,"data":"t"})", true,
       "error status code: 200, body code: -1, action: , msg: "},
      {"json code 2^64", 200, "application/json", R"({"code":18446744073709551616,"data":"t"})", true,
       "error status code: 200, body code: 1.8446744073709552e+19, action: , msg: "},
      {"json code 2^63", 200, "application/json", R"({"code":9223372036854775808,"data":"t"})", true,
       "error status code: 200, body code: 9223372036854775808, action: , msg: "},
      {"json code null", 200, "application/json", R"({"code":null,"data":"t"})", false, ""},
      {"json code true", 200, "application/json", R"({"code":true,"data":"t"})", false, ""},
      {"json message with a line feed", 500, "application/json",
       R"({"code":5,"message":"a\n2099-01-01T00:00:00Z [INFO] [DEFAULT] forged","action":"x\ty"})", true,
       "error status code: 500, body code: 5, action: x\\ty, msg: a\\n2099-01-01T00:00:00Z [INFO] [DEFAULT] forged"},
      {"text/plain with a line feed", 500, "text/plain", "a\r\nb", true, "error status code: 500, body: a\\r\\nb"},
      {"json not an object", 403, "application/json", R"([1,2])", true,
       "error status code: 403, body code: 0, action: , msg: "},
      {"json malformed", 200, "application/json", "{", false, ""},
      {"text/plain 200", 200, "text/plain; charset=utf-8", "denied", true, "error status code: 200, body: denied"},
      {"xml 200", 200, "application/xml", "<a/>", false, ""},
      {"xml 404", 404, "application/xml", "<a/>", true, ""},
      {"redirect", 302, "text/html", "", true, ""},
      {"case-sensitive type", 200, "Application/JSON", "{}", false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::ScopedLogCapture cap;
    EXPECT_EQ(IsErrorResponse(tc.status, tc.contentType, logsafe::Outside(tc.body)), tc.wantError);
    const auto lines = cap->Lines();
    if (tc.wantLog.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::kError);
      EXPECT_EQ(lines[0].module, "API");
      EXPECT_EQ(lines[0].message, tc.wantLog);
    }
  }
}

// An answer's texts reach the log cut, with the session's cookie values and
// the token sent with the request masked.
TEST(IsErrorResponseTest, AnswerTextIsCutAndSecretsMasked) {
  const std::string cookieValue = "cookie-value-8c1f";
  const std::string sentToken = "sent-token-2b9e";
  logsafe::SetSessionSecrets({cookieValue});
  const std::string echo = "Cookie: SESSION=" + cookieValue + "\nDevice-Token: " + sentToken + "\n";
  const std::string big(900 * 1024, 'x');
  const logsafe::Secrets secrets({sentToken});
  const struct {
    const char* name;
    std::string contentType;
    std::string body;
  } cases[] = {
      {"text/plain echo", "text/plain", echo + big},
      {"json message echo", "application/json", nlohmann::json{{"code", 1}, {"message", echo + big}}.dump()},
      {"json action echo", "application/json", nlohmann::json{{"code", 1}, {"action", echo + big}}.dump()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::testing::ScopedLogCapture cap;
    EXPECT_TRUE(IsErrorResponse(500, tc.contentType, logsafe::Outside(tc.body, logsafe::kBodyLimit, secrets)));
    const auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_LT(lines[0].message.size(), 2 * logsafe::kDefaultLimit);
    // Positions only: the line itself is too long to print.
    EXPECT_EQ(lines[0].message.find(cookieValue), std::string::npos);
    EXPECT_EQ(lines[0].message.find(sentToken), std::string::npos);
    EXPECT_EQ(lines[0].message.find('\n'), std::string::npos);
    EXPECT_NE(lines[0].message.find("SESSION="), std::string::npos);
  }
  logsafe::SetSessionSecrets({});
}

TEST(ReadTokenTest, Table) {
  const struct {
    const char* body;
    const char* want;
    const char* wantErr;
  } cases[] = {
      {R"({"code":0,"data":"tok-1"})", "tok-1", nullptr},
      {R"({"data":"a\"b\u00e9"})", "a\"b\xc3\xa9", nullptr},
      {R"({"data":""})", "", nullptr},
      {R"({"nested":{"data":"x"}})", nullptr, "member \"data\" not found"},
      {R"({"data":5})", nullptr, "member \"data\" is not a string"},
      {R"({"data":null})", nullptr, "member \"data\" is not a string"},
      {R"(["data"])", nullptr, "member \"data\" not found"},
      {"<xml/>", nullptr, "answer is not a JSON document"},
      {"", nullptr, "answer is not a JSON document"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto got = ReadToken(logsafe::Outside(tc.body));
    if (tc.want != nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), tc.wantErr);
    }
  }
}

}  // namespace
}  // namespace tessaryn::remote
