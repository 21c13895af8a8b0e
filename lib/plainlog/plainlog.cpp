/*
 * Turns each diagnostic text into zero or more dated lines on standard error. PlainLine takes the
 * process-wide lock, lets the throttle decide what may go out, then stamps and writes the result.
 * A held-back count surfaces only in a later Admit call, since no timer runs here.
 */
#include "lib/plainlog/plainlog.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include "lib/fd/fd.h"
#include "lib/sync/mutex.h"

namespace tessaryn::plainlog {

void PlainThrottle::Flush(Kind& kind, std::vector<std::string>& out) {
  if (kind.suppressed > 0) out.push_back(fmt::format("{} ... and {} more", kind.key, kind.suppressed));
  kind.suppressed = 0;
  kind.written = 0;
}

std::vector<std::string> PlainThrottle::Admit(std::string_view text, Clock::time_point now) {
  constexpr auto kWindow = std::chrono::seconds(1);
  std::vector<std::string> out;
  // Repeats whose second is over are summarised first, whatever arrives now.
  for (Kind& k : kinds_) {
    // A window of exactly one second counts as over; Flush also clears `written`, so the kind gets
    // a fresh burst.
    if (now - k.windowStart >= kWindow) {
      Flush(k, out);
      k.windowStart = now;
    }
  }
  const std::size_t colon = text.find(':');
  // The key keeps the colon and at most 128 bytes; a text without a colon is its own key.
  const std::string_view key =
      text.substr(0, std::min(colon == std::string_view::npos ? text.size() : colon + 1, std::size_t{128}));
  auto it = std::ranges::find(kinds_, key, &Kind::key);
  if (it == kinds_.end()) {
    if (kinds_.size() == kMaxKinds) {
      // The kind seen least recently makes room.
      auto oldest = std::ranges::min_element(kinds_, {}, &Kind::windowStart);
      // Flushed before the erase, or its held-back count would be lost.
      Flush(*oldest, out);
      kinds_.erase(oldest);
    }
    kinds_.push_back(Kind{std::string(key), now, 0, 0});
    it = kinds_.end() - 1;
  }
  if (it->written >= kPlainBurst) {
    ++it->suppressed;
    // `out` may still carry summaries of other kinds.
    return out;
  }
  ++it->written;
  if (text.size() <= kPlainLineLimit) {
    out.emplace_back(text);
  } else {
    out.push_back(fmt::format("{} ... (cut, {} bytes in all)", text.substr(0, kPlainLineLimit), text.size()));
  }
  return out;
}

namespace {

struct PlainStream {
  sync::Mutex mu;
  PlainThrottle throttle GUARDED_BY(mu);
};

PlainStream& Plains() {
  // Never destroyed: threads may still write lines while the process exits.
  static auto* const stream = new PlainStream;
  return *stream;
}

}  // namespace

void PlainLine(std::string_view text) {
  PlainStream& s = Plains();
  // Held through the writes, so lines of concurrent callers come out in the order they were
  // admitted.
  sync::MutexLock lock(s.mu);
  const std::vector<std::string> texts = s.throttle.Admit(text, PlainThrottle::Clock::now());
  if (texts.empty()) return;
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  // The stamp takes 20 characters, and `n` leaves out the terminating null.
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  for (const std::string& t : texts) {
    std::string line;
    line.reserve(n + t.size() + 1);
    line.append(stamp, n).append(t).push_back('\n');
    // Nowhere to report a failure to write to standard error.
    (void)fd::WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace tessaryn::plainlog
