// The agent's face of the HTTPS client: CA texts are judged as they come (by
// the judge main installs), their lines written then, and a repeat of the
// same texts costs no judge.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/bridge/remote/remote.h"
#include "pkg/log/log.h"
#include "pkg/log/testing/logtest.h"

namespace tessaryn::remote {
namespace {

// "(level) message" of each captured line.
std::vector<std::string> Shown(const log::testing::ScopedLogCapture& cap) {
  std::vector<std::string> out;
  for (const auto& l : cap->Lines()) out.push_back(std::string(logformat::LevelUpperName(l.level)) + " " + l.message);
  return out;
}

struct Case {
  const char* name;
  bool install;                    // a judge is installed
  bool judgeFails;                 // it gives an error instead of verdicts
  std::vector<std::string> texts;  // set twice in a row
  std::vector<std::string> want;   // the lines of one setting
  bool wantJudged;
  int wantJudgeCalls;  // over both settings
};

TEST(ResidentTrustTest, TextsAreJudgedWhenTheyComeAndARepeatCostsNoJudge) {
  const std::string bad = "bad";
  const std::string good = "good";
  const Case cases[] = {
      {"judged",
       true,
       false,
       {bad, "", good},
       {"ERROR failed to append certificate to http client", "DEBUG append trusted ca to cert pool:bad",
        "DEBUG append trusted ca to cert pool:good"},
       true,
       1},
      {"a judge that fails",
       true,
       true,
       {bad, good},
       {"WARNING cannot judge the trusted CA texts now (the launcher is gone); the first token pass under them "
        "reports those it cannot use",
        "DEBUG append trusted ca to cert pool:bad", "DEBUG append trusted ca to cert pool:good"},
       false,
       2},
      {"no judge", false, false, {bad}, {"DEBUG append trusted ca to cert pool:bad"}, false, 0},
      {"an empty list", true, false, {}, {"DEBUG received trusted certificate is empty"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    if (c.install) {
      SetTrustJudge([&calls, &c](const std::vector<std::string>& texts) -> errs::Result<std::vector<CAVerdict>> {
        ++calls;
        if (c.judgeFails) return errs::Fail(errs::Error::New("the launcher is gone"));
        std::vector<CAVerdict> out;
        for (const std::string& t : texts) out.push_back({.certificates = t == "good" ? 1u : 0u, .badBlocks = {}});
        return out;
      });
    } else {
      SetTrustJudge(nullptr);
    }
    log::testing::ScopedLogCapture cap(log::Level::kDebug);
    const std::uint64_t before = TrustedCAInForce().generation;
    SetTrustedCA(c.texts);
    EXPECT_EQ(Shown(cap), c.want);
    cap->Clear();
    SetTrustedCA(c.texts);
    EXPECT_EQ(Shown(cap), c.want) << "the same lines for the same texts";
    const TrustInForce trust = TrustedCAInForce();
    EXPECT_EQ(trust.texts, c.texts);
    EXPECT_EQ(trust.generation, before + 2);
    EXPECT_EQ(trust.judged, c.wantJudged);
    EXPECT_EQ(calls, c.wantJudgeCalls);
  }
  SetTrustJudge(nullptr);
}

}  // namespace
}  // namespace tessaryn::remote
