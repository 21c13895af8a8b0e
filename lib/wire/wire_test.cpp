/*
 * Checks the wire format by round trips and by damage. Frames are encoded, joined and fed back in
 * chunks of several sizes, and fields are read back in the order they were written. The field test
 * then cuts that same payload or tightens its bounds, so that a refusal comes from one changed
 * condition.
 */
#include "lib/wire/wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::wire {
namespace {

TEST(FrameReaderTest, CutsWholeFramesFromAnySplitAndRefusesLongOnes) {
  const std::string stream = EncodeFrame('a', "one") + EncodeFrame('b', "") + EncodeFrame('c', std::string(300, 'x'));
  for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameReader reader(300);
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.Append(std::string_view(stream).substr(at, chunk));
      Frame f;
      for (;;) {
        // An empty result is an error, while a false value inside it means no whole frame is
        // buffered yet. One chunk can complete several frames, hence the inner loop.
        auto next = reader.Next(f);
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(f);
      }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, 'a');
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].payload, "");
    EXPECT_EQ(got[2].payload.size(), 300u);
    EXPECT_EQ(reader.Pending(), 0u);
  }
  // The bound is one under the 300 byte payload and only the header is appended, so the refusal
  // comes before any payload byte arrives.
  FrameReader small(299);
  small.Append(EncodeFrame('c', std::string(300, 'x')).substr(0, kFrameHeader));
  Frame f;
  EXPECT_FALSE(small.Next(f));
}

TEST(FieldReaderTest, ReadsWhatWasWrittenAndRefusesEveryMalformedPayload) {
  FieldWriter w;
  w.Text("alpha");
  w.Texts({"", "b", std::string(10, 'c')});
  w.Number(0x1122334455667788ULL);
  const std::string payload = w.Take();

  FieldReader r(payload, 10, 3);
  EXPECT_EQ(*r.Text(), "alpha");
  EXPECT_EQ(*r.Texts(), (std::vector<std::string>{"", "b", std::string(10, 'c')}));
  EXPECT_EQ(*r.Number(), 0x1122334455667788ULL);
  EXPECT_TRUE(r.End());

  struct Case {
    const char* name;
    std::string payload;
    std::size_t maxText;
    // The last case sets this to 2147483648, above the little-endian count 2147483647 in its
    // payload, so the list bound is not what refuses it.
    std::size_t maxList;
  } cases[] = {
      {"cut in a length", payload.substr(0, 2), 10, 3},
      {"cut in a text", payload.substr(0, 6), 10, 3},
      {"a text over its bound", payload, 4, 3},
      {"a list over its bound", payload, 10, 2},
      {"a count the payload cannot hold", std::string("\0\0\0\0\xff\xff\xff\x7f", 8), 10, 1u << 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FieldReader bad(c.payload, c.maxText, c.maxList);
    auto text = bad.Text();
    // A failed first field passes its error on, so both kinds of failure meet the same checks.
    auto texts = text ? bad.Texts() : errs::Result<std::vector<std::string>>(errs::Fail(text.error()));
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().Text(), "malformed pass data");
  }
  const std::string longer = payload + "x";
  FieldReader extra(longer, 10, 3);
  (void)extra.Text();
  (void)extra.Texts();
  (void)extra.Number();
  EXPECT_FALSE(extra.End());
}

}  // namespace
}  // namespace tessaryn::wire
