#include "lib/logsafe/logsafe.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::logsafe {
namespace {

class ContainTest : public ::testing::Test {
 protected:
  void TearDown() override { SetSessionSecrets({}); }
};

TEST_F(ContainTest, EscapesWhatCouldForgeOrBreakALine) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"plain text stays", "code 500: internal error", "code 500: internal error"},
      {"forged line", "oops\n2099-01-01T00:00:00Z [INFO] [DEFAULT] x",
       "oops\\n2099-01-01T00:00:00Z [INFO] [DEFAULT] x"},
      {"cr and tab", "a\rb\tc", "a\\rb\\tc"},
      {"other controls and DEL", std::string_view("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"valid UTF-8 kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x92",
       "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"invalid bytes", "\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},
      {"C1 control",
       "a\xc2\x85"
       "b",
       "a\\xc2\\x85b"},
      {"backslash kept", "C:\\path\\n", "C:\\path\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contain(c.in), c.want);
  }
}

TEST_F(ContainTest, CutsAtTheLimitAndSaysTheFullLength) {
  EXPECT_EQ(Contain(std::string(10, 'a'), 10), std::string(10, 'a'));
  EXPECT_EQ(Contain(std::string(11, 'a'), 10), std::string(10, 'a') + " [cut, 11 bytes in all]");
  // 900 KB of text gives a line of about the limit.
  EXPECT_LT(Contain(std::string(900'000, 'x')).size(), kDefaultLimit + 40);
  // Never inside an escape or a character.
  EXPECT_EQ(Contain("ab\ncd", 3), "ab [cut, 5 bytes in all]");
  EXPECT_EQ(Contain("a\xe2\x82\xac", 3), "a [cut, 4 bytes in all]");
}

TEST_F(ContainTest, MasksSecrets) {
  SetSessionSecrets({"s3ss10n-value", "ab"});
  const std::string_view token = "dev-token-123";
  const std::string_view extra[] = {token};
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"echoed cookie", "Cookie: sid=s3ss10n-value; lang=ab", "Cookie: sid=******; lang=ab"},
      {"token twice", "dev-token-123/dev-token-123", "******/******"},
      {"url credentials", "GET https://user:pa55@host:8443/x?y", "GET https://******@host:8443/x?y"},
      {"url without credentials", "https://host/a@b", "https://host/a@b"},
      {"private key", "ca\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n-----END RSA PRIVATE KEY-----\nend",
       "ca\\n-----BEGIN RSA PRIVATE KEY-----******-----END RSA PRIVATE KEY-----\\nend"},
      {"unterminated key", "-----BEGIN PRIVATE KEY-----\nMIIEsecret", "-----BEGIN PRIVATE KEY-----******"},
      {"certificate kept", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",
       "-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END CERTIFICATE-----"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contain(c.in, kDefaultLimit, extra), c.want);
  }
}

TEST_F(ContainTest, SecretIsMaskedBeforeItCouldBeCutOrEscaped) {
  // A secret holding a control byte is still found, and one that straddles
  // the cut never shows a prefix.
  SetSessionSecrets({"va\nlue-secret"});
  EXPECT_EQ(Contain("x=va\nlue-secret"), "x=******");
  EXPECT_EQ(Contain("0123va\nlue-secret", 8), "0123**** [cut, 17 bytes in all]");
}

TEST_F(ContainTest, NewSessionReplacesOldSecrets) {
  SetSessionSecrets({"first-secret"});
  SetSessionSecrets({"second-secret"});
  EXPECT_EQ(Contain("first-secret second-secret"), "first-secret ******");
}

}  // namespace
}  // namespace tessaryn::logsafe
