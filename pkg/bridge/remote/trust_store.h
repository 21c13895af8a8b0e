// The trust stores the HTTPS client verifies servers with: the system's
// roots in a hashed directory, read when a chain asks for them and cached
// per directory for the process, and stores that add the company's
// certificates beside them (company_lookup.cpp). Inside the HTTPS client
// only.
#pragma once

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/errs/errs.h"
#include "pkg/bridge/remote/pem.h"

namespace tessaryn::remote::tls {

// A trust store shared by bridges and connections. Complete before it is
// shared and never changed afterwards; OpenSSL locks its own reads.
using StorePtr = std::shared_ptr<X509_STORE>;

// An empty store in which any certificate is an anchor; null when out of
// memory.
[[nodiscard]] StorePtr NewStore();

// Adds OpenSSL's lookup of a hashed certificate directory ("<hash>.N" files,
// as c_rehash and Debian's ca-certificates lay them out): the roots of a name
// are read from their files the first time a chain asks for that name, then
// kept in the store. Nothing is read here. Null when it cannot be added.
X509_LOOKUP* AddDirectoryLookup(X509_STORE* store, const std::string& dir);

// The store of the system directory `dir` alone, one per directory for the
// process: every bridge without company certificates and every connection
// share it, so a root read once serves them all. A directory that cannot be
// opened is not kept, so a later call tries again. Any thread.
[[nodiscard]] errs::Result<StorePtr> SystemStore(const std::string& dir);

// A store of the system's roots in `dir` and the company's `certs`, each
// company certificate offered beside the system's roots of its name (never
// hiding them); null when out of memory.
[[nodiscard]] StorePtr CompanyStore(const std::string& dir, std::vector<X509Ptr> certs);

}  // namespace tessaryn::remote::tls
