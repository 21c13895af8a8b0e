/*
 * Sends one message holding each kind of field through Encode and Decode, then feeds Decode bytes
 * it must refuse. The table and conversion specialisations come before the tests, since Encode and
 * Decode pick a field's form from them at compile time. Full() builds the valid message that the
 * first two tests start from: one expects it back unchanged, the other spoils one field at a time
 * or cuts its bytes. The last test writes raw numbers with FieldWriter to reach payloads Encode
 * would not produce.
 */
#include "lib/wire/message.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn::wire {
namespace {

enum class Colour : std::uint8_t { kRed, kGreen, kBlue };

struct Point {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

// Travels as its text.
struct Name {
  std::string text;
};

struct Shape {
  std::string label;
  std::vector<std::string> tags;
  bool filled = false;
  Colour colour = Colour::kRed;
  std::chrono::milliseconds blink{0};
  Point origin;
  std::vector<Point> corners;
  std::vector<std::size_t> marks;
  Name owner;
  std::string notSent;
};

}  // namespace

template <>
struct Message<Point> {
  // No bound on either coordinate, because a negative one travels as a huge unsigned number: -1
  // goes out as 2^64-1 and casts back to -1.
  static constexpr std::tuple kFields{Field<&Point::x>(), Field<&Point::y>()};
};

template <>
struct Convert<Name> {
  // The return type picks the wire form: a std::string, so the message's maxText bounds a Name
  // too.
  static std::string To(const Name& n) { return n.text; }
  static Name From(std::string&& s) { return {std::move(s)}; }
};

template <>
struct Message<Shape> {
  using T = Shape;
  // The bound 2 is kBlue, the last colour. `notSent` is left out on purpose, so a decoded Shape
  // keeps its default there.
  static constexpr std::tuple kFields{
      Field<&T::label>(),  Field<&T::tags>(),    Field<&T::filled>(), Field<&T::colour>(2), Field<&T::blink>(1000),
      Field<&T::origin>(), Field<&T::corners>(), Field<&T::marks>(),  Field<&T::owner>(),
  };
  static constexpr Limits kLimits{.maxText = 8, .maxList = 3};
};

namespace {

// Three tags, kBlue and 1000 ms sit exactly on their bounds, so the round trip also shows that
// bounds are inclusive.
Shape Full() {
  return {.label = "square",
          .tags = {"a", "", "bc"},
          .filled = true,
          .colour = Colour::kBlue,
          .blink = std::chrono::milliseconds(1000),
          .origin = {-1, 2},
          .corners = {{0, 0}, {3, -4}},
          .marks = {7},
          .owner = {"me"},
          .notSent = "kept here"};
}

TEST(MessageTest, EveryKindOfFieldRoundTripsInTableOrderAndWhatIsNotInTheTableStaysBehind) {
  const std::string bytes = Encode(Full());
  auto out = Decode<Shape>(bytes);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->label, "square");
  EXPECT_EQ(out->tags, (std::vector<std::string>{"a", "", "bc"}));
  EXPECT_TRUE(out->filled);
  EXPECT_EQ(out->colour, Colour::kBlue);
  EXPECT_EQ(out->blink, std::chrono::milliseconds(1000));
  EXPECT_EQ(out->origin.x, -1);
  EXPECT_EQ(out->origin.y, 2);
  ASSERT_EQ(out->corners.size(), 2u);
  EXPECT_EQ(out->corners[1].y, -4);
  EXPECT_EQ(out->marks, (std::vector<std::size_t>{7}));
  EXPECT_EQ(out->owner.text, "me");
  EXPECT_EQ(out->notSent, "");
  // Encoding again also covers what is not compared above, such as the first corner.
  EXPECT_EQ(Encode(*out), bytes);
  // The first field leads: a text's 4-byte length, then its bytes.
  EXPECT_EQ(bytes.substr(0, 10), std::string("\x06\0\0\0square", 10));
}

TEST(MessageTest, BytesCutShortLeftOverOrBeyondABoundAreRefused) {
  struct Case {
    const char* name;
    Shape shape;
  };
  auto with = [](auto change) {
    Shape s = Full();
    change(s);
    return s;
  };
  // Encode checks no bounds, so each bad value reaches Decode. The -1 ms case becomes 2^64-1 on
  // the wire, far past 1000.
  const Case beyond[] = {
      {"a text over the message's limit", with([](Shape& s) { s.label = "nine long"; })},
      {"a nested text over it", with([](Shape& s) { s.owner.text = std::string(9, 'o'); })},
      {"a list of texts over its limit", with([](Shape& s) { s.tags.push_back("d"); })},
      {"a list of messages over it", with([](Shape& s) { s.corners.resize(4); })},
      {"an enum past its last value", with([](Shape& s) { s.colour = static_cast<Colour>(3); })},
      {"a duration past its field's max", with([](Shape& s) { s.blink = std::chrono::milliseconds(1001); })},
      {"a negative duration", with([](Shape& s) { s.blink = std::chrono::milliseconds(-1); })},
  };
  for (const Case& c : beyond) {
    SCOPED_TRACE(c.name);
    auto out = Decode<Shape>(Encode(c.shape));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), "malformed pass data");
  }

  const std::string bytes = Encode(Full());
  // No proper prefix may decode, wherever the cut falls, even between two fields.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(Decode<Shape>(std::string_view(bytes).substr(0, cut)));
  }
  // All fields read well here; only the check for leftover bytes refuses it.
  EXPECT_FALSE(Decode<Shape>(bytes + "x"));
}

// A bool other than 0 or 1, or a list count the payload cannot hold, is
// refused before anything is made of it.
TEST(MessageTest, ABoolIsZeroOrOneAndAListCountIsBoundedByTheBytesLeft) {
  FieldWriter w;
  w.Number(2);
  EXPECT_FALSE(Decode<bool>(w.Take(), {}));
  FieldWriter count;
  count.Number(3);
  // The limit of 1000 allows a count of 3, but no bytes follow it, so the count is refused.
  EXPECT_FALSE(Decode<std::vector<std::size_t>>(count.Take(), {.maxText = 0, .maxList = 1000}));
  FieldWriter ok;
  ok.Number(1);
  ok.Number(5);
  auto one = Decode<std::vector<std::size_t>>(ok.Take(), {.maxText = 0, .maxList = 1});
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<std::size_t>{5});
}

}  // namespace
}  // namespace tessaryn::wire
