#include "pkg/bridge/remote/remote.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <climits>
#include <cstring>
#include <map>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/fd/fd.h"
#include "lib/logsafe/logsafe.h"
#include "lib/sync/mutex.h"
#include "lib/sync/slot.h"
#include "pkg/bridge/remote/request.h"
#include "pkg/bridge/remote/trust_in_force.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// A trust store shared by bridges and connections. Complete before it is
// shared and never changed afterwards; OpenSSL locks its own reads.
using StorePtr = std::shared_ptr<X509_STORE>;

StorePtr NewStore() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  // A company may list an intermediate CA: any certificate of the store is
  // an anchor, as it is for curl's own stores.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  return StorePtr(store, &X509_STORE_free);
}

// One "-----BEGIN <label>-----" ... "-----END <label>-----" block of a PEM
// text, markers included; `closed` is false when the text (or the next
// BEGIN line) came before the END line.
struct PemBlock {
  std::string_view label;
  std::string_view text;
  bool closed = false;
};

std::vector<PemBlock> SplitPEM(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "-----END ";
  static constexpr std::string_view kDashes = "-----";
  std::vector<PemBlock> out;
  std::size_t blockStart = std::string_view::npos;
  std::string_view label;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    const std::size_t next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kBegin) && line.size() > kBegin.size() + kDashes.size() && line.ends_with(kDashes)) {
      if (blockStart != std::string_view::npos) out.push_back({label, text.substr(blockStart, pos - blockStart)});
      blockStart = pos;
      label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
    } else if (blockStart != std::string_view::npos && line.size() == kEnd.size() + label.size() + kDashes.size() &&
               line.starts_with(kEnd) && line.ends_with(kDashes) && line.substr(kEnd.size(), label.size()) == label) {
      out.push_back({label, text.substr(blockStart, next - blockStart), true});
      blockStart = std::string_view::npos;
    }
    pos = next;
  }
  if (blockStart != std::string_view::npos) out.push_back({label, text.substr(blockStart)});
  return out;
}

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "TRUSTED CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The certificate of one closed certificate block, or null.
X509Ptr DecodeCertificate(const PemBlock& block) {
  if (!block.closed || block.text.size() > INT_MAX) return nullptr;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(block.text.data(), static_cast<int>(block.text.size())));
  if (!bio) return nullptr;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  X509Ptr out;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    // An encrypted block (with headers) is no certificate we can use.
    if (header[0] == '\0') {
      const unsigned char* p = data;
      const bool aux = std::strcmp(name, "TRUSTED CERTIFICATE") == 0;
      out.reset(aux ? d2i_X509_AUX(nullptr, &p, len) : d2i_X509(nullptr, &p, len));
      // Trailing bytes after the certificate mean a damaged block.
      if (out && p != data + len) out.reset();
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

// The certificates of a PEM text, and the 1-based numbers (counting every
// block of the text) of certificate blocks that did not decode. A block that
// fails does not hide the blocks after it; blocks of other kinds (keys,
// CRLs) are passed over.
struct ParsedPEM {
  std::vector<X509Ptr> certs;
  std::vector<std::size_t> badBlocks;
};

ParsedPEM ParsePEMCertificates(std::string_view text) {
  ParsedPEM out;
  const std::vector<PemBlock> blocks = SplitPEM(text);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!IsCertificateLabel(blocks[i].label)) continue;
    if (X509Ptr cert = DecodeCertificate(blocks[i])) {
      out.certs.push_back(std::move(cert));
    } else {
      out.badBlocks.push_back(i + 1);
    }
  }
  // A failed decode leaves errors on this thread's queue; curl reads that
  // queue for its own diagnostics.
  ERR_clear_error();
  return out;
}

// The verdicts on CA texts and the certificates they give, from one parse:
// what the judge reports and what a bridge trusts cannot differ.
struct TrustedCAParse {
  std::vector<CAVerdict> verdicts;  // one per text
  std::vector<X509Ptr> certs;       // of every text, in order
};

TrustedCAParse ParseTrustedCA(const std::vector<std::string>& texts) {
  TrustedCAParse out;
  out.verdicts.reserve(texts.size());
  for (const std::string& text : texts) {
    CAVerdict& verdict = out.verdicts.emplace_back();
    if (text.empty()) continue;
    ParsedPEM parsed = ParsePEMCertificates(text);
    verdict.certificates = parsed.certs.size();
    verdict.badBlocks = std::move(parsed.badBlocks);
    for (X509Ptr& c : parsed.certs) out.certs.push_back(std::move(c));
  }
  return out;
}

// Adds OpenSSL's lookup of a hashed certificate directory ("<hash>.N" files,
// as c_rehash and Debian's ca-certificates lay them out): the roots of a name
// are read from their files the first time a chain asks for that name, then
// kept in the store. Nothing is read here.
X509_LOOKUP* AddDirectoryLookup(X509_STORE* store, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) != 1) return nullptr;
  return lookup;
}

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

// A store of the system's roots in `dir` and the company's `certs`.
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

// Stores of a system directory alone, one per directory for the process:
// every bridge without company certificates and every connection share it,
// so a root read once serves them all. A directory that cannot be opened is
// not kept, so a later bridge tries again.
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

