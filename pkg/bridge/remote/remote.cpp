#include "pkg/bridge/remote/remote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

// "block 2", "blocks 1, 3".
std::string BlockList(const std::vector<std::size_t>& blocks) {
  return fmt::format("{} {}", blocks.size() == 1 ? "block" : "blocks", fmt::join(blocks, ", "));
}

// Reads a trust store bundle: a regular file, not through a link, bounded.
errs::Result<std::string> ReadBundle(const std::string& path) {
  // Non-blocking only while opening, so a FIFO at the path cannot hang it.
  auto fd = fd::Open(path, O_RDONLY | O_NOCTTY, 0, {.noFollow = true, .nonBlocking = true});
  if (!fd) return errs::Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) {
    const int err = errno;
    return errs::Fail(errs::FromErrno(err, "stat " + path));
  }
  if (!S_ISREG(st.st_mode)) return errs::Fail(errs::Error::New(fmt::format("{} is not a regular file", path)));
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = fd::ReadSome(fd->Get(), buf, sizeof buf, path);
    if (!n) return errs::Fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
    if (text.size() > kMaxCABundleSize) {
      return errs::Fail(errs::Error::New(fmt::format("{} exceeds {} bytes", path, kMaxCABundleSize)));
    }
  }
  return text;
}

// The subject of a DER certificate, as its DER bytes, found without decoding
// the certificate (decoding a whole trust store costs tens of milliseconds,
// most of it in the public keys): Certificate ::= SEQUENCE { tbsCertificate
// SEQUENCE { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, ... } ... }. Empty when the bytes are not so laid out.
std::string_view SubjectDER(std::string_view der) {
  // One element: its tag, its length, and where it and its content lie.
  struct Element {
    unsigned char tag = 0;
    std::string_view whole;
    std::string_view content;
  };
  auto next = [](std::string_view& in) -> std::optional<Element> {
    if (in.size() < 2) return std::nullopt;
    const auto tag = static_cast<unsigned char>(in[0]);
    std::size_t len = static_cast<unsigned char>(in[1]);
    std::size_t header = 2;
    if (len & 0x80) {
      const std::size_t bytes = len & 0x7f;
      if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
      header += bytes;
    }
    if (in.size() - header < len) return std::nullopt;
    Element e{tag, in.substr(0, header + len), in.substr(header, len)};
    in.remove_prefix(header + len);
    return e;
  };
  std::string_view in = der;
  auto cert = next(in);
  if (!cert || cert->tag != 0x30) return {};
  std::string_view certBody = cert->content;
  auto tbs = next(certBody);
  if (!tbs || tbs->tag != 0x30) return {};
  std::string_view fields = tbs->content;
  std::optional<Element> e = next(fields);
  if (e && e->tag == 0xa0) e = next(fields);          // the version; then the serial number
  for (int i = 0; i < 3 && e; ++i) e = next(fields);  // signature, issuer, validity
  e = e ? next(fields) : std::nullopt;
  if (!e || e->tag != 0x30) return {};
  return e->whole;
}

// A trust store file, read whole but decoded only where verification needs
// it: each certificate block is decoded when a chain asks for a certificate
// of its subject. Shared by every store built on it; never freed (the
// stores' lookups keep pointers to it).
class LazyBundle {
 public:
  struct Block {
    std::string pem;
    std::string subject;  // the DER of its subject; empty when not found
  };

  explicit LazyBundle(std::vector<Block> blocks) : blocks_(std::move(blocks)) {}

  // The certificates whose subject is `name`, decoded; when none is found by
  // its bytes, every block (a name may be encoded differently in the two
  // certificates), once.
  std::vector<X509Ptr> Find(const X509_NAME* name) {
    unsigned char* raw = nullptr;
    const int n = i2d_X509_NAME(name, &raw);
    std::string der;
    if (n > 0) der.assign(reinterpret_cast<const char*>(raw), static_cast<std::size_t>(n));
    OPENSSL_free(raw);
    std::vector<X509Ptr> out;
    sync::MutexLock lock(mu_);
    for (const Block& b : blocks_) {
      if (!der.empty() && b.subject == der) {
        if (X509Ptr c = Decode(b)) out.push_back(std::move(c));
      }
    }
    if (out.empty() && !decodedAll_) {
      decodedAll_ = true;
      for (const Block& b : blocks_) {
        X509Ptr c = Decode(b);
        if (c && X509_NAME_cmp(X509_get_subject_name(c.get()), name) == 0) out.push_back(std::move(c));
      }
    }
    ERR_clear_error();
    return out;
  }

