// The agent's side of the HTTPS client module: the functions of remote.h,
// forwarding to the module, which is loaded when a bridge is first needed.
// The agent binary links this instead of the in-process client.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/fd/fd.h"
#include "lib/sync/mutex.h"
#include "lib/sync/slot.h"
#include "pkg/bridge/remote/module.h"
#include "pkg/bridge/remote/module_check.h"

namespace tessaryn::remote {

namespace {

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

// Loads the module once; a failed load is tried again at the next need, so
// a repaired installation needs no restart. Never unloaded.
class ModuleLoader {
 public:
  errs::Result<const ModuleFunctions*> Get() EXCLUDES(loadMu_) {
    sync::MutexLock lock(loadMu_);
    if (functions_ != nullptr) return functions_;
    auto loaded = Load();
    if (!loaded) return errs::Fail(loaded.error());
    functions_ = *loaded;
    return functions_;
  }

 private:
  static errs::Result<const ModuleFunctions*> Load() {
    auto dir = BinaryDir();
    if (!dir) return errs::Fail(dir.error().Wrap("load HTTPS client"));
    // Shown as it resolves: no "bin/../lib" in a message.
    const std::string path = ModulePath(*dir, kModuleDirFromBinary, kModuleFileName);
    // Code that runs as root: opened and judged by module_check.h.
    auto file = OpenModule(path, ::geteuid());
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
    if (functions == nullptr || functions->version != kModuleVersion ||
        std::string_view(functions->versionText) != TESSARYN_VERSION_TEXT) {
      ::dlclose(handle);
      return errs::Fail(errs::Error::New(fmt::format("load HTTPS client {}: not the module of this build", path)));
    }
    if (auto s = functions->globalInit(); !s) {
      // The handle stays: the module's code may be referenced by what its
      // initialisation left behind.
      return errs::Fail(s.error().Wrap("load HTTPS client"));
    }
    return functions;
  }

  sync::Mutex loadMu_;
  const ModuleFunctions* functions_ GUARDED_BY(loadMu_) = nullptr;  // set once
};

ModuleLoader& Loader() {
  // Never destroyed: bridges of the module may outlive any exit-time order.
  static auto* loader = new ModuleLoader();
  return *loader;
}

// Stands in while the module cannot be loaded: each fetch tries to load it
// again and then uses a bridge built as the original call asked.
class PendingBridge final : public RemoteAPIBridge {
 public:
  // `first`: stands for the first bridge; else for NewRemoteAPIBridge(trustedCA, options).
  PendingBridge(std::vector<std::string> trustedCA, BridgeOptions options, bool first)
      : trustedCA_(std::move(trustedCA)), options_(std::move(options)), first_(first) {}

  errs::Result<std::string> FetchDeviceToken(const TokenRequest& request, std::stop_token ctx) override {
    std::shared_ptr<RemoteAPIBridge> bridge;
    {
      sync::MutexLock lock(builtMu_);
      if (!built_) {
        auto module = Loader().Get();
        if (!module) return errs::Fail(ErrFetchDeviceToken().Wrap(module.error().Text()));
        built_ = first_ ? (*module)->firstBridge() : (*module)->newBridgeWithOptions(trustedCA_, options_);
      }
      bridge = built_;
    }
    return bridge->FetchDeviceToken(request, std::move(ctx));
  }

 private:
  const std::vector<std::string> trustedCA_;
  const BridgeOptions options_;
  const bool first_;
  sync::Mutex builtMu_;
  std::shared_ptr<RemoteAPIBridge> built_ GUARDED_BY(builtMu_);
};

// The shared bridge. Empty until first needed: the first GetBridge builds it
// (loading the module), unless a record's CAs came first.
sync::Slot<RemoteAPIBridge>& Shared() {
  static auto* shared = new sync::Slot<RemoteAPIBridge>();
  return *shared;
}

}  // namespace

const errs::Error& ErrFetchDeviceToken() {
  static const errs::Error kErr = errs::Error::New("failed to fetch device token");
  return kErr;
}

// The module initialises libcurl when it is loaded.
errs::Status GlobalInit() { return {}; }

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA) {
  return NewRemoteAPIBridge(trustedCA, BridgeOptions{});
}

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA,
                                                    const BridgeOptions& options) {
  auto module = Loader().Get();
  if (!module) return std::make_shared<PendingBridge>(trustedCA, options, false);
  return (*module)->newBridgeWithOptions(trustedCA, options);
}

std::shared_ptr<RemoteAPIBridge> NewFirstBridge() {
  auto module = Loader().Get();
  if (!module) return std::make_shared<PendingBridge>(std::vector<std::string>{}, BridgeOptions{}, true);
  return (*module)->firstBridge();
}

void SetTrustedCA(const std::vector<std::string>& trustedCA) { Shared().Store(NewRemoteAPIBridge(trustedCA)); }

std::shared_ptr<RemoteAPIBridge> GetBridge() {
  return Shared().Update(
      [](const std::shared_ptr<RemoteAPIBridge>& bridge) { return bridge ? bridge : NewFirstBridge(); });
}

void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge) { Shared().Store(std::move(bridge)); }

}  // namespace tessaryn::remote
