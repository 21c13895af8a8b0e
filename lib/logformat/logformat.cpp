/*
 * Formats log entries into single lines and writes them through a LineWriter, either standard
 * output or a rotating file. The logger formats an entry first, then takes its lock for the write
 * and for the bookkeeping of lost lines. A failed write opens an episode in which lines are
 * counted; the next Write must first get a notice about them out before its own line may follow.
 * The health sink, when there is one, hears of the start and end of such an episode from inside
 * the same lock.
 */
#include "lib/logformat/logformat.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "lib/fd/fd.h"
#include "lib/logformat/constants.h"
#include "lib/logformat/rotating_writer.h"
#include "lib/loglines/loglines.h"
#include "lib/sync/mutex.h"

namespace tessaryn::logformat {
namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kColorReset = "\x1b[0m";

// Yields the SGR foreground code: red for error and worse, yellow for warnings, white for debug.
// Info, trace and values outside the enum share cyan.
int LevelColor(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kFatal:
    case Level::kError:
      return 31;
    case Level::kWarn:
      return 33;
    case Level::kDebug:
      return 37;
    default:
      return 36;
  }
}

struct LocalTime {
  std::tm tm{};
  int millis = 0;
};

LocalTime ToLocal(std::chrono::system_clock::time_point t) {
  // Floor, not truncation, keeps the milliseconds within 0..999 before the epoch too: -0.25 s
  // splits into second -1 and 750 ms, where truncation would give -250.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  LocalTime out;
  out.millis = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count());
  const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  localtime_r(&tt, &out.tm);
  return out;
}

void AppendRFC3339(std::string& out, const std::tm& tm) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // tm_gmtoff is in seconds east of UTC. The sign is taken off before dividing so that hours and
  // minutes both come out positive: -12600 gives "-03:30".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  const long abs = off < 0 ? -off : off;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", off < 0 ? '-' : '+', abs / 3600, (abs % 3600) / 60);
}

// "Jan _2 15:04:05.000": day padded to two places with a space.
void AppendStampMilli(std::string& out, const LocalTime& lt) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A negative month turns into a huge unsigned value, so the single upper bound check below
  // covers both ends.
  const auto mon = static_cast<std::size_t>(lt.tm.tm_mon);
  fmt::format_to(std::back_inserter(out), "{} {:>2} {:02}:{:02}:{:02}.{:03}",
                 mon < kMonths.size() ? kMonths[mon] : "???", lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                 lt.millis);
}

void AppendStrftime(std::string& out, const std::string& layout, const std::tm& tm) {
  // strftime gives 0 both for "buffer too small" and for an empty result;
  // grow a few times, then give up on the stamp rather than fail the line.
  for (std::size_t cap = 64; cap <= 4096; cap *= 4) {
    std::string buf(cap, '\0');
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The layout is the caller's configuration, never logged data.
    const std::size_t n = std::strftime(buf.data(), buf.size(), layout.c_str(), &tm);
#pragma GCC diagnostic pop
    if (n > 0) {
      out.append(buf.data(), n);
      return;
    }
  }
}

void AppendTimestamp(std::string& out, const std::string& layout, std::chrono::system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  if (layout.empty()) {
    AppendStampMilli(out, lt);
  } else if (layout == kRFC3339) {
    AppendRFC3339(out, lt.tm);
  } else {
    AppendStrftime(out, layout, lt.tm);
  }
}

