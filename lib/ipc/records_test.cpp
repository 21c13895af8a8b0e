/*
 * Pins down the JSON form of the payload records from both sides: the exact bytes ToJson writes,
 * and what DecodeRecord accepts, refuses and fills in under a given event number. The larger tests
 * are tables of cases run in a loop, where SCOPED_TRACE names the case in a failure message. An
 * ASSERT inside such a loop leaves the whole test, so later cases do not run, while an EXPECT lets
 * them go on. A decoding result is tested for success before its record or its error is read, and
 * the record is then taken out of the variant by type. Round-trip tests join both sides by
 * decoding written text under the matching event number. The tests share no state and need no
 * order.
 */
#include "lib/ipc/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tessaryn::ipc {
namespace {

TEST(RecordsTest, EmptyRecordIsSeventeenBytes) {
  // The record converts implicitly to the Record variant that ToJson takes, so the call needs no
  // wrapping.
  const std::string text = ToJson(DataJson_Empty{});
  // The length follows from the text: two braces, thirteen bytes for the quoted key, a colon and
  // one digit make 17. Any added space or line break would change it.
  EXPECT_EQ(text, R"({"Placeholder":0})");
  EXPECT_EQ(text.size(), 17u);
}

TEST(RecordsTest, WritesCompactInFieldOrder) {
  DataJson_UpdateUserToken token;
  token.Domain = "https://a.example";
  token.DeviceId = "dev";
  token.Version = "1.2";
  token.Build = 42;
  token.Logout = true;
  // The initializer is positional, in the order the fields are declared. The first four are all
  // strings, so reordering them in the struct would still compile and only the expected text below
  // would show it.
  token.Cookie.push_back({"sid", "v", "/", "a.example", 1700000000, -1, true, false, 2});
  EXPECT_EQ(ToJson(token),
            R"({"Domain":"https://a.example","DeviceId":"dev","Version":"1.2","Build":42,"Logout":true,)"
            R"("Cookie":[{"Name":"sid","Value":"v","Path":"/","Domain":"a.example","Expires":1700000000,)"
            R"("MaxAge":-1,"Secure":true,"HttpOnly":false,"SameSite":2}]})");

  DataJson_CompanyInfo company;
  company.Code = "c";
  company.SelfSignedCA = {"pem1", "pem2"};
  company.EnableSelfSignedCA = true;
  // Members left at their defaults are still written, as empty strings and false, so the reader is
  // not left to infer them from absence.
  EXPECT_EQ(ToJson(company),
            R"({"Code":"c","Name":"","Domain":"","SoftwarePublicKey":"","SelfSignedCA":["pem1","pem2"],)"
            R"("EnableSoftwarePublicKey":false,"EnableSelfSignedCA":true})");

  DataJson_SoftwareAlarm alarm;
  // Here the keys differ from the C++ member names (software_id for SoftwareID), so the expected
  // text guards the key table and not just the order.
  alarm.Softwares.push_back({"id", "n", "p", true, 3});
  EXPECT_EQ(ToJson(alarm), R"({"is_active":false,"event_type":0,"softwares":[{"software_id":"id","software_name":"n",)"
                           R"("publisher":"p","should_install":true,"level":3}]})");
}

TEST(RecordsTest, InvalidUtf8IsWrittenAsReplacementCharacter) {
  DataJson_CallChildOut out;
  // The explicit length takes exactly the two bytes, 'a' and 0xFF. The latter can occur nowhere in
  // UTF-8 and comes out as the three bytes EF BF BD.
  out.ReturnMessage = std::string("a\xff", 2);
  EXPECT_EQ(ToJson(out), "{\"ReturnMessage\":\"a\xEF\xBF\xBD\",\"ReturnData\":\"\"}");
}

TEST(RecordsTest, UserTokenBinding) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    // The four expected values from here on are compared only when ok is true; rows that must fail
    // carry fillers.
    std::string domain;
    std::int64_t build;
    bool logout;
    std::size_t cookies;
  };
  // Rows to read with care: for "domain" and "DOMAIN" without an exact key, the result is "b"
  // because 'D' (0x44) sorts before 'd' (0x64), although "domain" comes first in the text. A null
  // element in the cookie list still takes a place, so that list has size 2. 12.0 is refused
  // although its value is integral, since the spelling counts. 9223372036854775808 is one above
  // the int64 maximum and must fail, not wrap or saturate.
  const Case cases[] = {
      {"exact keys", R"({"Domain":"d","DeviceId":"x","Version":"v","Build":7,"Logout":true,"Cookie":[]})", true, "d", 7,
       true, 0},
      {"keys in other case", R"({"domain":"d","DEVICEID":"x","build":7,"logout":false})", true, "d", 7, false, 0},
      {"unknown keys ignored", R"({"Domain":"d","Other":{"deep":[1,2]},"Build":1})", true, "d", 1, false, 0},
      {"null leaves empty", R"({"Domain":null,"Build":null,"Logout":null,"Cookie":null})", true, "", 0, false, 0},
      {"missing leaves empty", R"({})", true, "", 0, false, 0},
      {"top-level null", "null", true, "", 0, false, 0},
      {"exact key wins over other cases", R"({"domain":"a","Domain":"b","DOMAIN":"c"})", true, "b", 0, false, 0},
      {"else first case-folded key in byte order", R"({"domain":"a","DOMAIN":"b"})", true, "b", 0, false, 0},
      {"repeated exact key keeps last value", R"({"Domain":"a","Domain":"b"})", true, "b", 0, false, 0},
      {"ignored duplicate of another case may be of any kind", R"({"Domain":"a","domain":5})", true, "a", 0, false, 0},
      {"negative build", R"({"Build":-5})", true, "", -5, false, 0},
      {"int64 max", R"({"Build":9223372036854775807})", true, "", INT64_MAX, false, 0},
      {"int64 min", R"({"Build":-9223372036854775808})", true, "", INT64_MIN, false, 0},
      {"cookie list with null element", R"({"Cookie":[null,{"name":"a"}]})", true, "", 0, false, 2},
      {"build with fraction", R"({"Build":12.5})", false, "", 0, false, 0},
      {"build integral with point", R"({"Build":12.0})", false, "", 0, false, 0},
      {"build with exponent", R"({"Build":1e3})", false, "", 0, false, 0},
      {"build above int64", R"({"Build":9223372036854775808})", false, "", 0, false, 0},
      {"build below int64", R"({"Build":-9223372036854775809})", false, "", 0, false, 0},
      {"build as string", R"({"Build":"12"})", false, "", 0, false, 0},
      {"build as bool", R"({"Build":true})", false, "", 0, false, 0},
      {"logout as number", R"({"Logout":1})", false, "", 0, false, 0},
      {"logout as string", R"({"Logout":"true"})", false, "", 0, false, 0},
      {"domain as number", R"({"Domain":5})", false, "", 0, false, 0},
      {"cookie as object", R"({"Cookie":{}})", false, "", 0, false, 0},
      {"cookie element as string", R"({"Cookie":["a"]})", false, "", 0, false, 0},
      {"cookie field of wrong kind", R"({"Cookie":[{"Secure":"yes"}]})", false, "", 0, false, 0},
      {"top-level array", "[]", false, "", 0, false, 0},
      {"top-level number", "5", false, "", 0, false, 0},
      {"top-level string", R"("x")", false, "", 0, false, 0},
      {"not JSON", "{", false, "", 0, false, 0},
      {"trailing garbage", "{} x", false, "", 0, false, 0},
      {"empty text", "", false, "", 0, false, 0},
      {"invalid UTF-8 in a string", "{\"Domain\":\"\xff\"}", false, "", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken, c.json);
    // error() is evaluated only when decoding failed, as the conditional picks the empty text for
    // a result that holds a record.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text());
    if (!c.ok) continue;
    // get_if gives null when the variant holds another record type, so the assertion after it must
    // come before the members are read.
    const auto* t = std::get_if<DataJson_UpdateUserToken>(&*r);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Domain, c.domain);
    EXPECT_EQ(t->Build, c.build);
    EXPECT_EQ(t->Logout, c.logout);
    EXPECT_EQ(t->Cookie.size(), c.cookies);
  }
}

