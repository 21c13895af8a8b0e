#include "pkg/bridge/remote/remote.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pkg/bridge/remote/request.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/g/slot.h"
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

// Every certificate block of a PEM text; other blocks and blocks that do not
// parse are skipped.
std::vector<X509Ptr> ParsePEMCertificates(std::string_view text) {
  std::vector<X509Ptr> out;
  if (text.size() > INT_MAX) return out;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len); x != nullptr) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The end of the text leaves an error on this thread's queue; curl reads
  // that queue for its own diagnostics.
  ERR_clear_error();
  return out;
}

// Reads the system trust store the way curl will, to tell early whether the
// company certificates can be added to it.
errs::Status CheckSystemPool(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errs::Fail(errs::FromErrno(errno, "open " + path));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return errs::Fail(errs::FromErrno(e, "read " + path));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxCABundleSize) break;
  }
  ::close(fd);
  if (ParsePEMCertificates(text).empty()) {
    return errs::Fail(errs::Error::New(fmt::format("no certificate in {}", path)));
  }
  return {};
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

// Adds the company's certificates to the store curl loaded from the system
// bundle for this connection.
extern "C" CURLcode OnSSLContext(CURL*, void* sslctx, void* userp) {
  const auto* certs = static_cast<const std::vector<X509Ptr>*>(userp);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const X509Ptr& c : *certs) {
    X509_STORE_add_cert(store, c.get());  // a duplicate of a system root is harmless
  }
  ERR_clear_error();
  return CURLE_OK;
}

class CurlBridge final : public RemoteAPIBridge {
 public:
  CurlBridge(std::vector<X509Ptr> trusted, BridgeOptions options)
      : options_(std::move(options)), trusted_(std::move(trusted)) {}

  ~CurlBridge() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  CurlBridge(const CurlBridge&) = delete;
  CurlBridge& operator=(const CurlBridge&) = delete;

  errs::Result<std::string> FetchDeviceToken(std::stop_token ctx) override;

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
      std::lock_guard lock(idleMu_);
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
      std::lock_guard lock(idleMu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  [[nodiscard]] CURLcode Prepare(CURL* h, const std::string& url, curl_slist* headers, Exchange& ex, char* errbuf);

  const BridgeOptions options_;
  // Parsed once; read by OnSSLContext on any thread, never changed.
  const std::vector<X509Ptr> trusted_;
  std::mutex idleMu_;
  std::vector<CURL*> idle_;  // guarded by idleMu_
};

CURLcode CurlBridge::Prepare(CURL* h, const std::string& url, curl_slist* headers, Exchange& ex, char* errbuf) {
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
  set(CURLOPT_CAINFO, options_.systemCABundle.c_str());
  // The X509 store is built anew for each connection, so the certificates
  // added below never leak into another bridge's connections.
  set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (!trusted_.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
    set(CURLOPT_SSL_CTX_DATA, const_cast<std::vector<X509Ptr>*>(&trusted_));
  }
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

errs::Result<std::string> CurlBridge::FetchDeviceToken(std::stop_token ctx) {
  Lease lease(*this);
  if (lease.get() == nullptr) return errs::Fail(ErrFetchDeviceToken().Wrap("cannot create an HTTP request"));

  const g::ParentProcCtx pc = g::GetParentProcCtx();
  auto url = DeviceTokenURL(pc.Domain, CommonParams(pc, g::GetHostFacts()));
  if (!url) return errs::Fail(ErrFetchDeviceToken().Wrap(url.error().Text()));

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)headers.release();
    headers.reset(next);
    return true;
  };
  bool ok = addHeader("Content-Type: application/json");
  for (const std::string& line : SessionHeaders(pc, g::GetDeviceToken())) ok = ok && addHeader(line);
  if (!ok) return errs::Fail(ErrFetchDeviceToken().Wrap("out of memory"));

  if (ctx.stop_requested()) return errs::Fail(ErrFetchDeviceToken().Wrap("request cancelled"));

  Exchange ex;
  ex.maxBody = options_.maxResponseBody;
  ex.stop = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = Prepare(lease.get(), *url, headers.get(), ex, errbuf);
  if (rc == CURLE_OK) rc = curl_easy_perform(lease.get());
  if (rc != CURLE_OK) {
    std::string reason;
    if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
      reason = fmt::format("response body exceeds {} bytes", options_.maxResponseBody);
    } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
      reason = "request cancelled";
    } else {
      reason = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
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

  if (IsErrorResponse(status, contentType, ex.body)) return errs::Fail(ErrFetchDeviceToken());
  auto token = ReadToken(ex.body);
  if (!token) return errs::Fail(ErrFetchDeviceToken().Wrap(token.error().Text()));
  return std::move(*token);
}

// The shared bridge slot.
g::Slot<RemoteAPIBridge>& BridgeSlot() {
  // Built on first use; building touches neither curl nor the network.
  // Never destroyed: tearing down the last bridge's curl handles at exit
  // could run after OpenSSL's own exit-time clean-up.
  static auto* slot = new g::Slot<RemoteAPIBridge>(NewRemoteAPIBridge({}));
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
  // The first shared bridge exists from start, built before logging is set
  // up, so its "empty trust list" debug line never reaches the log.
  (void)BridgeSlot();
  return {};
}

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA) {
  return NewRemoteAPIBridge(trustedCA, BridgeOptions{});
}

std::shared_ptr<RemoteAPIBridge> NewRemoteAPIBridge(const std::vector<std::string>& trustedCA,
                                                    const BridgeOptions& options) {
  std::vector<X509Ptr> trusted;
  if (trustedCA.empty()) {
    log::API().Debug("received trusted certificate is empty");
    return std::make_shared<CurlBridge>(std::move(trusted), options);
  }
  if (auto st = CheckSystemPool(options.systemCABundle); !st) {
    log::API().Warnf("failed to fetch system cert pool, error:{}", st.error().Text());
    return std::make_shared<CurlBridge>(std::move(trusted), options);
  }
  for (const std::string& text : trustedCA) {
    if (text.empty()) continue;
    std::vector<X509Ptr> certs = ParsePEMCertificates(text);
    if (certs.empty()) log::API().Error("failed to append certificate to http client");
    // A CA certificate is public.
    log::API().Debug("append trusted ca to cert pool:", text);
    for (X509Ptr& c : certs) trusted.push_back(std::move(c));
  }
  return std::make_shared<CurlBridge>(std::move(trusted), options);
}

void SetTrustedCA(const std::vector<std::string>& trustedCA) { BridgeSlot().Store(NewRemoteAPIBridge(trustedCA)); }

std::shared_ptr<RemoteAPIBridge> GetBridge() { return BridgeSlot().Load(); }

void SetBridgeForTest(std::shared_ptr<RemoteAPIBridge> bridge) { BridgeSlot().Store(std::move(bridge)); }

}  // namespace tessaryn::remote
