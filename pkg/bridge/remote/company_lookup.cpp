// The company's certificates offered to a store by subject, beside the
// system's roots of that subject.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <utility>

#include "pkg/bridge/remote/trust_store.h"

namespace tessaryn::remote::tls {
namespace {

// The company's certificates, served to a store by name. They never go into
// the store up front: OpenSSL asks a store's lookups for a name only while no
// certificate of that name is in it, so a company certificate would hide
// every system root of its name (a root renewed under the same name with a
// new key, or re-issued with new dates, that the system has and the company
// record does not yet). Asked before the directory, this lookup adds every
// company certificate of the name and has the directory add the system's, so
// the verifier chooses among all of them (by key identifiers, then one valid
// now). Immutable once the store is shared.
struct CompanyCerts {
  std::vector<X509Ptr> certs;
  // The same store's directory lookup; the store owns both lookups.
  X509_LOOKUP* directory = nullptr;
};

extern "C" int CompanyBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  const auto* company = static_cast<const CompanyCerts*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (company == nullptr || store == nullptr) return 0;
  bool matched = false;
  for (const X509Ptr& c : company->certs) {
    if (X509_NAME_cmp(X509_get_subject_name(c.get()), name) != 0) continue;
    X509_STORE_add_cert(store, c.get());  // a duplicate is harmless
    matched = true;
  }
  // With no company certificate of the name, the directory lookup after this
  // one answers alone: asking it here too would look twice for a name that
  // has no root.
  if (!matched) return 0;
  // `ret` gets an object the store holds, borrowed, as OpenSSL's own lookups
  // hand it over: the caller takes its own reference and releases nothing of
  // `ret`.
  if (company->directory != nullptr && X509_LOOKUP_by_subject(company->directory, type, name, ret) == 1) {
    ERR_clear_error();
    return 1;
  }
  ERR_clear_error();  // no system root of the name
  if (X509_STORE_lock(store) != 1) return 0;
  X509* cert = nullptr;
  if (X509_OBJECT* obj = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name)) {
    cert = X509_OBJECT_get0_X509(obj);
  }
  const int ok = cert != nullptr ? X509_OBJECT_set1_X509(ret, cert) : 0;
  X509_STORE_unlock(store);
  if (ok == 1) X509_free(cert);  // the reference set1 took: the store keeps its own
  return ok;
}

extern "C" void CompanyFree(X509_LOOKUP* lookup) {
  delete static_cast<CompanyCerts*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* CompanyMethod() {
  // Never freed: stores of any thread may still use it.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tessaryn company certificates");
    if (m != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(m, &CompanyBySubject);
      X509_LOOKUP_meth_set_free(m, &CompanyFree);
    }
    return m;
  }();
  return method;
}

}  // namespace

StorePtr CompanyStore(const std::string& dir, std::vector<X509Ptr> certs) {
  StorePtr store = NewStore();
  if (!store) return nullptr;
  X509_LOOKUP_METHOD* method = CompanyMethod();
  // Ours first: a store asks its lookups in the order they were added.
  X509_LOOKUP* company = method != nullptr ? X509_STORE_add_lookup(store.get(), method) : nullptr;
  X509_LOOKUP* directory = company != nullptr ? AddDirectoryLookup(store.get(), dir) : nullptr;
  if (directory == nullptr) return nullptr;
  auto data = std::make_unique<CompanyCerts>(CompanyCerts{std::move(certs), directory});
  if (X509_LOOKUP_set_method_data(company, data.get()) != 1) return nullptr;
  (void)data.release();  // freed with the lookup (CompanyFree)
  return store;
}

}  // namespace tessaryn::remote::tls