TEST(RecordsTest, CookieFieldsBind) {
  // Nearly every key is in a case other than the field's own, which shows that the matching rule
  // also holds inside list elements and not only at the top level.
  auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken,
                        R"({"cookie":[{"NAME":"sid","value":"v","Path":"/","domain":"a","expires":0,)"
                        R"("maxage":60,"secure":true,"httponly":true,"samesite":3}]})");
  ASSERT_TRUE(r) << r.error().Text();
  // The reference points into r, which has to stay alive while the cookie is checked. at(0) throws
  // on an empty list, so a missing cookie becomes a test failure instead of undefined behaviour.
  const auto& cookie = std::get<DataJson_UpdateUserToken>(*r).Cookie.at(0);
  EXPECT_EQ(cookie.Name, "sid");
  EXPECT_EQ(cookie.Value, "v");
  EXPECT_EQ(cookie.Path, "/");
  EXPECT_EQ(cookie.Domain, "a");
  EXPECT_EQ(cookie.Expires, 0);
  EXPECT_EQ(cookie.MaxAge, 60);
  EXPECT_TRUE(cookie.Secure);
  EXPECT_TRUE(cookie.HttpOnly);
  EXPECT_EQ(cookie.SameSite, 3);
}

TEST(RecordsTest, RecordChosenByEventNumber) {
  struct Case {
    std::uint16_t eventType;
    // Position of the expected alternative in the Record variant, counted from 0. Reordering the
    // alternatives there means changing these numbers.
    std::size_t index;
  };
  // Besides the five numbers with a record of their own, the table holds ones that fall back to
  // DataJson_Empty at index 0: 1 to 4, the unnamed 6, and 65535, the largest value the type can
  // hold.
  const Case cases[] = {
      {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 0}, {7, 2}, {4002, 3}, {4003, 4}, {9999, 5}, {65535, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.eventType);
    auto r = DecodeRecord(c.eventType, "{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->index(), c.index);
  }
}

TEST(RecordsTest, EventSixWithOtherMemberIsEmptyRecord) {
  // The member matches no field of DataJson_Empty, so it is skipped and does not make the decoding
  // fail.
  auto r = DecodeRecord(6, R"({"Other":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<DataJson_Empty>(*r).Placeholder, 0);
}

TEST(RecordsTest, CompanyWithoutOptionalMembers) {
  auto r = DecodeRecord(Event_ParentToChild_UpdateCompanyInfo, R"({"Code":"c","Name":"n"})");
  ASSERT_TRUE(r);
  const auto& info = std::get<DataJson_CompanyInfo>(*r);
  EXPECT_EQ(info.Code, "c");
  EXPECT_TRUE(info.SelfSignedCA.empty());
  EXPECT_FALSE(info.EnableSelfSignedCA);
  EXPECT_FALSE(info.EnableSoftwarePublicKey);

  // A null in a list of strings keeps its place as an empty string: ["a",null] becomes two
  // elements, not one.
  auto withCa =
      DecodeRecord(Event_ParentToChild_UpdateCompanyInfo, R"({"selfsignedca":["a",null],"enableselfsignedca":true})");
  ASSERT_TRUE(withCa);
  const auto& info2 = std::get<DataJson_CompanyInfo>(*withCa);
  EXPECT_EQ(info2.SelfSignedCA, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(info2.EnableSelfSignedCA);

  // The kind is checked at both levels: a number inside the list fails, and so does a bare string
  // where the list should be. A single string is not taken as a list of one.
  EXPECT_FALSE(DecodeRecord(Event_ParentToChild_UpdateCompanyInfo, R"({"SelfSignedCA":[1]})"));
  EXPECT_FALSE(DecodeRecord(Event_ParentToChild_UpdateCompanyInfo, R"({"SelfSignedCA":"pem"})"));
}

TEST(RecordsTest, AlarmRecordsUseSnakeCaseKeys) {
  auto soft = DecodeRecord(Event_ParentToChild_SoftwareAlarm,
                           R"({"is_active":true,"event_type":4,"softwares":[{"software_id":"i","level":2}]})");
  ASSERT_TRUE(soft);
  const auto& s = std::get<DataJson_SoftwareAlarm>(*soft);
  EXPECT_TRUE(s.IsActive);
  EXPECT_EQ(s.EventType, 4);
  // The size is asserted first because operator[] does not check its index.
  ASSERT_EQ(s.Softwares.size(), 1u);
  EXPECT_EQ(s.Softwares[0].SoftwareID, "i");
  EXPECT_EQ(s.Softwares[0].Level, 2);

  auto proc = DecodeRecord(Event_ParentToChild_ProcessAlarm, R"({"processes":[{"name":"p","should_install":true}]})");
  ASSERT_TRUE(proc);
  EXPECT_TRUE(std::get<DataJson_ProcessAlarm>(*proc).Processes.at(0).ShouldInstall);

  // One key matches only without regard to case and the other exactly, so both ways of matching
  // work within the same object.
  auto out = DecodeRecord(Event_ParentToChild_CallChildOut, R"({"returnmessage":"m","ReturnData":"d"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(std::get<DataJson_CallChildOut>(*out).ReturnMessage, "m");
}

TEST(RecordsTest, WrittenRecordsReadBack) {
  DataJson_UpdateUserToken token{"d", "x", "v", 9, false, {{"n", "v", "/", "dom", 5, 6, true, true, 1}}};
  auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken, ToJson(token));
  ASSERT_TRUE(r);
  // Compares the two written texts, so it shows that writing the decoded record again gives the
  // same bytes. EveryRecordReadsBackAsWritten compares the records themselves.
  EXPECT_EQ(ToJson(*r), ToJson(token));
}

// Every record type, with the values a careless writer or reader gets wrong:
// what is written reads back as the same record.
TEST(RecordsTest, EveryRecordReadsBackAsWritten) {
  // The extremes reveal a reader or writer that goes through double: the int64 maximum has no
  // exact double and would round up to 2^63, which is out of range.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Quotes, backslashes, every control byte, DEL, a solidus and text that
  // looks like an escape.
  std::string escapes = "q\"b\\s/t\\u0041 \x7f";
  // Appends the 32 bytes 0x00 to 0x1F one at a time. The first is NUL, which += on a char stores
  // like any other byte, so the text must be carried by its length and not by a terminator.
  for (char c = 0; c < 0x20; ++c) escapes += c;
  // Two-, three- and four-byte sequences, the line and paragraph separators,
  // the last scalar value.
  const std::string unicode = "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\xE2\x80\xA9 \xF4\x8F\xBF\xBF";
  std::vector<std::string> manyCAs;
  // Exactly kMaxListElements entries, the longest list the decoder takes. Each text is different,
  // so a lost or swapped element would show in the comparison.
  for (std::size_t i = 0; i < kMaxListElements; ++i) manyCAs.push_back("ca-" + std::to_string(i));
  const std::string longCA =
      "-----BEGIN CERTIFICATE-----\n" + std::string(16 * 1024, 'A') + "\n-----END CERTIFICATE-----\n";
  // Expires and MaxAge get opposite extremes, and Secure and HttpOnly opposite values, so that
  // mixing up neighbouring fields cannot go unnoticed.
  const DataJson_Cookie cookie{"SESSION", "v=1; x", "/", ".a.example", kMax, kMin, true, false, 3};
  // Placed between two filled cookies below, it would reveal values carried over from one list
  // element to the next.
  const DataJson_Cookie emptyCookie{};

  struct Case {
    const char* name;
    std::uint16_t eventType;
    Record record;
  };
  // Each event number must be the one whose decoding gives the record type beside it, because
  // variants holding different alternatives never compare equal. DataJson_Empty has no number of
  // its own, so several that fall back to it are used.
  const Case cases[] = {
      {"empty, zero", Event_ChildToParent_Heartbeat, DataJson_Empty{}},
      {"empty, int64 min", Event_ChildToParent_Start, DataJson_Empty{kMin}},
      {"empty, int64 max", Event_ParentToChild_Quit, DataJson_Empty{kMax}},
      {"session, all empty", Event_ParentToChild_UpdateUserToken, DataJson_UpdateUserToken{}},
      {"session, escapes and unicode", Event_ParentToChild_UpdateUserToken,
       DataJson_UpdateUserToken{escapes, unicode, "", kMin, true, {}}},
      {"session, cookies", Event_ParentToChild_UpdateUserToken,
       DataJson_UpdateUserToken{"https://a.example", "dev", "5.2.0", kMax, false, {cookie, emptyCookie, cookie}}},
      {"session, cookie texts with escapes", Event_ParentToChild_UpdateUserToken,
       DataJson_UpdateUserToken{
           "d", "x", "v", 1, false, {{escapes, unicode, escapes, unicode, -1, 0, false, true, kMin}}}},
      {"company, all empty", Event_ParentToChild_UpdateCompanyInfo, DataJson_CompanyInfo{}},
      {"company, empty texts in the CA list", Event_ParentToChild_UpdateCompanyInfo,
       DataJson_CompanyInfo{"c", "n", "d", "k", {"", "", ""}, true, true}},
      {"company, CA texts with escapes", Event_ParentToChild_UpdateCompanyInfo,
       DataJson_CompanyInfo{escapes, unicode, "", "", {longCA, escapes, unicode, longCA}, false, true}},
      {"company, longest CA list", Event_ParentToChild_UpdateCompanyInfo,
       DataJson_CompanyInfo{"c", "", "", "", manyCAs, true, false}},
      {"software alarm, empty", Event_ParentToChild_SoftwareAlarm, DataJson_SoftwareAlarm{}},
      {"software alarm, full", Event_ParentToChild_SoftwareAlarm,
       DataJson_SoftwareAlarm{true, kMin, {{escapes, unicode, "", true, kMax}, {}, {"i", "n", "p", false, -1}}}},
      {"process alarm, empty", Event_ParentToChild_ProcessAlarm, DataJson_ProcessAlarm{}},
      {"process alarm, full", Event_ParentToChild_ProcessAlarm,
       DataJson_ProcessAlarm{true, {{unicode, escapes, true, kMin}, {}, {"p", "s", false, kMax}}}},
      {"call child out, empty", Event_ParentToChild_CallChildOut, DataJson_CallChildOut{}},
      {"call child out, escapes and unicode", Event_ParentToChild_CallChildOut,
       DataJson_CallChildOut{escapes, unicode}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = ToJson(c.record);
    auto read = DecodeRecord(c.eventType, written);
    ASSERT_TRUE(read) << read.error().Text();
    // Variant equality compares the alternative first and then the members through the records'
    // defaulted operator==, so a field added to a record is covered without a change here. The
    // message is cut to 200 bytes because the longest list would otherwise flood the log.
    EXPECT_TRUE(*read == c.record) << written.substr(0, 200);
  }
}

// Texts are written as JSON escapes them at least: control bytes, quotes
// and backslashes escaped (lowercase hex), everything else as it is, and
// each ill-formed UTF-8 sequence (its longest valid start, or a lone byte)
// as one U+FFFD.
TEST(RecordsTest, TextsAreWrittenWithTheseBytes) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, since one of the texts begins with a NUL byte.
    std::string text;
    std::string written;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The replacement count follows where a valid sequence stops being possible. E2 82 is a valid
  // start, so the two bytes give one U+FFFD. After ED only 80 to 9F may follow, so ED A0 80 has no
  // longer valid start and gives three; F4 allows at most 8F, so F4 90 80 80 gives four. C3, E2 82
  // and C3 are three cut sequences. The literal "a\x80" is kept apart from "b" because a hex
  // escape takes in all hex digits after it, 'b' included.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control bytes in lowercase hex", std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"DEL and solidus as they are", "\x7f/", "\"\x7f/\""},
      {"UTF-8 as it is", "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8", "\"\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\""},
      {"lone continuation byte",
       "a\x80"
       "b",
       "\"a" + fffd + "b\""},
      {"byte never in UTF-8", "\xff", "\"" + fffd + "\""},
      {"overlong two bytes", "\xC0\xAF", "\"" + fffd + fffd + "\""},
      {"lead byte then ASCII", "\xC3(", "\"" + fffd + "(\""},
      {"cut three-byte sequence then ASCII", "\xE2\x82x", "\"" + fffd + "x\""},
      {"cut sequence at the end", "a\xE2\x82", "\"a" + fffd + "\""},
      {"cut four-byte sequence at the end", "\xF0\x9F\x98", "\"" + fffd + "\""},
      {"encoded surrogate", "\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
      {"two cut sequences", "\xC3\xE2\x82\xC3", "\"" + fffd + fffd + fffd + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text in the table includes its own quotes, so it is put between the fixed parts
    // as it is.
    EXPECT_EQ(ToJson(DataJson_CallChildOut{c.text, ""}), R"({"ReturnMessage":)" + c.written + R"(,"ReturnData":""})");
  }
}

TEST(RecordsTest, WellFormedOdditiesInOtherMembersAreAccepted) {
  struct Case {
    const char* name;
    std::string json;
    std::string domain;
  };
  const Case cases[] = {
      {"lone high surrogate in another member", R"({"Other":"\ud800","Domain":"d"})", "d"},
      {"lone low surrogate in another member", R"({"Other":"\udc00x","Domain":"d"})", "d"},
      {"number beyond the double range", R"({"Other":1e400,"Domain":"d"})", "d"},
      {"integer of 400 digits", "{\"Other\":" + std::string(400, '9') + ",\"Domain\":\"d\"}", "d"},
      {"surrogate pair kept", R"({"Domain":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {"lone surrogate in a field becomes U+FFFD", R"({"Domain":"a\ud800b"})",
       "a\xEF\xBF\xBD"
       "b"},
      {"lone low surrogate in a field becomes U+FFFD", R"({"Domain":"\udc00"})", "\xEF\xBF\xBD"},
      {"escaped backslash before u is no escape", R"({"Other":"\\ud800","x":1e999,"Domain":"\\u"})", "\\u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken, c.json);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(std::get<DataJson_UpdateUserToken>(*r).Domain, c.domain);
  }
  // Still an error in an integer field.
  EXPECT_FALSE(DecodeRecord(Event_ParentToChild_UpdateUserToken, R"({"Build":1e400,"Other":"\ud800"})"));
}

TEST(RecordsTest, BoundsOnNestingAndLists) {
  // The outer object counts as one level, so only depth - 1 arrays are opened: at 64 there are 63
  // brackets inside the braces.
  auto nested = [](std::size_t depth) {
    return "{\"Other\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(DecodeRecord(Event_ParentToChild_UpdateUserToken, nested(kMaxNesting)));
  auto deep = DecodeRecord(Event_ParentToChild_UpdateUserToken, nested(kMaxNesting + 1));
  ASSERT_FALSE(deep);
  // Looks for the word in the message, so that a refusal for some other reason does not pass as
  // the nesting bound. Rewording that error breaks this check.
  EXPECT_NE(deep.error().Text().find("nesting"), std::string::npos) << deep.error().Text();
  // A megabyte of '[' fails at once without growing anything.
  EXPECT_FALSE(DecodeRecord(Event_ParentToChild_UpdateUserToken, std::string(1 << 20, '[')));

  // Builds n empty objects with a comma before each but the first; n = 3 gives
  // {"Cookie":[{},{},{}]}. Each costs about three bytes of text but makes a whole cookie record.
  auto list = [](std::size_t n) {
    std::string s = R"({"Cookie":[)";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",{}" : "{}";
    return s + "]}";
  };
  auto full = DecodeRecord(Event_ParentToChild_UpdateUserToken, list(kMaxListElements));
  ASSERT_TRUE(full);
  EXPECT_EQ(std::get<DataJson_UpdateUserToken>(*full).Cookie.size(), kMaxListElements);
  EXPECT_FALSE(DecodeRecord(Event_ParentToChild_UpdateUserToken, list(kMaxListElements + 1)));
  // The bound is on chosen lists only: another member may hold any number.
  std::string other = R"({"Other":[0)";
  // The list already holds one 0, so the loop brings it to kMaxListElements + 1 elements, one more
  // than a chosen list may have.
  for (std::size_t i = 0; i < kMaxListElements; ++i) other += ",0";
  EXPECT_TRUE(DecodeRecord(Event_ParentToChild_UpdateUserToken, other + "]}"));
}

TEST(RecordsTest, ErrorsNeverQuoteTheText) {
  const std::string secret = "s3cr3tV4lu3";
  struct Case {
    const char* name;
    std::string json;
  };
  // Each row puts the secret right beside the fault, where a message quoting its surroundings
  // would pick it up. The NUL is added as a one-character std::string because a literal converted
  // without a length would end there; in that row the document is complete and the NUL and the
  // secret trail it. In the wrong-kind row the string given for Secure is the fault and also holds
  // the secret.
  const Case cases[] = {
      {"cut short", R"({"Cookie":[{"Value":")" + secret},
      {"raw control character", R"({"Cookie":[{"Value":")" + secret + "\x01\"}]}"},
      {"bad escape", R"({"Cookie":[{"Value":")" + secret + R"(\q"}]}")},
      {"invalid UTF-8", R"({"Cookie":[{"Value":")" +
                         secret + "\xC3\x28\"}]}"},
      {"NUL byte", std::string(R"({"Cookie":[{"Value":")") + secret + "\"}]}" + std::string(1, '\0') + secret},
      {"wrong kind", R"({"Cookie":[{"Value":")" + secret + R"(","Secure":")" + secret + R"("}]})"},
      {"bad number", R"({"Build":-)" + secret + "}"},
      {"trailing text", "{}" + secret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeRecord(Event_ParentToChild_UpdateUserToken, c.json);
    // Must hold before error() is read on the next line.
    ASSERT_FALSE(r);
    const std::string text = r.error().Text();
    // Searches for the first four characters only, so a message that quotes a shortened piece of
    // the secret is caught as well.
    EXPECT_EQ(text.find("s3cr"), std::string::npos) << text;
    EXPECT_NE(text.find("byte offset"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace tessaryn::ipc
