#include "pkg/device_token/pass_process.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"
#include "lib/plainlog/plainlog.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/device_token/constants.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {
namespace {

// The modules whose loggers the pass's code uses (pass.cpp, the HTTPS and
// gRPC clients): a relayed line of any other is a forgery.
constexpr std::array<std::string_view, 2> kPassModules = {loglines::kModuleAPI, loglines::kModuleDeviceToken};
// How the agent's start line begins, which `tessaryn-hwd check` believes
// from any module.
constexpr std::string_view kStartLinePrefix = loglines::kStartPrefix;

// Whether a pass may have written `entry`: only with its own modules, no
// key twice, and none of the lines only the resident writes, which
// `tessaryn-hwd check` reads from the log and trusts.
bool IsPassLine(const logformat::Entry& entry) {
  std::size_t modules = 0;
  for (std::size_t i = 0; i < entry.fields.size(); ++i) {
    const logformat::Field& f = entry.fields[i];
    if (f.key.empty() || f.key.size() > 32) return false;
    for (const char c : f.key) {
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (entry.fields[j].key == f.key) return false;
    }
    if (f.key == "module") {
      if (std::ranges::find(kPassModules, f.value) == kPassModules.end()) return false;
      ++modules;
    }
  }
  if (modules != 1) return false;
  // Containment changes none of these texts, so the raw message decides;
  // a line feed that ends it is the line's own.
  std::string_view message = entry.message;
  if (message.ends_with('\n')) message.remove_suffix(1);
  return message != kRegisteredLine && message != kNotRegisteredLine && !message.starts_with(kStartLinePrefix);
}

// A pass process's line, contained before it is written: a pass process is
// less trusted than the resident. Contained text passes unchanged (escapes
// kept, nothing to escape, masks masked again), so the line is the one the
// pass wrote; anything else is escaped once here. The pass's secrets and the
// session's are masked again. False: not a line the pass may write.
bool RelayLine(logformat::Entry entry, const logsafe::Secrets& secrets) {
  const std::shared_ptr<logformat::Logger> logger = log::Current();
  // Above the line bound, so that a line the pass already cut is not cut again.
  constexpr std::size_t kLimit = 2 * logsafe::kLineLimit;
  if (!IsPassLine(entry)) return false;
  if (!logger->IsLevelEnabled(entry.level)) return true;
  for (logformat::Field& f : entry.fields) {
    f.value = logsafe::Contain(f.value, kLimit, secrets, logsafe::Form::kSelfEscaped);
  }
  // A line feed that ends a message is the line's own.
  const bool ownLineFeed = entry.message.ends_with('\n');
  if (ownLineFeed) entry.message.pop_back();
  entry.message = logsafe::Contain(entry.message, kLimit, secrets, logsafe::Form::kSelfEscaped);
  if (ownLineFeed) entry.message.push_back('\n');
  entry.time = std::chrono::system_clock::now();
  logger->Write(entry);
  return true;
}

// How much of a line of a pass's standard error is shown: with its prefix
// and a cut marker within the plain stream's line limit, so that it is cut
// once, here, and never inside an escape.
constexpr std::size_t kStderrShown = plainlog::kPlainLineLimit - 64;

// A line cut short may end inside a secret, which masking, matching whole
// secrets, would leave: the start of one at its end is masked too.
std::string MaskCutSecret(std::string_view line, const logsafe::Secrets& secrets) {
  std::string text = logsafe::Mask(line, secrets);
  std::size_t tail = 0;
  for (const std::string& s : secrets.Values()) {
    if (s.size() < logsafe::kMinSecretLength) continue;
    for (std::size_t n = std::min(s.size() - 1, text.size()); n > tail; --n) {
      if (text.ends_with(std::string_view(s).substr(0, n))) {
        tail = n;
        break;
      }
    }
  }
  if (tail > 0) text.replace(text.size() - tail, tail, logsafe::kMask);
  return text;
}

// A line of a pass process's standard error on the plain diagnostic stream,
// as outside text: escaped once, cut, the pass's secrets masked, after a
// prefix that says whose it is. `cut`: the rest of the line was dropped
// before it came here (a line cut here too counts only the bytes that came).
void PlainStderrLine(std::string_view line, bool cut, const logsafe::Secrets& secrets) {
  const std::string text = cut ? MaskCutSecret(line, secrets) : std::string(line);
  std::string shown = logsafe::Contain(text, SIZE_MAX, secrets);
  if (shown.size() > kStderrShown) {
    shown = logsafe::Contain(text, kStderrShown, secrets);
  } else if (cut) {
    shown += " [cut]";
  }
  plainlog::PlainLine("<pass> " + shown);
}

PassOutcome RunInProcess(launcher::Launcher& launcher, const PassInput& input, const std::stop_token& ctx,
                         std::chrono::milliseconds timeLimit) {
  const logsafe::Secrets& secrets = input.request.secrets;
  const auto deadline = launcher::Clock::now() + timeLimit;
  const std::string stopped = "the pass was stopped";
  const std::string timedOut = fmt::format("the pass process did not end within {} s",
                                           std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count());
  const std::string malformed = "the pass process sent malformed output";

  // Dropped on every way out: the launcher then ends the process if it runs.
  auto pass = launcher.Spawn(kMaxResultFrame,
                             [secrets](std::string_view line, bool cut) { PlainStderrLine(line, cut, secrets); });
  if (!pass) return Failed("cannot start the pass process: " + pass.error().Text(), secrets);
  auto sent = (*pass)->Send(kInputFrame, wire::Encode(input), deadline, ctx);
  if (!sent) return Failed("cannot reach the pass process: " + sent.error().Text(), secrets);
  if (*sent == launcher::PassProcess::Event::kStopped) return Failed(stopped, secrets);
  if (*sent == launcher::PassProcess::Event::kTimedOut) return Failed(timedOut, secrets);

  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (;;) {
    wire::Frame frame;
    auto event = (*pass)->Next(frame, deadline, ctx);
    if (!event) return Failed(malformed, secrets);
    switch (*event) {
      case launcher::PassProcess::Event::kStopped:
        return Failed(stopped, secrets);
      case launcher::PassProcess::Event::kTimedOut:
        return Failed(timedOut, secrets);
      case launcher::PassProcess::Event::kEnded:
        return Failed("the pass process ended without its outcome", secrets);
      case launcher::PassProcess::Event::kFrame:
        break;
    }
    switch (frame.kind) {
      case kLineFrame: {
        bytes += frame.payload.size();
        if (++lines > kMaxPassLines || bytes > kMaxPassLineBytes) return Failed(malformed, secrets);
        auto entry = wire::Decode<logformat::Entry>(frame.payload);
        if (!entry || !RelayLine(std::move(*entry), secrets)) return Failed(malformed, secrets);
        break;
      }
      case kOutcomeFrame: {
        // Contained by the pass; the outcome line contains it again.
        auto outcome = wire::Decode<PassOutcome>(frame.payload);
        if (!outcome) return Failed(malformed, secrets);
        return std::move(*outcome);
      }
      case launcher::kEndedFrame:
        // Before its outcome: crashed, killed, or never started.
        return Failed("pass process " + logsafe::Contain(frame.payload, 256), secrets);
      default:
        return Failed(malformed, secrets);
    }
  }
}

}  // namespace

