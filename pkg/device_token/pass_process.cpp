#include "pkg/device_token/pass_process.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/confine/profiles.h"
#include "lib/fd/fd.h"
#include "lib/loglines/loglines.h"
#include "lib/logsafe/logsafe.h"
#include "lib/plainlog/plainlog.h"
#include "lib/sync/mutex.h"
#include "pkg/bridge/remote/module_check.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/device_token/constants.h"
#include "pkg/device_token/pass_module.h"
#include "pkg/log/log.h"

namespace tessaryn::device_token {
namespace {

// The address space of a pass process. The sanitizers' runtimes reserve
// terabytes of it: no limit under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t kPassAddressSpace = 0;
#else
constexpr rlim_t kPassAddressSpace = kPassMemoryLimit;
#endif

// ---- In the pass process ----

// Every line of the pass goes to the resident as one frame, in order.
class RelayLogger final : public logformat::Logger {
 public:
  explicit RelayLogger(logformat::Level level) : Logger(level) {}
  void Write(const logformat::Entry& entry) override EXCLUDES(writeMu_) {
    const std::string frame = wire::EncodeFrame(kLineFrame, wire::Encode(entry));
    sync::MutexLock lock(writeMu_);
    // The resident is gone or hung up: nothing is left to do.
    if (!fd::WriteAll(launcher::kChannelFd, frame)) ::_exit(3);
  }

 private:
  sync::Mutex writeMu_;
};

// The directory of the running binary, from /proc/self/exe (a binary
// replaced since its start reads "<path> (deleted)"; its directory stands).
errs::Result<std::string> BinaryDir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return errs::Fail(errs::FromErrno(errno, "readlink /proc/self/exe"));
  std::string path(buf, static_cast<std::size_t>(n));
  if (path.ends_with(" (deleted)")) path.resize(path.size() - std::string_view(" (deleted)").size());
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return errs::Fail(errs::Error::New("the binary's path has no directory"));
  path.resize(slash);
  return path;
}

// Loads the pass module, judged first: it runs as root. Never unloaded (the
// process ends with the pass).
errs::Result<const ModuleFunctions*> LoadModule() {
  auto dir = BinaryDir();
  if (!dir) return errs::Fail(dir.error().Wrap("load HTTPS client"));
  // Shown as it resolves: no "bin/../lib" in a message.
  const std::string path = remote::ModulePath(*dir, kModuleDirFromBinary, kModuleFileName);
  // Root's file only: the agent's own user may replace nothing it runs.
  auto file = remote::OpenModule(path, 0);
  if (!file) return errs::Fail(file.error().Wrap("load HTTPS client"));
  // Loaded through the descriptor checked above, not the path again.
  const std::string byFd = fmt::format("/proc/self/fd/{}", file->Get());
  void* handle = ::dlopen(byFd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return errs::Fail(errs::Error::New(fmt::format("load HTTPS client {}: {}", path, why ? why : "unknown error")));
  }
  using Entry = const ModuleFunctions* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kModuleEntry));
  const ModuleFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->fingerprint != kModuleFingerprint ||
      std::string_view(functions->versionText) != TESSARYN_VERSION_TEXT) {
    return errs::Fail(errs::Error::New(fmt::format("load HTTPS client {}: not the module of this build", path)));
  }
  if (auto s = functions->globalInit(); !s) return errs::Fail(s.error().Wrap("load HTTPS client"));
  return functions;
}

// The first frame from the resident: what this process is for.
errs::Result<wire::Frame> ReadFirstFrame() {
  wire::FrameReader reader(kMaxInputFrame);
  wire::Frame frame;
  char buf[65536];
  for (;;) {
    auto got = reader.Next(frame);
    if (!got) return errs::Fail(got.error());
    if (*got) break;
    auto n = fd::ReadSome(launcher::kChannelFd, buf, sizeof buf);
    if (!n) return errs::Fail(n.error());
    if (*n == 0) return errs::Fail(errs::Error::New("no pass input"));
    reader.Append(std::string_view(buf, *n));
  }
  return frame;
}

