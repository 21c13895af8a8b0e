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

  // The first tick at or after `t` (the next tick when `t` is before it; the
  // last tick the clock can hold when none is): a receiver with nothing to do
  // before `t` may sleep until then, and Poll then takes that tick as the
  // one waiting, the ticks before it dropped. Changes nothing, so a receiver
  // woken earlier for another reason waits on the ticker as it was.
  [[nodiscard]] Clock::time_point FirstTickAtOrAfter(Clock::time_point t) const;

 private:
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace tessaryn::jobmng