remote::TrustJudge ProcessTrustJudge(std::shared_ptr<launcher::Launcher> launcher, std::string launcherError,
                                     std::chrono::milliseconds timeLimit) {
  return [launcher = std::move(launcher), launcherError = std::move(launcherError),
          timeLimit](const std::vector<std::string>& texts) -> errs::Result<std::vector<remote::CAVerdict>> {
    using Event = launcher::PassProcess::Event;
    auto fail = [](std::string why) { return errs::Fail(errs::Error::New(std::move(why))); };
    if (!launcher) return fail("no pass launcher: " + launcherError);
    const auto deadline = launcher::Clock::now() + timeLimit;
    const std::string timedOut = fmt::format("the pass process did not end within {} s",
                                             std::chrono::duration_cast<std::chrono::seconds>(timeLimit).count());
    // Nothing stops a judge but its time limit: the process ends with _exit,
    // and the launcher then ends this pass too.
    const std::stop_token never;
    // The texts are no secret (the debug lines show them).
    auto pass =
        launcher->Spawn(kMaxResultFrame, [](std::string_view line, bool cut) { PlainStderrLine(line, cut, {}); });
    if (!pass) return fail("cannot start the pass process: " + pass.error().Text());
    auto sent = (*pass)->Send(kJudgeFrame, wire::Encode(JudgeInput{texts}), deadline, never);
    if (!sent) return fail("cannot reach the pass process: " + sent.error().Text());
    if (*sent == Event::kTimedOut) return fail(timedOut);
    for (;;) {
      wire::Frame frame;
      auto event = (*pass)->Next(frame, deadline, never);
      if (!event) return fail("the pass process sent malformed output");
      if (*event == Event::kTimedOut) return fail(timedOut);
      if (*event != Event::kFrame) return fail("the pass process ended without its verdicts");
      if (frame.kind == launcher::kEndedFrame) return fail("pass process " + logsafe::Contain(frame.payload, 256));
      if (frame.kind != kVerdictFrame) return fail("the pass process sent malformed output");
      auto verdicts = DecodeVerdicts(frame.payload, texts.size());
      if (!verdicts) return fail("the pass process sent malformed output");
      return verdicts;
    }
  };
}

PassRunner ProcessPassRunner(std::shared_ptr<launcher::Launcher> launcher, std::string launcherError,
                             std::chrono::milliseconds timeLimit) {
  return [launcher = std::move(launcher), launcherError = std::move(launcherError), timeLimit](
             const PassInput& input, std::stop_token ctx) -> PassOutcome {
    // No address to ask yet (nobody signed in): the transport would refuse
    // the request before anything connects, so no process is started for it.
    if (remote::NamesNoHost(input.request.url)) {
      const errs::Error err = remote::ErrFetchDeviceToken().Wrap("no host in request URL");
      log::DeviceToken().WithError(err).Infof("failed to fetch device token");
      return Failed(err.Text(), input.request.secrets);
    }
    if (!launcher) return Failed("no pass launcher: " + launcherError, input.request.secrets);
    return RunInProcess(*launcher, input, ctx, timeLimit);
  };
}

}  // namespace tessaryn::device_token