// Judges CA texts and ends the process: the verdicts go back as the last
// frame; nothing is logged here (the resident writes the lines).
[[noreturn]] void JudgeAndEnd(std::string_view payload) {
  auto judge = wire::Decode<JudgeInput>(payload);
  if (!judge) ::_exit(2);
  // A judge needs no network at all.
  std::string why;
  (void)confine::RestrictConnect({}, why);
  auto module = LoadModule();
  if (!module) {
    // The resident reports that no verdict came; the reason goes with the
    // pass's standard error.
    plainlog::PlainLine("cannot judge the trusted CA texts: " + logsafe::Contain(module.error().Text(), 512));
    ::_exit(4);
  }
  const std::vector<remote::CAVerdict> verdicts = (*module)->judgeTrust(judge->texts);
  if (!fd::WriteAll(launcher::kChannelFd, wire::EncodeFrame(kVerdictFrame, wire::Encode(Verdicts{verdicts}))))
    ::_exit(3);
  ::_exit(0);
}

// ---- In the resident ----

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

void PassProcessMain(const confine::Identity& identity) {
  // First, before anything of the input is read: the agent's user (taken
  // by the launcher already), nothing written anywhere, no program run, no
  // process made, no other process signalled.
  (void)confine::Apply(confine::PassProfile(kPassAddressSpace), identity);
  auto first = ReadFirstFrame();
  if (!first) ::_exit(2);
  if (first->kind == kJudgeFrame) JudgeAndEnd(first->payload);
  if (first->kind != kInputFrame) ::_exit(2);
  auto input = wire::Decode<PassInput>(first->payload);
  if (!input) ::_exit(2);
  // Every entry goes to the resident, which writes those its level, at the
  // time of writing, lets through: a level changed during the pass holds at
  // once for the pass's lines too.
  log::Replace(std::make_shared<RelayLogger>(logformat::Level::kTrace));
  // TCP only to the management server (or the environment's proxy) and the
  // shield agent. Without Landlock's network rules the ports stay open.
  std::string why;
  (void)confine::RestrictConnect(PassConnectPorts(input->request.url, input->shieldTarget, ProxyAddresses()), why);

  PassOutcome outcome;
  auto module = LoadModule();
  if (!module) {
    // The lines a pass writes whose HTTPS client cannot be had.
    const errs::Error err = remote::ErrFetchDeviceToken().Wrap(module.error().Text());
    log::DeviceToken().WithError(err).Infof("failed to fetch device token");
    outcome = {logsafe::Contain(err.Text(), kOutcomeReasonLimit, input->request.secrets, logsafe::Form::kSelfEscaped)};
  } else {
    outcome = (*module)->runPass(*input);
  }
  if (!fd::WriteAll(launcher::kChannelFd, wire::EncodeFrame(kOutcomeFrame, wire::Encode(outcome)))) ::_exit(3);
  // Nothing of gRPC's or curl's is torn down: the process ends here.
  ::_exit(0);
}

std::uint16_t AddressPort(std::string_view address, std::uint16_t fallback) {
  const std::size_t scheme = address.find("://");
  std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    if (!rest.starts_with(':')) return fallback;
  }
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  const std::string_view digits = rest.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535) return fallback;
  return static_cast<std::uint16_t>(port);
}

std::vector<std::string> ProxyAddresses() {
  std::vector<std::string> proxies;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') proxies.emplace_back(value);
  }
  return proxies;
}

std::vector<std::uint16_t> PassConnectPorts(std::string_view url, std::string_view shieldTarget,
                                            const std::vector<std::string>& proxies) {
  std::vector<std::uint16_t> ports;
  const std::uint16_t web = url.starts_with("http://") ? 80 : 443;
  ports.push_back(AddressPort(url, web));
  ports.push_back(AddressPort(shieldTarget, 0));
  // curl's default port of a proxy named without one.
  for (const std::string& proxy : proxies) ports.push_back(AddressPort(proxy, 1080));
  std::erase(ports, std::uint16_t{0});
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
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
