/*
 * Exercises a context record's validation and JSON text, then the process-wide store that keeps
 * such a record along with trust settings, a device token and host facts. The store outlives a
 * single test, so a fixture resets it on both sides of each store test; the host facts tests run
 * without that fixture and set the facts they read. Two tests add a second thread, to show that a
 * read returns one whole record and that a read of facts still being gathered waits.
 */
#include "pkg/g/parent_proc_ctx.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/logsafe/logsafe.h"
#include "pkg/g/device_infos.h"

namespace tessaryn::g {
namespace {

// Fills the four fields Validate requires, so a test that then spoils one knows which one caused
// the failure. Domain is stored as given: the scheme is added by Validate, not here.
ParentProcCtx Complete(std::string domain) {
  ParentProcCtx c;
  c.Domain = std::move(domain);
  c.DeviceID = "dev-1";
  c.TessarynVersion = "3.2.1";
  c.TessarynBuild = 42;
  return c;
}

Cookie NamedCookie(std::string name, std::string value) {
  Cookie c;
  c.Name = std::move(name);
  c.Value = std::move(value);
  return c;
}

TEST(ValidateTest, DomainGetsSchemeOnlyWithoutExactHttpPrefix) {
  const struct {
    const char* domain;
    const char* want;
  } cases[] = {
      {"host", "https://host"}, {"http://x", "http://x"},           {"https://x", "https://x"},
      {"httphost", "httphost"}, {"HTTPS://x", "https://HTTPS://x"}, {"http", "http"},
      {"htt", "https://htt"},   {" host", "https:// host"},  // not trimmed
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.domain);
    ParentProcCtx c = Complete(tc.domain);
    ASSERT_TRUE(c.Validate().has_value());
    EXPECT_EQ(c.Domain, tc.want);
    // A record that passed stays as it is.
    ASSERT_TRUE(c.Validate().has_value());
    EXPECT_EQ(c.Domain, tc.want);
  }
}

TEST(ValidateTest, MissingFieldFailsAndLeavesRecordUnchanged) {
  const struct {
    const char* name;
    void (*spoil)(ParentProcCtx&);
  } cases[] = {
      {"empty Domain", [](ParentProcCtx& c) { c.Domain.clear(); }},
      {"empty DeviceID", [](ParentProcCtx& c) { c.DeviceID.clear(); }},
      {"empty TessarynVersion", [](ParentProcCtx& c) { c.TessarynVersion.clear(); }},
      {"build 0", [](ParentProcCtx& c) { c.TessarynBuild = 0; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The host has no scheme, so a Validate that rewrote Domain before finding the missing field
    // would show up as a changed Domain.
    ParentProcCtx c = Complete("bare-host");
    c.IsLogin = true;
    c.Cookies.push_back(NamedCookie("sid", "secret"));
    tc.spoil(c);
    const ParentProcCtx before = c;
    auto st = c.Validate();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(ErrLackOfField()));
    EXPECT_EQ(st.error().Text(), "lack of necessary field in ParentProcCtx");
    EXPECT_EQ(c.Domain, before.Domain);
    EXPECT_EQ(c.String(), before.String());
  }
}

// Only a build of 0 counts as missing; -1 is set and therefore passes.
TEST(ValidateTest, NegativeBuildPassesAndCookiesPlayNoPart) {
  ParentProcCtx c = Complete("h");
  c.TessarynBuild = -1;
  c.IsLogin = true;  // signed in without cookies is still valid
  ASSERT_TRUE(c.Validate().has_value());
  EXPECT_EQ(c.Domain, "https://h");
}

TEST(StringTest, ExactJsonWithCookieValuesBlanked) {
  ParentProcCtx c = Complete("https://srv.example");
  c.IsLogin = true;
  // 1714558830 s is 2024-05-01 10:20:30 UTC; the extra 500 ms are written as .5, without trailing
  // zeros.
  c.Cookies.push_back(Cookie{.Name = "sid",
                             .Value = "s3cr3t-value",
                             .Path = "/",
                             .Domain = "srv.example",
                             .Expires = std::chrono::system_clock::time_point{std::chrono::seconds{1714558830}} +
                                        std::chrono::milliseconds{500},
                             .MaxAge = 3600,
                             .Secure = true,
                             .HttpOnly = true,
                             .SameSite = 2});
  EXPECT_EQ(c.String(),
            R"({"Domain":"https://srv.example","device_id":"dev-1","tessaryn_version":"3.2.1",)"
            R"("tessaryn_build":42,"cookies":[{"Name":"sid","Value":"","Path":"/","Domain":"srv.example",)"
            R"("Expires":"2024-05-01T10:20:30.5Z","MaxAge":3600,"Secure":true,"HttpOnly":true,"SameSite":2}],)"
            R"("is_login":true})");
}

TEST(StringTest, NeverContainsACookieValue) {
  // One value needs escaping in JSON and the last is not valid UTF-8, so blanking has to hold for
  // text that JSON cannot carry as it stands.
  const std::string secrets[] = {"abc", "sid", "dev-1", "\"quoted\"", "\xff\xfe"};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret);
    ParentProcCtx c;
    // The tok- mark appears nowhere else in the record, so finding it would mean that part of the
    // value got through, even in escaped form.
    c.Cookies.push_back(NamedCookie("n", "tok-" + secret + "-end"));
    const std::string s = c.String();
    EXPECT_EQ(s.find("tok-"), std::string::npos) << s;
    auto j = nlohmann::json::parse(s);
    EXPECT_EQ(j["cookies"][0]["Value"], "");
  }
}

