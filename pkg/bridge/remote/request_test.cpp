#include "pkg/bridge/remote/request.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/logsafe/logsafe.h"
#include "pkg/log/logtest.h"

namespace tessaryn::remote {
namespace {

using ::testing::ElementsAre;

g::Cookie NamedCookie(std::string name, std::string value) {
  g::Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

TEST(QueryEscapeTest, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"Ubuntu 22.04 LTS", "Ubuntu+22.04+LTS"},
      {"a&b=c", "a%26b%3Dc"},
      {"+%/?#", "%2B%25%2F%3F%23"},
      {"\r\n", "%0D%0A"},
      {std::string("\0", 1), "%00"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    EXPECT_EQ(QueryEscape(tc.in), tc.want);
  }
}

TEST(CommonParamsTest, OrderAndEscaping) {
  g::ParentProcCtx ctx;
  ctx.TessarynVersion = "4.10.2-beta1";
  ctx.TessarynBuild = -3;
  helper::HostFacts f;
  f.hostName = "h&x";
  f.deviceName = "h&x";
  f.osPrettyName = "Ubuntu 22.04 LTS";
  f.manufacturer = "Acme Inc.";
  f.productName = "Model 7";  // not sent here
  EXPECT_EQ(
      CommonParams(ctx, f),
      "app_version=4.10.2-beta1&build_number=-3&os=Linux&os_version=Ubuntu+22.04+LTS&brand=Acme+Inc.&model=h%26x");
  // A version cannot add parameters of its own.
  ctx.TessarynVersion = "1.0&os=Windows";
  EXPECT_EQ(CommonParams(ctx, helper::HostFacts{}),
            "app_version=1.0%26os%3DWindows&build_number=-3&os=Linux&os_version=&brand=&model=");
}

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
    auto got = DeviceTokenURL(tc.domain, "q=1");
    if (got) {
      // The query goes out byte for byte.
      auto exact = DeviceTokenURL(tc.domain, "a=%3D%2B+b");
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
  auto got = DeviceTokenURL("https://srv.example\r\nX-Evil: 1", "q=1");
  EXPECT_FALSE(got.has_value());
}

TEST(SessionHeadersTest, Table) {
  const struct {
    const char* name;
    bool isLogin;
    std::vector<g::Cookie> cookies;
    std::string storedToken;
    std::vector<std::string> want;
  } cases[] = {
      {"signed in, two cookies", true, {NamedCookie("a", "1"), NamedCookie("b", "2")}, "tok", {"Cookie: a=1; b=2"}},
      {"later cookie replaces in place",
       true,
       {NamedCookie("a", "1"), NamedCookie("b", "2"), NamedCookie("a", "3")},
       "",
       {"Cookie: a=3; b=2"}},
      {"signed in without cookies", true, {}, "tok", {"Device-Token: tok"}},
      {"signed out with cookies", false, {NamedCookie("a", "1")}, "tok", {"Device-Token: tok"}},
      {"nothing stored sends the header empty", false, {}, "", {"Device-Token;"}},
      {"stored token with a line break is not sent", false, {}, "t\r\nX: y", {"Device-Token;"}},
      {"value may hold = and spaces", true, {NamedCookie("a", "x=y z")}, "", {"Cookie: a=x=y z"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    g::ParentProcCtx ctx;
    ctx.IsLogin = tc.isLogin;
    ctx.Cookies = tc.cookies;
    log::ScopedLogCapture cap;
    EXPECT_EQ(SessionHeaders(ctx, tc.storedToken), tc.want);
    // Only a token that cannot be sent is reported, and never its text.
    const bool unsendable = tc.storedToken.find('\r') != std::string::npos;
    EXPECT_EQ(cap->Has(log::Level::kError, "stored device token holds a control character; sent empty"), unsendable);
    for (const auto& l : cap->Lines()) EXPECT_EQ(l.message.find("X: y"), std::string::npos);
  }
}

TEST(SessionHeadersTest, UnsafeCookiesDroppedAndNamedWithoutValue) {
  const struct {
    const char* name;
    g::Cookie bad;
    std::string loggedName;
  } cases[] = {
      {"line break in value", NamedCookie("sid", "v1\r\nX-Evil: yes"), "sid"},
      {"semicolon in value", NamedCookie("sid", "v1; admin=1"), "sid"},
      {"NUL in value", NamedCookie("sid", std::string("v\0x", 3)), "sid"},
      {"DEL in value", NamedCookie("sid", "v\x7f"), "sid"},
      {"semicolon in name", NamedCookie("a;b", "v1"), "a;b"},
      {"equals in name", NamedCookie("a=b", "v1"), "a=b"},
      {"space in name", NamedCookie("a b", "v1"), "a b"},
      {"line break in name", NamedCookie("a\nb", "v1"), "a\\nb"},
      {"carriage return in name", NamedCookie("a\r2099-01-01T00:00:00Z [INFO]", "v1"),
       "a\\r2099-01-01T00:00:00Z [INFO]"},
      {"non-ASCII name", NamedCookie("\xc3\xa9", "v1"), "\xc3\xa9"},
      {"invalid UTF-8 in name", NamedCookie("a\xff", "v1"), "a\\xff"},
      {"empty name", NamedCookie("", "v1"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    log::ScopedLogCapture cap;
    g::ParentProcCtx ctx;
    ctx.IsLogin = true;
    ctx.Cookies = {NamedCookie("ok", "fine"), tc.bad, NamedCookie("ok2", "fine2")};
    EXPECT_THAT(SessionHeaders(ctx, ""), ElementsAre("Cookie: ok=fine; ok2=fine2"));
    const auto lines = cap->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::kError);
    EXPECT_EQ(lines[0].module, "API");
    EXPECT_EQ(lines[0].message,
              "drop cookie [" + tc.loggedName + "]: its name or value holds a byte a cookie header cannot carry");
    EXPECT_EQ(lines[0].message.find("v1"), std::string::npos);
  }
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
    log::ScopedLogCapture cap;
    EXPECT_EQ(IsErrorResponse(tc.status, tc.contentType, tc.body), tc.wantError);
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
    log::ScopedLogCapture cap;
    EXPECT_TRUE(IsErrorResponse(500, tc.contentType, tc.body, secrets));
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
    auto got = ReadToken(tc.body);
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
