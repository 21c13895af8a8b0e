/*
 * Checks that the messages crossing the pipe between the resident agent and a pass process survive
 * encoding and decoding, and that damaged payloads are refused. Each test encodes a filled
 * message, decodes it and compares the fields, then feeds the decoder payloads that are cut, too
 * long or out of range. Verdicts go through DecodeVerdicts, which also needs the number of texts
 * judged.
 */
#include "pkg/device_token/pass_input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::device_token {
namespace {

// Gives each encoded field a value other than its default, so that one lost on the way shows up as
// a difference.
PassInput Full() {
  PassInput in;
  in.context.Domain = "https://user:pw@mgmt.example";
  in.context.DeviceID = "device-1";
  in.context.TessarynVersion = "5.2.0";
  in.context.TessarynBuild = -7;
  in.context.IsLogin = true;
  // The explicit length 7 keeps the NUL inside the text; built from the literal alone, the string
  // would end at "pem". The empty text must keep its place in the list too.
  in.company.SelfSignedCA = {"pem one", "", std::string("pem\0two", 7)};
  in.company.EnableSelfSignedCA = true;
  in.host = {"host", "host", "Debian", "Acme", "Model", "SN-1"};
  in.request.url = "https://mgmt.example/api?os=Linux";
  in.request.headers = {"Cookie: SESSION=v", "Content-Type: application/json"};
  in.request.secrets = logsafe::Secrets({"cookie-value", "password"});
  in.trustedCA = {"pem one"};
  in.reportTrustProblems = true;
  in.shieldTarget = "127.0.0.1:31056";
  in.callTimeout = std::chrono::milliseconds(60000);
  return in;
}

TEST(PassInputTest, RoundTripsEveryFieldAndRefusesWhatIsCutOrOutOfRange) {
  const PassInput in = Full();
  const std::string bytes = wire::Encode(in);
  auto out = wire::Decode<PassInput>(bytes);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->context.Domain, in.context.Domain);
  EXPECT_EQ(out->context.TessarynBuild, -7);
  EXPECT_TRUE(out->context.IsLogin);
  EXPECT_TRUE(out->context.Cookies.empty());
  EXPECT_EQ(out->company, in.company);
  EXPECT_EQ(out->host.serialNumber, "SN-1");
  EXPECT_EQ(out->request.url, in.request.url);
  EXPECT_EQ(out->request.headers, in.request.headers);
  // Secrets cross as a plain list of strings and are rebuilt on decoding, with their order kept.
  ASSERT_EQ(out->request.secrets.Values().size(), 2u);
  EXPECT_EQ(out->request.secrets.Values()[1], "password");
  EXPECT_EQ(out->trustedCA, in.trustedCA);
  EXPECT_TRUE(out->reportTrustProblems);
  EXPECT_EQ(out->shieldTarget, in.shieldTarget);
  EXPECT_EQ(out->callTimeout, in.callTimeout);
  // Every field in the table came back: a field added to it needs only a
  // value in Full().
  EXPECT_EQ(wire::Encode(*out), bytes);

  // An empty payload and one a single byte short must both fail, rather than yield a message with
  // defaults for what is missing.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{3}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(wire::Decode<PassInput>(std::string_view(bytes).substr(0, cut)));
  }
  // Decoding must use up the whole payload, so one byte too many is an error.
  EXPECT_FALSE(wire::Decode<PassInput>(bytes + "x"));
  PassInput longCall = in;
  // 25 hours is 90,000,000 ms, above kMaxCallTimeoutMs (86,400,000). Encoding does not object; the
  // bound is applied on decoding.
  longCall.callTimeout = std::chrono::hours(25);
  EXPECT_FALSE(wire::Decode<PassInput>(wire::Encode(longCall)));
}

// Texts to judge and their verdicts cross whole; verdicts for another
// number of texts, or cut, are refused.
TEST(PassInputTest, JudgedTextsAndVerdictsRoundTripAndACountThatDiffersIsRefused) {
  const std::vector<std::string> texts = {"pem one", "", std::string("pem\0two", 7)};
  auto back = wire::Decode<JudgeInput>(wire::Encode(JudgeInput{texts}));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->texts, texts);
  EXPECT_FALSE(wire::Decode<JudgeInput>(wire::Encode(JudgeInput{texts}) + "x"));

  // The middle verdict is all defaults and must still take its place, or the third would be
  // matched to the wrong text.
  const std::vector<remote::CAVerdict> verdicts = {
      {.certificates = 2, .badBlocks = {}}, {}, {.certificates = 0, .badBlocks = {1, 3}}};
  const std::string bytes = wire::Encode(Verdicts{verdicts});
  auto out = DecodeVerdicts(bytes, 3);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ((*out)[0].certificates, 2u);
  EXPECT_EQ((*out)[2].badBlocks, (std::vector<std::size_t>{1, 3}));
  // The same intact bytes, holding three verdicts, fail for two or four texts: here the count
  // alone decides.
  EXPECT_FALSE(DecodeVerdicts(bytes, 2));
  EXPECT_FALSE(DecodeVerdicts(bytes, 4));
  for (const std::size_t cut : {std::size_t{0}, bytes.size() / 2, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(DecodeVerdicts(std::string_view(bytes).substr(0, cut), 3));
  }
}

TEST(PassInputTest, EntriesRoundTripAndOddOnesAreRefused) {
  logformat::Entry e;
  e.level = logformat::Level::kError;
  e.message = "failed\n";
  e.fields = {{"module", "DEVICE_TOKEN"}, {"error", "why"}};
  auto out = wire::Decode<logformat::Entry>(wire::Encode(e));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->level, e.level);
  EXPECT_EQ(out->message, e.message);
  ASSERT_EQ(out->fields.size(), 2u);
  EXPECT_EQ(out->fields[1].value, "why");

  logformat::Entry badLevel = e;
  // 7 lies beyond kTrace, the highest level the field table accepts.
  badLevel.level = static_cast<logformat::Level>(7);
  EXPECT_FALSE(wire::Decode<logformat::Entry>(wire::Encode(badLevel)));
  EXPECT_FALSE(wire::Decode<logformat::Entry>(wire::Encode(e).substr(1)));
}

}  // namespace
}  // namespace tessaryn::device_token
