#include "pkg/pass/main.h"

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/confine/confine.h"
#include "lib/confine/profiles.h"
#include "lib/fd/fd.h"
#include "lib/logformat/logformat.h"
#include "lib/logsafe/logsafe.h"
#include "lib/plainlog/plainlog.h"
#include "lib/sync/mutex.h"
#include "lib/wire/wire.h"
#include "pkg/bridge/remote/module_check.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/device_token/pass_input.h"
#include "pkg/device_token/pass_module.h"
#include "pkg/launcher/control.h"
#include "pkg/log/log.h"
#include "pkg/pass/connect_ports.h"

namespace tessaryn::pass {
namespace {

// The address space of a pass process. The sanitizers' runtimes reserve
// terabytes of it: no limit under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr rlim_t kPassAddressSpace = 0;
#else
constexpr rlim_t kPassAddressSpace = kPassMemoryLimit;
#endif
// Every line of the pass goes to the resident as one frame, in order.
class RelayLogger final : public logformat::Logger {
 public:
  explicit RelayLogger(logformat::Level level) : Logger(level) {}
  void Write(const logformat::Entry& entry) override EXCLUDES(writeMu_) {
    const std::string frame = wire::EncodeFrame(device_token::kLineFrame, wire::Encode(entry));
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
errs::Result<const device_token::ModuleFunctions*> LoadModule() {
  auto dir = BinaryDir();
  if (!dir) return errs::Fail(dir.error().Wrap("load HTTPS client"));
  // Shown as it resolves: no "bin/../lib" in a message.
  const std::string path = remote::ModulePath(*dir, device_token::kModuleDirFromBinary, device_token::kModuleFileName);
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
  using Entry = const device_token::ModuleFunctions* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, device_token::kModuleEntry));
  const device_token::ModuleFunctions* functions = entry != nullptr ? entry() : nullptr;
  if (functions == nullptr || functions->fingerprint != device_token::kModuleFingerprint ||
      std::string_view(functions->versionText) != TESSARYN_VERSION_TEXT) {
    return errs::Fail(errs::Error::New(fmt::format("load HTTPS client {}: not the module of this build", path)));
  }
  if (auto s = functions->globalInit(); !s) return errs::Fail(s.error().Wrap("load HTTPS client"));
  return functions;
}

// The first frame from the resident: what this process is for.
errs::Result<wire::Frame> ReadFirstFrame() {
  wire::FrameReader reader(device_token::kMaxInputFrame);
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
  auto judge = wire::Decode<device_token::JudgeInput>(payload);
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
  if (!fd::WriteAll(launcher::kChannelFd,
                    wire::EncodeFrame(device_token::kVerdictFrame, wire::Encode(device_token::Verdicts{verdicts}))))
    ::_exit(3);
  ::_exit(0);
}

}  // namespace

void PassProcessMain(const confine::Identity& identity) {
  // First, before anything of the input is read: the agent's user (taken
  // by the launcher already), nothing written anywhere, no program run, no
  // process made, no other process signalled.
  (void)confine::Apply(confine::PassProfile(kPassAddressSpace), identity);
  auto first = ReadFirstFrame();
  if (!first) ::_exit(2);
  if (first->kind == device_token::kJudgeFrame) JudgeAndEnd(first->payload);
  if (first->kind != device_token::kInputFrame) ::_exit(2);
  auto input = wire::Decode<device_token::PassInput>(first->payload);
  if (!input) ::_exit(2);
  // Every entry goes to the resident, which writes those its level, at the
  // time of writing, lets through: a level changed during the pass holds at
  // once for the pass's lines too.
  log::Replace(std::make_shared<RelayLogger>(logformat::Level::kTrace));
  // TCP only to the management server (or the environment's proxy) and the
  // shield agent. Without Landlock's network rules the ports stay open.
  std::string why;
  (void)confine::RestrictConnect(PassConnectPorts(input->request.url, input->shieldTarget, ProxyAddresses()), why);

  device_token::PassOutcome outcome;
  auto module = LoadModule();
  if (!module) {
    // The lines a pass writes whose HTTPS client cannot be had.
    const errs::Error err = remote::ErrFetchDeviceToken().Wrap(module.error().Text());
    log::DeviceToken().WithError(err).Infof("failed to fetch device token");
    outcome = {logsafe::Contain(err.Text(), device_token::kOutcomeReasonLimit, input->request.secrets,
                                logsafe::Form::kSelfEscaped)};
  } else {
    outcome = (*module)->runPass(*input);
  }
  if (!fd::WriteAll(launcher::kChannelFd, wire::EncodeFrame(device_token::kOutcomeFrame, wire::Encode(outcome))))
    ::_exit(3);
  // Nothing of gRPC's or curl's is torn down: the process ends here.
  ::_exit(0);
}

}  // namespace tessaryn::pass