// White space as UTF-8: the ASCII set and the Unicode space characters.
constexpr std::array<std::string_view, 25> kSpaces = {
    " ",
    "\t",
    "\n",
    "\v",
    "\f",
    "\r",
    "\xC2\x85",
    "\xC2\xA0",
    "\xE1\x9A\x80",
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",
    "\xE2\x80\xAF",
    "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view TrimSpace(std::string_view s) {
  // Each pass strips one space character as a whole, multi-byte ones included, and then starts
  // over; the loop stops after a pass that matches nothing or when the text is used up.
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (const auto sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    for (const auto sp : kSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

void AppendField(std::string& out, const Field& f, bool hideKeys) {
  out.push_back('[');
  if (!hideKeys) out.append(f.key).push_back(':');
  out.append(f.value).append("] ");
}

}  // namespace

namespace {

class FdWriter final : public LineWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // The descriptor is borrowed, so destroying the writer leaves it open.
  errs::Status WriteLine(std::string_view line) override { return fd::WriteAll(fd_, line); }

 private:
  int fd_;  // not owned
};

class FormattingLogger final : public Logger {
 public:
  FormattingLogger(NestedFormatter formatter, std::unique_ptr<LineWriter> out, Level level, WriteReporting reporting)
      : Logger(level),
        formatter_(std::move(formatter)),
        out_(std::move(out)),
        health_(std::move(reporting.health)),
        noticeFields_(std::move(reporting.noticeFields)) {}

  void Write(const Entry& entry) override {
    // Formatting needs no shared state, so it stays outside the lock. Lines from different threads
    // may therefore be written in another order than their time stamps suggest.
    const std::string line = formatter_.Format(entry);
    sync::MutexLock lock(writeMu_);
    // The lost lines are told before any line that follows them; while that
    // cannot be written, neither is this line (it joins the lost).
    if (lost_ > 0) {
      if (auto ok = out_->WriteLine(formatter_.Format(LostLinesEntry(entry.time))); !ok) {
        // Only this entry is added to the count here, since the notice is not a logged line. With
        // 3 lines lost before, the next notice reports 4.
        Lost(entry, ok.error());
        return;
      }
      // The sink gets the count before it is reset. The episode ends with the notice, so if the
      // entry's own line then fails, that starts a new episode with a count of 1.
      if (health_) health_->WritesWorkAgain(lost_);
      lost_ = 0;
      dirRemovedTold_ = false;
    }
    if (auto ok = out_->WriteLine(line); !ok) Lost(entry, ok.error());
  }

 private:
  // Runs once for each line that fails. The standard error message repeats every time, whereas the
  // sink calls are limited by lost_ and dirRemovedTold_.
  void Lost(const Entry& entry, const errs::Error& err) REQUIRES(writeMu_) {
    const std::string notice = fmt::format("Failed to write to log, {}\n", err.Text());
    // Standard error is the last resort; nothing is left to report to.
    (void)fd::WriteAll(STDERR_FILENO, notice);
    const bool dirRemoved = err.Is(ErrLogDirRemoved());
    // Only the first loss sets the start time and the reason quoted in the notice; later errors of
    // the episode, even different ones, leave them alone. If the first error is the removed
    // directory, WritesFailing stays silent for the whole episode.
    if (lost_++ == 0) {
      firstLost_ = entry.time;
      firstError_ = err.Text();
      if (health_ && !dirRemoved) health_->WritesFailing(err);
    }
    lastLost_ = entry.time;
    // Kept apart from the first-loss check because the directory may vanish in the middle of an
    // episode that began with another error; the sink then gets both calls.
    if (dirRemoved && !dirRemovedTold_) {
      dirRemovedTold_ = true;
      if (health_) health_->LogDirRemoved(err);
    }
  }

  // Stamped with the time of the entry that follows it, while the lost range appears in the text.
  // Reads lost_ and the saved times, so it must run before the reset in Write.
  Entry LostLinesEntry(std::chrono::system_clock::time_point now) const REQUIRES(writeMu_) {
    return Entry{now, Level::kWarn,
                 fmt::format(loglines::kLostLinesFormat, lost_, lost_ == 1 ? "line was" : "lines were",
                             FormatRFC3339(firstLost_), FormatRFC3339(lastLost_), firstError_),
                 noticeFields_};
  }

  const NestedFormatter formatter_;
  sync::Mutex writeMu_;
  // The pointer itself never changes; it is the writer behind it that may be used only while
  // holding writeMu_.
  const std::unique_ptr<LineWriter> out_ PT_GUARDED_BY(writeMu_);
  const std::shared_ptr<WriteHealthSink> health_;
  const std::vector<Field> noticeFields_;
  // The current episode: lines failed since the last that came through.
  std::uint64_t lost_ GUARDED_BY(writeMu_) = 0;
  std::chrono::system_clock::time_point firstLost_ GUARDED_BY(writeMu_);  // logged at
  std::chrono::system_clock::time_point lastLost_ GUARDED_BY(writeMu_);
  std::string firstError_ GUARDED_BY(writeMu_);  // why the first failed
  bool dirRemovedTold_ GUARDED_BY(writeMu_) = false;
};

}  // namespace

std::string_view LevelUpperName(Level level) {
  static constexpr std::string_view kNames[] = {"PANIC", "FATAL", "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"};
  // The unsigned conversion lets one comparison catch every value outside the table, which must
  // stay in the order of the enum.
  const auto i = static_cast<std::uint32_t>(level);
  return i < std::size(kNames) ? kNames[i] : "UNKNOWN";
}

std::string_view LevelLowerName(Level level) {
  static constexpr std::string_view kNames[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
  const auto i = static_cast<std::uint32_t>(level);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  std::string out;
  AppendRFC3339(out, ToLocal(t).tm);
  return out;
}

std::string NestedFormatter::Format(const Entry& entry) const {
  std::string out;
  out.reserve(64 + entry.message.size() + entry.fields.size() * 24);
  AppendTimestamp(out, TimestampFormat, entry.time);

  const std::string_view level = LevelUpperName(entry.level);
  if (!NoColors) fmt::format_to(std::back_inserter(out), "{}[{}m", kEsc, LevelColor(entry.level));
  // Cutting to four letters turns "WARNING" into "WARN" and "DEBUG" into "DEBU"; "INFO" fits as it
  // is.
  out.append(" [").append(ShowFullLevel ? level : level.substr(0, 4)).append("] ");
  if (!NoColors && NoFieldsColors) out.append(kColorReset);

  // Holds pointers into entry.fields, so picking and sorting neither copies the strings nor
  // changes the caller's entry.
  std::vector<const Field*> rest;
  rest.reserve(entry.fields.size());
  for (const auto& f : entry.fields) rest.push_back(&f);
  // A field written here is removed from `rest`, so it cannot appear again in the sorted part.
  // With FieldsOrder {"c"} and keys a, b, c the output order is c, a, b. Names without a matching
  // field are skipped.
  for (const auto& name : FieldsOrder) {
    auto it = std::ranges::find_if(rest, [&](const Field* f) { return f->key == name; });
    if (it == rest.end()) continue;
    AppendField(out, **it, HideKeys);
    rest.erase(it);
  }
  // Keys are unique, so an unstable sort gives the same order.
  std::ranges::sort(rest, {}, [](const Field* f) -> std::string_view { return f->key; });
  for (const Field* f : rest) AppendField(out, *f, HideKeys);

  // Ends the colour here only if it was not already ended after the level, so the message itself
  // is uncoloured in both modes.
  if (!NoColors && !NoFieldsColors) out.append(kColorReset);
  out.append(TrimMessages ? TrimSpace(entry.message) : std::string_view(entry.message));
  out.push_back('\n');
  return out;
}

std::shared_ptr<Logger> NewLogger(NestedFormatter formatter, std::unique_ptr<LineWriter> out, Level level,
                                  WriteReporting reporting) {
  return std::make_shared<FormattingLogger>(std::move(formatter), std::move(out), level, std::move(reporting));
}

std::shared_ptr<Logger> NewStructuredLogger(const std::string& path, Level level, WriteReporting reporting) {
  NestedFormatter formatter;
  formatter.TimestampFormat = std::string(kRFC3339);
  formatter.HideKeys = true;
  // Colour depends on the path alone: with an empty path the escape codes are written even if
  // standard output is not a terminal.
  formatter.NoColors = !path.empty();
  std::unique_ptr<LineWriter> out;
  if (path.empty()) {
    out = std::make_unique<FdWriter>(STDOUT_FILENO);
  } else {
    out = std::make_unique<RotatingFileWriter>(path);
  }
  return NewLogger(std::move(formatter), std::move(out), level, std::move(reporting));
}

}  // namespace tessaryn::logformat
