#include "pkg/jobmng/ticker.h"

#include <gtest/gtest.h>

namespace tessaryn::jobmng {
namespace {

using std::chrono::milliseconds;

TEST(Ticker, AtMostOneWaitingTickNoCatchUp) {
  const Ticker::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Step {
    int pollAt;  // ms after start
    bool want;
    int nextAfter;  // ms after start
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing before the first tick", {{0, false, 10}, {9, false, 10}}},
      {"a tick falls at its exact time", {{10, true, 20}, {10, false, 20}}},
      {"late receiver gets one tick", {{15, true, 20}, {19, false, 20}, {20, true, 30}}},
      {"a long visit spanning many ticks leaves one, the rest dropped",
       {{10, true, 20}, {95, true, 100}, {95, false, 100}, {99, false, 100}, {100, true, 110}}},
      {"landing exactly on a later tick", {{10, true, 20}, {50, true, 60}, {55, false, 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Ticker ticker(t0, milliseconds(10));
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.pollAt);
      EXPECT_EQ(ticker.Poll(at(s.pollAt)), s.want);
      EXPECT_EQ(ticker.NextTick(), at(s.nextAfter));
    }
  }
}

// The first tick at or after a moment keeps the phase, changes nothing, and
// is the one Poll takes there; a moment before the next tick, or the
// clock's end, never breaks it.
TEST(Ticker, FirstTickAtOrAfterKeepsThePhase) {
  const Ticker::Clock::time_point t0{};
  auto at = [&](int ms) { return t0 + milliseconds(ms); };
  struct Case {
    int skipTo;  // ms after start
    int next;
  } cases[] = {{5, 10}, {10, 10}, {11, 20}, {20, 20}, {95, 100}, {101, 110}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skipTo);
    Ticker ticker(t0, milliseconds(10));
    EXPECT_EQ(ticker.FirstTickAtOrAfter(at(c.skipTo)), at(c.next));
    EXPECT_EQ(ticker.NextTick(), at(10));
    // Woken there, the receiver gets one tick, the skipped ones dropped.
    EXPECT_TRUE(ticker.Poll(at(c.next)));
    EXPECT_FALSE(ticker.Poll(at(c.next)));
    EXPECT_EQ(ticker.NextTick(), at(c.next + 10));
  }
  const Ticker ticker(t0, milliseconds(10));
  EXPECT_GT(ticker.FirstTickAtOrAfter(Ticker::Clock::time_point::max()), at(1000));
}

}  // namespace
}  // namespace tessaryn::jobmng
