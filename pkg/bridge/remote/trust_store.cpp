#include "pkg/bridge/remote/trust_store.h"

#include <fcntl.h>

#include <functional>
#include <map>

#include "lib/fd/fd.h"
#include "lib/sync/mutex.h"

namespace tessaryn::remote::tls {
namespace {

// The cache behind SystemStore.
class SystemStores {
 public:
  errs::Result<StorePtr> Get(const std::string& dir) {
    sync::MutexLock lock(mu_);
    if (auto it = stores_.find(dir); it != stores_.end()) return it->second;
    // OpenSSL would take a missing directory for one without roots.
    if (auto opened = fd::Open(dir, O_RDONLY | O_DIRECTORY, 0); !opened) return errs::Fail(opened.error());
    StorePtr store = NewStore();
    if (!store || AddDirectoryLookup(store.get(), dir) == nullptr) {
      return errs::Fail(errs::Error::New("out of memory"));
    }
    stores_.emplace(dir, store);
    return store;
  }

 private:
  sync::Mutex mu_;
  std::map<std::string, StorePtr, std::less<>> stores_ GUARDED_BY(mu_);
};

SystemStores& Systems() {
  // Never destroyed: a store freed at exit could run after OpenSSL's own
  // exit-time clean-up.
  static auto* stores = new SystemStores;
  return *stores;
}

}  // namespace

StorePtr NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // A company may list an intermediate CA: any certificate of the store is
  // an anchor, as it is for curl's own stores.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return StorePtr(store, &X509_STORE_free);
}

X509_LOOKUP* AddDirectoryLookup(X509_STORE* store, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) return nullptr;
  return lookup;
}

errs::Result<StorePtr> SystemStore(const std::string& dir) { return Systems().Get(dir); }

}  // namespace tessaryn::remote::tls
