#include "pkg/bridge/remote/remote.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/logsafe/logsafe.h"
#include "lib/sync/mutex.h"
#include "lib/sync/slot.h"
#include "pkg/bridge/remote/pem.h"
#include "pkg/bridge/remote/request.h"
#include "pkg/bridge/remote/trust_in_force.h"
#include "pkg/bridge/remote/trust_store.h"
#include "pkg/log/log.h"

namespace tessaryn::remote {
namespace {

using tls::StorePtr;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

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

// The request's header lines as curl takes them; null when out of memory.
std::unique_ptr<curl_slist, SlistDeleter> HeaderList(const std::vector<std::string>& lines, bool& failed) {
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  failed = false;
  for (const std::string& line : lines) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) {
      failed = true;
      return nullptr;
    }
    (void)headers.release();
    headers.reset(next);
  }
  return headers;
}

// What answered, also when the exchange failed after the status line: its
// status (0: none) and content type (null: none), told to `facts` too.
struct Answered {
  long status = 0;
  const char* contentType = nullptr;
};
Answered ReadAnswered(CURL* h, AnswerFacts* facts) {
  Answered out;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status) != CURLE_OK) out.status = 0;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &out.contentType) != CURLE_OK) out.contentType = nullptr;
  if (facts == nullptr || out.status == 0) return out;
  facts->answered = true;
  facts->status = out.status;
  if (out.contentType != nullptr) facts->contentType = out.contentType;
  // The target curl would have followed: the Location resolved against the
  // request's address.
  const char* target = nullptr;
  if (out.status >= 300 && out.status < 400 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK &&
      target != nullptr) {
    facts->redirectTo = HostOf(target);
  }
  return out;
}

// Why an exchange failed, fit for the error's text.
std::string FailureReason(CURLcode rc, const Exchange& ex, const char* errbuf, std::size_t maxBody,
                          const logsafe::Secrets& secrets) {
  if (ex.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) return fmt::format("response body exceeds {} bytes", maxBody);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return "request cancelled";
  // curl's text may quote the address (host, user name).
  return logsafe::Outside(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc), logsafe::kBodyLimit, secrets)
      .Contained();
}

errs::Result<std::string> CurlBridge::FetchDeviceToken(const TokenRequest& request, std::stop_token ctx,
                                                       AnswerFacts* facts) {
  if (facts != nullptr) *facts = AnswerFacts{};
  Lease lease(*this);
  if (lease.get() == nullptr) return errs::Fail(ErrFetchDeviceToken().Wrap("cannot create an HTTP request"));

  auto url = CheckedURL(request.url);
  if (!url) return errs::Fail(ErrFetchDeviceToken().Wrap(url.error().Text()));
  bool outOfMemory = false;
  auto headers = HeaderList(request.headers, outOfMemory);
  if (outOfMemory) return errs::Fail(ErrFetchDeviceToken().Wrap("out of memory"));

  if (ctx.stop_requested()) return errs::Fail(ErrFetchDeviceToken().Wrap("request cancelled"));

  StorePtr trust = trust_;
  if (!trust) {
    auto system = tls::SystemStore(options_.systemCADirectory);
    if (!system) return errs::Fail(ErrFetchDeviceToken().Wrap("load system trust store: " + system.error().Text()));
    trust = std::move(*system);
  }

  Exchange ex;
  ex.maxBody = options_.maxResponseBody;
  ex.stop = ctx;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURLcode rc = Prepare(lease.get(), *url, headers.get(), trust.get(), ex, errbuf);
  if (rc == CURLE_OK) rc = curl_easy_perform(lease.get());
  const Answered answered = ReadAnswered(lease.get(), facts);
  if (rc != CURLE_OK) {
    return errs::Fail(
        ErrFetchDeviceToken().Wrap(FailureReason(rc, ex, errbuf, options_.maxResponseBody, request.secrets)));
  }

  const long status = answered.status == 0 ? 200 : answered.status;
  const std::string contentType =
      answered.contentType != nullptr ? std::string(answered.contentType) : std::string(kDefaultContentType);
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
  auto system = tls::SystemStore(options.systemCADirectory);
  if (!system) {
    if (options.trustProblemLines)
      log::API().Warnf("failed to fetch system cert pool, error:{}", system.error().Text());
    return std::make_shared<CurlBridge>(nullptr, options);
  }
  tls::TrustedCAParse parsed = tls::ParseTrustedCA(trustedCA);
  WriteTrustedCALines(trustedCA, parsed.verdicts, options.trustProblemLines, options.trustTextLines);
  if (parsed.certs.empty()) return std::make_shared<CurlBridge>(std::move(*system), options);
  StorePtr store = tls::CompanyStore(options.systemCADirectory, std::move(parsed.certs));
  if (!store) {
    if (options.trustProblemLines) log::API().Error("failed to append certificate to http client: out of memory");
    return std::make_shared<CurlBridge>(std::move(*system), options);
  }
  return std::make_shared<CurlBridge>(std::move(store), options);
}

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
