// The scheduler's periodic ticker, as pure arithmetic on points in time so
// its drop rule can be checked without waiting.
#pragma once

#include <chrono>

namespace tessaryn::jobmng {

// Ticks fall at start + k * period (k >= 1). A tick that falls while the
// receiver is busy waits for it, but at most one: the others are dropped and
// never caught up.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // `period` must be positive.
  Ticker(Clock::time_point start, Clock::duration period);

  // When the next tick falls.
  [[nodiscard]] Clock::time_point NextTick() const { return next_; }

  // Takes the waiting tick, if one has fallen by `now`: gives true at most
  // once however many periods have passed, and moves the next tick to the
  // first one strictly after `now`.
  [[nodiscard]] bool Poll(Clock::time_point now);

  // Moves the next tick to the first one at or after `t` when it falls
  // before: ticks that would find nothing to do are never waited for. A
  // moment long past (or the clock's end) leaves it as it is, or at the
  // last tick the clock can hold.
  void SkipBefore(Clock::time_point t);

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tessaryn::jobmng