TEST(StringTest, EmptyContextAndEarlyExpiry) {
  ParentProcCtx c;
  Cookie early = NamedCookie("a", "");
  // One second before the Unix epoch: a negative count must still give a proper date in 1969, with
  // no fraction for a whole second.
  early.Expires = std::chrono::system_clock::time_point{std::chrono::seconds{-1}};
  c.Cookies.push_back(early);
  EXPECT_EQ(c.String(), R"({"Domain":"","device_id":"","tessaryn_version":"","tessaryn_build":0,)"
                        R"("cookies":[{"Name":"a","Value":"","Path":"","Domain":"","Expires":"1969-12-31T23:59:59Z",)"
                        R"("MaxAge":0,"Secure":false,"HttpOnly":false,"SameSite":0}],"is_login":false})");
}

// Resets before the test because an earlier one may have left values, and after it so that secrets
// and their log masks do not reach tests outside the fixture.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetStoreForTest(); }
  void TearDown() override { ResetStoreForTest(); }
};

TEST_F(StoreTest, StartValues) {
  const ParentProcCtx c = GetParentProcCtx();
  EXPECT_EQ(c.String(), ParentProcCtx{}.String());
  EXPECT_FALSE(c.IsLogin);
  EXPECT_TRUE(c.Cookies.empty());
  const CompanyTrust trust = GetCompanyTrust();
  EXPECT_TRUE(trust.SelfSignedCA.empty());
  EXPECT_FALSE(trust.EnableSelfSignedCA);
  EXPECT_EQ(GetDeviceToken(), "");
}

TEST_F(StoreTest, CopiesAreUnaffectedByLaterSets) {
  SetParentProcCtx(Complete("https://one"));
  ParentProcCtx mine = GetParentProcCtx();
  CompanyTrust info;
  info.SelfSignedCA = {"ca-1"};
  SetCompanyTrust(info);
  CompanyTrust myInfo = GetCompanyTrust();

  // Changing a copy changes nothing in the store.
  mine.TessarynBuild = 7;
  // The copy now has two entries and the store's one; a shared vector would make both counts 2.
  myInfo.SelfSignedCA.push_back("ca-2");
  EXPECT_EQ(GetParentProcCtx().TessarynBuild, 42);
  EXPECT_EQ(GetCompanyTrust().SelfSignedCA.size(), 1u);

  // A later set leaves copies taken earlier as they were.
  const ParentProcCtx before = GetParentProcCtx();
  SetParentProcCtx(Complete("https://two"));
  info.SelfSignedCA = {};
  SetCompanyTrust(info);
  EXPECT_EQ(before.Domain, "https://one");
  EXPECT_EQ(myInfo.SelfSignedCA.size(), 2u);
  EXPECT_EQ(GetParentProcCtx().Domain, "https://two");
  EXPECT_TRUE(GetCompanyTrust().SelfSignedCA.empty());
}

