#include "pkg/jobmng/ticker.h"

namespace tessaryn::jobmng {

Ticker::Ticker(Clock::time_point start, Clock::duration period) : period_(period), next_(start + period) {}

bool Ticker::Poll(Clock::time_point now) {
  if (now < next_) return false;
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

Ticker::Clock::time_point Ticker::FirstTickAtOrAfter(Clock::time_point t) const {
  if (t <= next_) return next_;
  // Whole periods only, so the ticks keep their phase; never past the
  // clock's end.
  const auto periods = (t - next_ + period_ - Clock::duration(1)) / period_;
  const auto room = (Clock::time_point::max() - next_) / period_;
  return next_ + period_ * (periods < room ? periods : room);
}

}  // namespace tessaryn::jobmng
