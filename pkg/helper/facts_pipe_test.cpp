/*
 * Feeds the decoder whole, split, cut and malformed streams and checks both its verdict and the
 * message it kept. The streams are built from the encoder's own output, with single bytes changed
 * for the malformed ones. A last step sends an overlong fact through encoder and decoder together.
 */
#include "pkg/helper/facts_pipe.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "pkg/helper/constants.h"

namespace tessaryn::helper {
namespace {

TEST(HostFactsDecoder, KeepsTheLastWholeMessageAndStopsAtMalformedOrOversizedInput) {
  const HostFacts first{"h1", "h1", "OS 1", "Acme", "Model 7", "123"};
  const HostFacts second{"h2", "h2", "OS 2", "", "", ""};
  const std::string one = EncodeHostFacts(first);
  const std::string two = EncodeHostFacts(second);
  std::string badLength = one;
  badLength[4] = '\xff';  // the first fact claims more than its limit
  std::string trailing = one;
  // Byte 0 is the lowest of the little-endian length, so adding 1 makes the body one byte longer
  // and the x below fills it.
  trailing[0] = static_cast<char>(trailing[0] + 1);  // a body one byte longer than its facts
  trailing += "x";
  struct Case {
    const char* name;
    std::string stream;
    bool splitEveryByte;
    std::optional<HostFacts> want;
    bool broken;
  };
  // The cut message has its 4 length bytes and 5 bytes of body. The length 0x7fffffff is turned
  // down although just one body byte has come.
  const Case cases[] = {
      {"one message", one, false, first, false},
      {"byte by byte", one, true, first, false},
      {"a later message replaces", one + two, true, second, false},
      {"a cut message keeps the whole one before", one + two.substr(0, 9), false, first, false},
      {"nothing whole", one.substr(0, 3), false, std::nullopt, false},
      {"a fact over its limit", badLength, false, std::nullopt, true},
      {"bytes after the facts", trailing, false, std::nullopt, true},
      {"a body over its limit", std::string("\xff\xff\xff\x7f") + "x", false, std::nullopt, true},
      {"more than the stream may hold", std::string(kMaxHostFactsStream + 1, '\0'), false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostFactsDecoder d;
    bool ok = true;
    if (c.splitEveryByte) {
      // Feed stands before `&& ok`, so the remaining bytes are still fed after a failure and one
      // false result is remembered.
      for (char ch : c.stream) ok = d.Feed(std::string_view(&ch, 1)) && ok;
    } else {
      ok = d.Feed(c.stream);
    }
    EXPECT_EQ(ok, !c.broken);
    ASSERT_EQ(d.Latest().has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(d.Latest()->hostName, c.want->hostName);
      EXPECT_EQ(d.Latest()->osPrettyName, c.want->osPrettyName);
      EXPECT_EQ(d.Latest()->manufacturer, c.want->manufacturer);
      EXPECT_EQ(d.Latest()->serialNumber, c.want->serialNumber);
    }
  }
  // A fact longer than its limit is cut on the way.
  HostFacts huge;
  // 4106 bytes go in and 4096 come out: the encoder does the cutting, so the decoder sees a fact
  // within its limit.
  huge.productName = std::string(kMaxHostFactSize + 10, 'p');
  HostFactsDecoder d;
  ASSERT_TRUE(d.Feed(EncodeHostFacts(huge)));
  EXPECT_EQ(d.Latest()->productName.size(), kMaxHostFactSize);
}

}  // namespace
}  // namespace tessaryn::helper