 private:
  static X509Ptr Decode(const Block& b) { return DecodeCertificate(PemBlock{"CERTIFICATE", b.pem, true}); }

  const std::vector<Block> blocks_;
  sync::Mutex mu_;
  bool decodedAll_ GUARDED_BY(mu_) = false;
};

// The lookup that asks a LazyBundle for the issuer a chain needs, and adds
// what it finds to the store, where the verifier takes it from.
extern "C" int LazyBundleBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                                   X509_OBJECT* ret) {
  if (type != X509_LU_X509) return 0;
  auto* bundle = static_cast<LazyBundle*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (bundle == nullptr || store == nullptr) return 0;
  std::vector<X509Ptr> found = bundle->Find(name);
  if (found.empty()) return 0;
  for (const X509Ptr& c : found) X509_STORE_add_cert(store, c.get());  // a duplicate is harmless
  ERR_clear_error();
  // The caller takes its own reference to what `ret` names and releases
  // nothing of `ret` itself: it gets the store's object, borrowed, as
  // OpenSSL's own lookups hand it over.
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

X509_LOOKUP_METHOD* LazyBundleMethod() {
  // Never freed: stores of any thread may still use it.
  static X509_LOOKUP_METHOD* method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("tessaryn lazy bundle");
    if (m != nullptr) X509_LOOKUP_meth_set_get_by_subject(m, &LazyBundleBySubject);
    return m;
  }();
  return method;
}

// A new store whose system anchors come from `bundle` as needed.
StorePtr StoreOn(LazyBundle* bundle) {
  StorePtr store = NewStore();
  if (!store) return nullptr;
  X509_LOOKUP_METHOD* method = LazyBundleMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store.get(), method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, bundle) != 1) return nullptr;
  return store;
}

// What a bundle file gives: its lazily decoded blocks and a store on them.
struct SystemTrust {
  LazyBundle* bundle = nullptr;
  StorePtr store;
};

errs::Result<SystemTrust> LoadBundle(const std::string& path) {
  auto text = ReadBundle(path);
  if (!text) return errs::Fail(text.error());
  std::vector<LazyBundle::Block> blocks;
  for (const PemBlock& b : SplitPEM(*text)) {
    if (!IsCertificateLabel(b.label) || !b.closed) continue;
    LazyBundle::Block block{std::string(b.text), {}};
    // The subject, from the block's base64 body, without decoding the certificate.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(b.text.data(), static_cast<int>(b.text.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (bio && PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      if (header[0] == '\0' && len > 0) {
        block.subject = std::string(
            SubjectDER(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))));
      }
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
    }
    blocks.push_back(std::move(block));
  }
  ERR_clear_error();
  if (blocks.empty()) return errs::Fail(errs::Error::New(fmt::format("no certificate in {}", path)));
  auto* bundle = new LazyBundle(std::move(blocks));  // never freed: see LazyBundle
  StorePtr store = StoreOn(bundle);
  if (!store) return errs::Fail(errs::Error::New("out of memory"));
  return SystemTrust{bundle, std::move(store)};
}

// Trust stores read from bundle files: each file is read once per process,
// then shared by every bridge and every connection. A failed load is not
// kept, so a later bridge tries again.
class BundleCache {
 public:
  errs::Result<SystemTrust> Get(const std::string& path) {
    sync::MutexLock lock(mu_);
    if (auto it = stores_.find(path); it != stores_.end()) return it->second;
    auto trust = LoadBundle(path);
    if (!trust) return trust;
    stores_.emplace(path, *trust);
    return trust;
  }

 private:
  sync::Mutex mu_;
  std::map<std::string, SystemTrust, std::less<>> stores_ GUARDED_BY(mu_);
};

BundleCache& Bundles() {
  // Never destroyed: a store freed at exit could run after OpenSSL's own
  // exit-time clean-up.
  static auto* cache = new BundleCache;
  return *cache;
}

