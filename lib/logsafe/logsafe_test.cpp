#include "lib/logsafe/logsafe.h"

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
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
      {"backslash escaped", "C:\\path", "C:\\\\path"},
      // Text that spells an escape logs apart from the character it spells.
      {"literal backslash n", "a\\nforged", "a\\\\nforged"},
      {"literal backslash x1b", "\\x1b[31m", "\\\\x1b[31m"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
      {"bidirectional controls", "\u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069",
       "\\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069"},
      {"neighbours of the bidirectional controls kept", "\u2027\u202f\u2065\u206a", "\u2027\u202f\u2065\u206a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contain(c.in), c.want);
  }
}

TEST_F(ContainTest, SelfEscapedTextIsNotEscapedAgain) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string_view want;
  };
  // A protobuf text form: its backslashes are its own escapes.
  const Case cases[] = {
      {"escapes of the form kept", R"(pems: "-----BEGIN CERTIFICATE-----\nMIIB\n" a: "q\"\\")",
       R"(pems: "-----BEGIN CERTIFICATE-----\nMIIB\n" a: "q\"\\")"},
      {"raw controls still escaped", "a\nb\x1b", "a\\nb\\x1b"},
      {"separators still escaped", "a\u2028\u202e", "a\\u2028\\u202e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contain(c.in, kDefaultLimit, {}, Form::kSelfEscaped), c.want);
  }
}

TEST_F(ContainTest, CutNeverSplitsAnEscapeOfTheForm) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"line feed", R"(ab\n)", 3, "ab [cut, 4 bytes in all]"},
      {"octal", R"(a\342\200)", 4, "a [cut, 9 bytes in all]"},
      {"unicode", R"(a\u2028b)", 7, "a\\u2028 [cut, 8 bytes in all]"},
      {"whole escapes fit", R"(a\"b\\)", 6, R"(a\"b\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contain(c.in, c.limit, {}, Form::kSelfEscaped), c.want);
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
  EXPECT_EQ(Contain("ab\\cd", 3), "ab [cut, 5 bytes in all]");
}

TEST_F(ContainTest, EachKindKeepsItsOwnLimit) {
  // Four ordinary certificates (about 1.3 KB each) stay whole as one CA text;
  // an answer body is cut at its own, smaller limit.
  const std::string chain(4 * 1300, 'M');
  EXPECT_EQ(Contain(chain, kCALimit), chain);
  EXPECT_EQ(Contain(chain, kBodyLimit), std::string(kBodyLimit, 'M') + " [cut, 5200 bytes in all]");
  // A line with 16 such texts, escaped, fits the line bound.
  EXPECT_LT(16 * (1300 + 40), kLineLimit);
}

TEST_F(ContainTest, LineBoundCutsOnlyLongLinesAndSaysTheirLength) {
  EXPECT_EQ(BoundLine("short"), "short");
  EXPECT_EQ(BoundLine(std::string(kLineLimit, 'a')), std::string(kLineLimit, 'a'));
  EXPECT_EQ(BoundLine(std::string(kLineLimit + 1, 'a')),
            std::string(kLineLimit, 'a') + fmt::format(" [cut, {} bytes in all]", kLineLimit + 1));
  // Never inside a character.
  const std::string euros = std::string(kLineLimit - 1, 'a') + "\xe2\x82\xac";
  EXPECT_EQ(BoundLine(euros), std::string(kLineLimit - 1, 'a') + fmt::format(" [cut, {} bytes in all]", euros.size()));
}

TEST_F(ContainTest, MasksSecrets) {
  SetSessionSecrets({"s3ss10n-value", "ab"});
  const Secrets extra({"dev-token-123"});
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

TEST_F(ContainTest, SecretsOfAUnitOfWorkAreItsOwn) {
  const Secrets pass = Secrets({"cookie-a-value", "x"}).With("fetched-token");
  EXPECT_EQ(Contain("cookie-a-value fetched-token x", kDefaultLimit, pass), "****** ****** x");
  // Another unit's list knows nothing of them; copies share one list.
  EXPECT_EQ(Contain("cookie-a-value", kDefaultLimit, Secrets({"cookie-b-value"})), "cookie-a-value");
  const Secrets copy = pass;
  EXPECT_EQ(copy.Values().size(), 2u);  // "x" is too short to mask
  EXPECT_EQ(Mask("https://u:pw@h/ fetched-token\n", pass), "https://******@h/ ******\n");
}

TEST_F(ContainTest, OutsideTextPrintsOnlyContained) {
  const Outside body("echo: sid=cookie-a-value\n2099 [INFO] forged", 20, Secrets({"cookie-a-value"}));
  EXPECT_EQ(fmt::format("[{}]", body), "[echo: sid=******\\n20 [cut, 43 bytes in all]]");
  EXPECT_EQ(body.Raw(), "echo: sid=cookie-a-value\n2099 [INFO] forged");
  const Outside more = Outside("a b-token-9 cookie-a-value").MaskingAlso(Secrets({"b-token-9"}));
  EXPECT_EQ(more.Contained(), "a ****** cookie-a-value");
}

// Outside text reaches no string by itself: only Raw() (for parsing) and the
// containing formatter give its text. The build of raw_outside_snippet.cpp
// (a CTest case) shows that logging it raw does not compile.
static_assert(!std::is_convertible_v<const Outside&, std::string_view>);
static_assert(!std::is_convertible_v<const Outside&, std::string>);
static_assert(!std::is_constructible_v<std::string_view, const Outside&>);
static_assert(!std::is_convertible_v<std::string, Outside>);

TEST_F(ContainTest, NewSessionReplacesOldSecrets) {
  SetSessionSecrets({"first-secret"});
  SetSessionSecrets({"second-secret"});
  EXPECT_EQ(Contain("first-secret second-secret"), "first-secret ******");
}

}  // namespace
}  // namespace tessaryn::logsafe
