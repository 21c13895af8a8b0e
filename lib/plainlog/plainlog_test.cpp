/*
 * Checks operand joining against a table of expected strings, and the throttle against a made-up
 * clock. Time points are passed to Admit by hand, so the tests never sleep and window edges are
 * exact. The throttle test keeps one object through its three stages, so kinds from earlier stages
 * are still in its table later.
 */
#include "lib/plainlog/plainlog.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/errs/errs.h"

namespace tessaryn::plainlog {
namespace {

TEST(JoinOperandsTest, SpaceOnlyBetweenTwoOperandsThatAreNotTexts) {
  const errs::Error err = errs::Error::New("boom");
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // An error is not a text to JoinOperands, although it prints as one: hence the space in "boom 3"
  // but none in "err:boom".
  const Case cases[] = {
      {"text then number", JoinOperands("ppid of tessaryn-hwd:", 4711), "ppid of tessaryn-hwd:4711"},
      {"two numbers", JoinOperands(1, 2), "1 2"},
      {"two texts", JoinOperands("a", std::string("b")), "ab"},
      {"number text number", JoinOperands(1, "x", 2), "1x2"},
      {"error then number", JoinOperands(err, 3), "boom 3"},
      {"text then error", JoinOperands("err:", err), "err:boom"},
      {"bool and number", JoinOperands(true, -5), "true -5"},
      {"string_view", JoinOperands(std::string_view("v"), 7u), "v7"},
      {"nothing", JoinOperands(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PlainThrottleTest, RepeatsAreSummarisedAndLongLinesCut) {
  using namespace std::chrono_literals;
  PlainThrottle t;
  const PlainThrottle::Clock::time_point t0{};
  std::vector<std::string> written;
  // Gathers what successive calls return, summaries included, in output order.
  auto admit = [&](std::string_view text, std::chrono::milliseconds at) {
    for (auto& line : t.Admit(text, t0 + at)) written.push_back(std::move(line));
  };
  // A flood of one kind (operands differ) within one second.
  for (int i = 0; i < 1000; ++i) admit("<ipc>ReadRoutine Msg header format err: " + std::to_string(i) + " 8 1", 0ms);
  // Another kind is not held back by the first.
  admit("<ipc>ChannelReadCallback unknown data type: 3", 10ms);
  // The next second starts with the summary of the first.
  admit("<ipc>ReadRoutine Msg header format err: 7 8 1", 1000ms);
  // Of 1000 repeats 5 pass, leaving 995. The other kind's window began at 10ms, so it is still
  // open at 1000ms.
  EXPECT_THAT(
      written,
      ::testing::ElementsAre(
          "<ipc>ReadRoutine Msg header format err: 0 8 1", "<ipc>ReadRoutine Msg header format err: 1 8 1",
          "<ipc>ReadRoutine Msg header format err: 2 8 1", "<ipc>ReadRoutine Msg header format err: 3 8 1",
          "<ipc>ReadRoutine Msg header format err: 4 8 1", "<ipc>ChannelReadCallback unknown data type: 3",
          "<ipc>ReadRoutine Msg header format err: ... and 995 more", "<ipc>ReadRoutine Msg header format err: 7 8 1"));

  written.clear();
  const std::string longText = "<ipc>x: " + std::string(1 << 20, 'a');
  admit(longText, 5000ms);
  // Nothing was held back since the last summary, so the cut line comes alone.
  ASSERT_EQ(written.size(), 1u);
  // The prefix has 8 bytes: 8 + 1048576 = 1048584.
  EXPECT_EQ(written[0], longText.substr(0, kPlainLineLimit) + " ... (cut, 1048584 bytes in all)");

  // Many kinds: the table stays bounded and every line of a new kind passes.
  written.clear();
  for (int i = 0; i < 100; ++i) admit("kind " + std::to_string(i) + ":", 6000ms);
  // Evictions add no summary lines here, because no evicted kind has held-back repeats.
  EXPECT_EQ(written.size(), 100u);
}

}  // namespace
}  // namespace tessaryn::plainlog
