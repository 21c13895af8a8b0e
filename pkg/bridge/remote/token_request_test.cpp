#include "pkg/bridge/remote/token_request.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logsafe/logsafe.h"
#include "pkg/log/testing/logtest.h"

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
    log::testing::ScopedLogCapture cap;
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
    log::testing::ScopedLogCapture cap;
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

TEST(URLCredentialFormsTest, EveryFormCurlSends) {
  const struct {
    const char* name;
    std::string domain;
    std::vector<std::string> want;
  } cases[] = {
      // curl sends "Authorization: Basic base64(user:pass)" of the decoded pair.
      {"plain",
       "https://admin:hunter2-pw@mgmt.example/base",
       {"hunter2-pw", "hunter2-pw", "admin:hunter2-pw", "admin:hunter2-pw", "YWRtaW46aHVudGVyMi1wdw=="}},
      {"percent-encoded",
       "https://ad%40min:p%3Ass@host:8443",
       {"p%3Ass", "p:ss", "ad%40min:p%3Ass", "ad@min:p:ss", "YWRAbWluOnA6c3M="}},
      {"user only", "https://token-user@host", {"", "", "token-user", "token-user:", "dG9rZW4tdXNlcjo="}},
      {"at sign in the path is no credential", "https://host/a@b", {}},
      {"no scheme", "user:pass@host", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(URLCredentialForms(tc.domain), tc.want);
  }
}

TEST(NewTokenRequestTest, CarriesAddressHeadersAndItsOwnSecrets) {
  g::ParentProcCtx ctx;
  ctx.Domain = "https://u:pa55-word@mgmt.example/base?x=1";
  ctx.TessarynVersion = "5.2.0";
  ctx.TessarynBuild = 7;
  helper::HostFacts facts;
  facts.deviceName = "ws 1";
  const struct {
    const char* name;
    bool isLogin;
    std::vector<g::Cookie> cookies;
    std::string storedToken;
    std::string sessionHeader;
    std::vector<std::string> secrets;  // besides the credential forms
  } cases[] = {
      {"signed in",
       true,
       {NamedCookie("A", "cookie-a-1"), NamedCookie("B", "cookie-b-2")},
       "stored-tok",
       "Cookie: A=cookie-a-1; B=cookie-b-2",
       {"cookie-a-1", "cookie-b-2"}},
      {"signed out", false, {NamedCookie("A", "cookie-a-1")}, "stored-tok", "Device-Token: stored-tok", {"stored-tok"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ctx.IsLogin = tc.isLogin;
    ctx.Cookies = tc.cookies;
    const TokenRequest r = NewTokenRequest(ctx, facts, tc.storedToken);
    EXPECT_EQ(r.url,
              "https://u:pa55-word@mgmt.example/base/api/esec/authn/device_token?app_version=5.2.0&build_number=7&"
              "os=Linux&os_version=&brand=&model=ws+1");
    EXPECT_THAT(r.headers, ElementsAre("Content-Type: application/json", tc.sessionHeader));
    std::vector<std::string> want = URLCredentialForms(ctx.Domain);
    want.insert(want.end(), tc.secrets.begin(), tc.secrets.end());
    EXPECT_EQ(std::vector<std::string>(r.secrets.Values().begin(), r.secrets.Values().end()), want);
    // Whatever the process-wide list says, the request's lines mask them.
    logsafe::SetSessionSecrets({});
    for (const std::string& secret : want) {
      EXPECT_EQ(logsafe::Contain("x " + secret, logsafe::kBodyLimit, r.secrets), "x ******") << secret;
    }
  }
}

}  // namespace
}  // namespace tessaryn::remote