// A second store: the system's anchors (from the same bundle, as needed)
// plus `extra`.
StorePtr StoreWith(const SystemTrust& system, const std::vector<X509Ptr>& extra) {
  StorePtr store = StoreOn(system.bundle);
  if (!store) return nullptr;
  for (const X509Ptr& c : extra) X509_STORE_add_cert(store.get(), c.get());  // a duplicate is harmless
  ERR_clear_error();
  return store;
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

// Hands the bridge's trust store to a new connection's TLS context; curl
// itself loads no CA file.
extern "C" CURLcode OnSSLContext(CURL*, void* sslctx, void* userp) {
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslctx), static_cast<X509_STORE*>(userp));
  return CURLE_OK;
}

class CurlBridge final : public RemoteAPIBridge {
 public:
  // `trust` null: the system store of options.systemCABundle, loaded on the
  // first connection that needs it.
  CurlBridge(StorePtr trust, BridgeOptions options) : options_(std::move(options)), trust_(std::move(trust)) {}

  ~CurlBridge() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CurlBridge(const CurlBridge&) = delete;
  CurlBridge& operator=(const CurlBridge&) = delete;

  errs::Result<std::string> FetchDeviceToken(const TokenRequest& request, std::stop_token ctx) override;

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

errs::Result<std::string> CurlBridge::FetchDeviceToken(const TokenRequest& request, std::stop_token ctx) {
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
    auto system = Bundles().Get(options_.systemCABundle);
    if (!system) return errs::Fail(ErrFetchDeviceToken().Wrap("load system trust store: " + system.error().Text()));
    trust = system->store;
  }

  Exchange ex;
  ex.maxBody = options_.maxResponseBody;
  ex.stop = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = Prepare(lease.get(), *url, headers.get(), trust.get(), ex, errbuf);
  if (rc == CURLE_OK) rc = curl_easy_perform(lease.get());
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

  long status = 0;
  if (curl_easy_getinfo(lease.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status == 0) status = 200;
  const char* rawType = nullptr;
  std::string contentType(kDefaultContentType);
  if (curl_easy_getinfo(lease.get(), CURLINFO_CONTENT_TYPE, &rawType) == CURLE_OK && rawType != nullptr) {
    contentType = rawType;
  }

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
  auto system = Bundles().Get(options.systemCABundle);
  if (!system) {
    if (options.trustProblemLines)
      log::API().Warnf("failed to fetch system cert pool, error:{}", system.error().Text());
    return std::make_shared<CurlBridge>(nullptr, options);
  }
  std::vector<X509Ptr> trusted;
  for (std::size_t t = 0; t < trustedCA.size(); ++t) {
    const std::string& text = trustedCA[t];
    if (text.empty()) continue;
    ParsedPEM parsed = ParsePEMCertificates(text);
    if (!options.trustProblemLines) {
      // Reported by an earlier bridge under the same texts.
    } else if (!parsed.badBlocks.empty()) {
      log::API().Errorf("failed to append certificate to http client: {} of trusted ca {} of {} cannot be decoded",
                        BlockList(parsed.badBlocks), t + 1, trustedCA.size());
    } else if (parsed.certs.empty()) {
      log::API().Error("failed to append certificate to http client");
    }
    // The text as it may stand in a log line: a pasted private key is
    // masked, control bytes escaped, the length bounded.
    if (options.trustTextLines && log::API().IsLevelEnabled(log::Level::kDebug)) {
      log::API().Debugf("append trusted ca to cert pool:{}", logsafe::Outside(text, logsafe::kCALimit));
    }
    for (X509Ptr& c : parsed.certs) trusted.push_back(std::move(c));
  }
  if (trusted.empty()) return std::make_shared<CurlBridge>(system->store, options);
  StorePtr store = StoreWith(*system, trusted);
  if (!store) {
    if (options.trustProblemLines) log::API().Error("failed to append certificate to http client: out of memory");
    return std::make_shared<CurlBridge>(system->store, options);
  }
  return std::make_shared<CurlBridge>(std::move(store), options);
}

void SetTrustedCA(const std::vector<std::string>& trustedCA) {
  BridgeSlot().Store(NewRemoteAPIBridge(trustedCA));
  trust::Put(trustedCA);
}

TrustInForce TrustedCAInForce() { return trust::Current(); }

std::shared_ptr<RemoteAPIBridge> GetBridge() { return BridgeSlot().Load(); }

void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge) { BridgeSlot().Store(std::move(bridge)); }

}  // namespace tessaryn::remote