// State of one exchange, reached from curl's callbacks.
struct Exchange {
  std::string body;
  std::size_t maxBody = 0;
  bool tooLarge = false;
  std::stop_token stop;
};

extern "C" size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  const size_t n = size * nmemb;
  if (ex->body.size() + n > ex->maxBody) {
    ex->tooLarge = true;
    return n == 0 ? 1 : 0;  // any count other than n fails the transfer
  }
  ex->body.append(data, n);
  return n;
}

// Called by curl at least about once a second, also while nothing arrives.
extern "C" int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(userp)->stop.stop_requested() ? 1 : 0;
}

// curl's sockets, made close-on-exec like every other descriptor.
extern "C" curl_socket_t OnOpenSocket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// True when `cert` names a host in a DNS or IP subject alternative name.
bool NamesAHost(const X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && !found && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    found = type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Refuses a server certificate that names no host in a subject alternative
// name: curl would then match the address against the common name, which
// names nothing that a certificate authority checked. Every other verdict
// stays OpenSSL's.
extern "C" int OnVerifyPeer(int ok, X509_STORE_CTX* ctx) {
  if (ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0) return ok;
  const X509* leaf = X509_STORE_CTX_get_current_cert(ctx);
  if (leaf != nullptr && NamesAHost(leaf)) return 1;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// Hands the bridge's trust store to a new connection's TLS context (curl
// itself loads no CA file) and adds our check of the server certificate to
// curl's verification, keeping the mode curl chose.
extern "C" CURLcode OnSSLContext(CURL*, void* sslctx, void* userp) {
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  SSL_CTX_set1_cert_store(ctx, static_cast<X509_STORE*>(userp));
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &OnVerifyPeer);
  return CURLE_OK;
}

class CurlBridge final : public RemoteAPIBridge {
 public:
  // `trust` null: the store of options.systemCADirectory alone, shared,
  // found on the first call.
  CurlBridge(StorePtr trust, BridgeOptions options) : options_(std::move(options)), trust_(std::move(trust)) {}

  ~CurlBridge() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CurlBridge(const CurlBridge&) = delete;
  CurlBridge& operator=(const CurlBridge&) = delete;

  errs::Result<std::string> FetchDeviceToken(const TokenRequest& request, std::stop_token ctx,
                                             AnswerFacts* facts) override;

 private:
  // A handle out of the pool, handed back on every path.
  class Lease {
   public:
    explicit Lease(CurlBridge& bridge) : bridge_(bridge), handle_(bridge.Take()) {}
    ~Lease() {
      if (handle_ != nullptr) bridge_.GiveBack(handle_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return handle_; }

   private:
    CurlBridge& bridge_;
    CURL* handle_;
  };

  CURL* Take() {
    {
      sync::MutexLock lock(idleMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void GiveBack(CURL* h) {
    // Drops every option (and with them pointers into the finished call) but
    // keeps the handle's live connections for the next call.
    curl_easy_reset(h);
    {
      sync::MutexLock lock(idleMu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  [[nodiscard]] CURLcode Prepare(CURL* h, const std::string& url, curl_slist* headers, X509_STORE* trust, Exchange& ex,
                                 char* errbuf);

  const BridgeOptions options_;
  // Set at construction, never changed; shared with every connection.
  const StorePtr trust_;
  sync::Mutex idleMu_;
  std::vector<CURL*> idle_ GUARDED_BY(idleMu_);
};

CURLcode CurlBridge::Prepare(CURL* h, const std::string& url, curl_slist* headers, X509_STORE* trust, Exchange& ex,
                             char* errbuf) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  // A server may compress whatever the request says (nginx's gzip_static
  // always): asking for gzip has curl decode it. The body bound (OnBody)
  // counts decoded bytes, so a small answer that decodes to a huge one stops
  // at the bound.
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  set(CURLOPT_PROTOCOLS_STR, "https,http");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https,http");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // No CA file for curl to read per connection: the store, loaded once, is
  // handed over in OnSSLContext.
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(trust));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options_.requestTimeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
  // Fails early on an announced length; OnBody also covers chunked answers.
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.maxResponseBody));
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &ex);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &OnProgress);
  set(CURLOPT_XFERINFODATA, &ex);
  return rc;
}

errs::Result<std::string> CurlBridge::FetchDeviceToken(const TokenRequest& request, std::stop_token ctx,
                                                       AnswerFacts* facts) {
  if (facts != nullptr) *facts = AnswerFacts{};
  Lease lease(*this);
  if (lease.get() == nullptr) return errs::Fail(ErrFetchDeviceToken().Wrap("cannot create an HTTP request"));

  auto url = CheckedURL(request.url);
  if (!url) return errs::Fail(ErrFetchDeviceToken().Wrap(url.error().Text()));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return errs::Fail(ErrFetchDeviceToken().Wrap("out of memory"));
    (void)headers.release();
    headers.reset(next);
  }

  if (ctx.stop_requested()) return errs::Fail(ErrFetchDeviceToken().Wrap("request cancelled"));

  StorePtr trust = trust_;
  if (!trust) {
    auto system = Systems().Get(options_.systemCADirectory);
    if (!system) return errs::Fail(ErrFetchDeviceToken().Wrap("load system trust store: " + system.error().Text()));
    trust = std::move(*system);
  }

  Exchange ex;
  ex.maxBody = options_.maxResponseBody;
  ex.stop = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = Prepare(lease.get(), *url, headers.get(), trust.get(), ex, errbuf);
  if (rc == CURLE_OK) rc = curl_easy_perform(lease.get());

  // What answered, also when the exchange failed after the status line.
  long status = 0;
  if (curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
  const char* rawType = nullptr;
  if (curl_easy_getinfo(lease.get(), CURLINFO_CONTENT_TYPE, &rawType) != CURLE_OK) rawType = nullptr;
  if (facts != nullptr && status != 0) {
    facts->answered = true;
    facts->status = status;
    if (rawType != nullptr) facts->contentType = rawType;
    // The target curl would have followed: the Location resolved against
    // the request's address.
    const char* target = nullptr;
    if (status >= 300 && status < 400 && curl_easy_getinfo(lease.get(), CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
        target != nullptr) {
      facts->redirectTo = HostOf(target);
    }
  }

  if (rc != CURLE_OK) {
    std::string reason;
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      reason = fmt::format("response body exceeds {} bytes", options_.maxResponseBody);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      reason = "request cancelled";
    } else {
      // curl's text may quote the address (host, user name).
      reason =
          logsafe::Outside(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), logsafe::kBodyLimit, request.secrets)
              .Contained();
    }
    return errs::Fail(ErrFetchDeviceToken().Wrap(reason));
  }

  if (status == 0) status = 200;
  const std::string contentType = rawType != nullptr ? std::string(rawType) : std::string(kDefaultContentType);

  const logsafe::Outside body(std::move(ex.body), logsafe::kBodyLimit, request.secrets);
  if (IsErrorResponse(status, contentType, body)) return errs::Fail(ErrFetchDeviceToken());
  auto token = ReadToken(body);
  if (!token) return errs::Fail(ErrFetchDeviceToken().Wrap(token.error().Text()));
  return std::move(*token);
}

// The shared bridge slot.
sync::Slot<RemoteAPIBridge>& BridgeSlot() {
  // Built on first use; building touches neither curl nor the network.
  // Never destroyed: tearing down the last bridge's curl handles at exit
  // could run after OpenSSL's own exit-time clean-up.
  static auto* slot = new sync::Slot<RemoteAPIBridge>(NewFirstBridge());
  return *slot;
}

}  // namespace

