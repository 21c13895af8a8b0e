#include "pkg/jobmng/ticker.h"

namespace tessaryn::jobmng {

Ticker::Ticker(Clock::time_point start, Clock::duration period) : period_(period), next_(start + period) {}

bool Ticker::Poll(Clock::time_point now) {
  if (now < next_) return false;
  next_ += period_ * ((now - next_) / period_ + 1);
  return true;
}

}  // namespace tessaryn::jobmng
