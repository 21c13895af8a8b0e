// Operand joining for log messages, and the plain diagnostic stream: short
// dated lines on standard error, cut when long and thinned when repeated, for
// the low rooms that report outside the structured logger.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/errs/errs.h"

namespace tessaryn::plainlog {

// An operand taken as it stands, without a separating space of its own.
template <typename T>
concept Text = std::convertible_to<const T&, std::string_view>;

// Appends one operand in its default text form: texts as they are, errors as
// their text, bools as "true"/"false", anything else as fmt prints it.
template <typename T>
void AppendOperand(std::string& out, const T& v) {
  if constexpr (Text<T>) {
    out.append(std::string_view(v));
  } else if constexpr (std::same_as<T, errs::Error>) {
    out.append(v.Text());
  } else if constexpr (std::same_as<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// Where JoinOperands puts a space.
enum class Spacing {
  // Between two neighbours only when neither is a text: the structured
  // logger's messages, where a text carries its own punctuation.
  kBetweenValues,
  // Between every two neighbours: the plain diagnostic stream.
  kEvery,
};

// Operands in default text form joined by `kSpacing`:
// ("ppid of tessaryn-hwd:", 4711) gives "ppid of tessaryn-hwd:4711" with
// kBetweenValues and "ppid of tessaryn-hwd: 4711" with kEvery.
template <Spacing kSpacing = Spacing::kBetweenValues, typename... A>
[[nodiscard]] std::string JoinOperands(const A&... operands) {
  std::string out;
  bool prevText = true;
  bool first = true;
  [[maybe_unused]] auto one = [&]<typename T>(const T& v) {
    constexpr bool isText = Text<T>;
    if (!first && (kSpacing == Spacing::kEvery || (!isText && !prevText))) out.push_back(' ');
    AppendOperand(out, v);
    prevText = isText;
    first = false;
  };
  (one(operands), ...);
  return out;
}

// Longest text of a plain diagnostic line; a longer one is cut and says its
// full length.
inline constexpr std::size_t kPlainLineLimit = 1024;
// Lines of one kind (the text up to its first colon) written per second; the
// rest are counted and summarised in one "... and N more" line.
inline constexpr std::size_t kPlainBurst = 5;

// Keeps the plain diagnostic stream from flooding its file: cuts long lines
// and summarises repeats. Not synchronized: PlainLine holds a lock around it.
class PlainThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  // The texts to write now for `text` arriving at `now`: summaries of repeats
  // whose second is over, then `text` itself (cut) unless it is a repeat
  // beyond the burst.
  [[nodiscard]] std::vector<std::string> Admit(std::string_view text, Clock::time_point now);

 private:
  struct Kind {
    std::string key;
    Clock::time_point windowStart;
    std::size_t written = 0;       // lines of this kind written in the window
    std::uint64_t suppressed = 0;  // lines of this kind held back in the window
  };
  static constexpr std::size_t kMaxKinds = 16;
  void Flush(Kind& kind, std::vector<std::string>& out);
  std::vector<Kind> kinds_;
};

// The plain diagnostic stream: one line "YYYY/MM/DD hh:mm:ss <text>\n" (local
// time) in one write(2) to fd 2, through the process-wide PlainThrottle.
// Thread-safe.
void PlainLine(std::string_view text);

}  // namespace tessaryn::plainlog