const errs::Error& ErrFetchDeviceToken() {
  static const errs::Error kErr = errs::Error::New("failed to fetch device token");
  return kErr;
}

errs::Status GlobalInit() {
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return errs::Fail(errs::Error::New(fmt::format("curl global init: {}", curl_easy_strerror(rc))));
  }
  return {};
}

std::shared_ptr<RemoteAPIBridge> NewFirstBridge() { return std::make_shared<CurlBridge>(nullptr, BridgeOptions{}); }

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA) {
  return NewRemoteAPIBridge(trustedCA, BridgeOptions{});
}

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA,
                                                    const BridgeOptions& options) {
  if (trustedCA.empty()) {
    if (options.trustTextLines) log::API().Debug("received trusted certificate is empty");
    return std::make_shared<CurlBridge>(nullptr, options);
  }
  auto system = Systems().Get(options.systemCADirectory);
  if (!system) {
    if (options.trustProblemLines)
      log::API().Warnf("failed to fetch system cert pool, error:{}", system.error().Text());
    return std::make_shared<CurlBridge>(nullptr, options);
  }
  TrustedCAParse parsed = ParseTrustedCA(trustedCA);
  WriteTrustedCALines(trustedCA, parsed.verdicts, options.trustProblemLines, options.trustTextLines);
  if (parsed.certs.empty()) return std::make_shared<CurlBridge>(std::move(*system), options);
  StorePtr store = CompanyStore(options.systemCADirectory, std::move(parsed.certs));
  if (!store) {
    if (options.trustProblemLines) log::API().Error("failed to append certificate to http client: out of memory");
    return std::make_shared<CurlBridge>(std::move(*system), options);
  }
  return std::make_shared<CurlBridge>(std::move(store), options);
}

std::vector<CAVerdict> JudgeTrustedCA(const std::vector<std::string>& texts) { return ParseTrustedCA(texts).verdicts; }

void SetTrustedCA(const std::vector<std::string>& trustedCA) {
  BridgeSlot().Store(NewRemoteAPIBridge(trustedCA));
  // The bridge just reported the texts' problems.
  trust::Put(trustedCA, /*judged=*/true);
}

// This process builds its bridges itself: they judge the texts.
void SetTrustJudge(TrustJudge /*judge*/) {}

TrustInForce TrustedCAInForce() { return trust::Current(); }

std::shared_ptr<RemoteAPIBridge> GetBridge() { return BridgeSlot().Load(); }

void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge) { BridgeSlot().Store(std::move(bridge)); }

}  // namespace tessaryn::remote