TEST_F(StoreTest, DeviceTokenSlot) {
  SetDeviceTokenForTest("tok");
  EXPECT_EQ(GetDeviceToken(), "tok");
  ResetStoreForTest();
  EXPECT_EQ(GetDeviceToken(), "");
}

// Cookie values and the stored token are masked in log text from the moment
// they are stored; the previous session's values stay masked for passes that
// began before the change.
TEST_F(StoreTest, LogMasksFollowTheStoredSecrets) {
  ParentProcCtx first = Complete("https://one");
  first.Cookies.emplace_back().Value = "first-session-value";
  SetParentProcCtx(first);
  EXPECT_EQ(logsafe::Contain("sid=first-session-value"), "sid=******");

  ParentProcCtx second = Complete("https://one");
  second.Cookies.emplace_back().Value = "second-session-value";
  SetParentProcCtx(second);
  SetDeviceTokenForTest("stored-device-token");
  // Storing the second record did not drop the first one's mask, and the token is masked beside
  // them.
  EXPECT_EQ(logsafe::Contain("first-session-value second-session-value stored-device-token"), "****** ****** ******");

  ResetStoreForTest();
  // Reset clears the masks too, so the value comes through as plain text again.
  EXPECT_EQ(logsafe::Contain("second-session-value"), "second-session-value");
}

// Readers never see a mix of two records (run under TSan in CI).
TEST_F(StoreTest, ConcurrentReadersSeeWholeValues) {
  ParentProcCtx a = Complete("https://a");
  a.DeviceID = "dev-a";
  ParentProcCtx b = Complete("https://b");
  b.DeviceID = "dev-b";
  // Stored before the thread starts; otherwise the first read could return the blank record, which
  // is neither a nor b.
  SetParentProcCtx(a);
  // The jthread stops and joins the writer on leaving the scope, also when the ASSERT below
  // returns early. It is declared after a and b, which it reads by reference, so it ends before
  // they do.
  std::jthread writer([&](std::stop_token st) {
    for (int i = 0; !st.stop_requested() && i < 20000; ++i) SetParentProcCtx(i % 2 ? a : b);
  });
  for (int i = 0; i < 20000; ++i) {
    const ParentProcCtx c = GetParentProcCtx();
    const bool isA = c.Domain == "https://a" && c.DeviceID == "dev-a";
    const bool isB = c.Domain == "https://b" && c.DeviceID == "dev-b";
    ASSERT_TRUE(isA || isB) << c.String();
  }
}

TEST(HostFactsTest, SetOnceThenRead) {
  helper::HostFacts f;
  f.hostName = "box";
  f.deviceName = "box";
  f.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
  SetHostFacts(f);
  EXPECT_EQ(GetHostFacts().hostName, "box");
  EXPECT_EQ(GetHostFacts().deviceName, "box");
  EXPECT_EQ(GetHostFacts().osPrettyName, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(GetHostFacts().manufacturer, "");
}

// Facts still being gathered: a reader waits for them instead of seeing
// empty ones.
TEST(HostFactsTest, ReaderWaitsForPendingFacts) {
  std::promise<helper::HostFacts> gathering;
  SetHostFacts(gathering.get_future().share());
  std::string seen;
  // The reader may get there before or after set_value; both orders must give the filled-in facts.
  std::thread reader([&seen] { seen = GetHostFacts().osPrettyName; });
  helper::HostFacts f;
  f.osPrettyName = "Debian GNU/Linux 12 (bookworm)";
  gathering.set_value(f);
  // `seen` is a plain string written by the other thread, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(seen, "Debian GNU/Linux 12 (bookworm)");
  // A reference, not a copy: the object it names has to survive the SetHostFacts below.
  const helper::HostFacts& before = GetHostFacts();
  helper::HostFacts other;
  other.hostName = "other";
  SetHostFacts(other);
  EXPECT_EQ(before.osPrettyName, "Debian GNU/Linux 12 (bookworm)") << "an earlier reference stays valid";
  EXPECT_EQ(GetHostFacts().hostName, "other");
}

}  // namespace
}  // namespace tessaryn::g
