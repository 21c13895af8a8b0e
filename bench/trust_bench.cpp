// trust_bench: CPU spent on trust anchors, per token sync pass and per
// company record, against the way the bridge used to do it, in one run.
//
//   trust_bench [--passes N] [--records N]
//
// A pass is what the token sync job does every ten minutes: the HTTPS fetch
// of the device token on a new connection (the test server closes every
// connection) and the registration with the shield agent on a new channel.
// A company record is what the event handler does when company information
// arrives with CA certificates: build a bridge trusting them.
//
// The "before" figures come from a bridge kept here only for comparison: it
// lets curl read the system bundle for every connection (no CA cache) and
// adds the company certificates to that store, and for every company record
// it reads and parses the whole system bundle to check that it loads. The
// bridge itself reads the system's hashed directory, a root when a chain
// asks for its name.
//
// A pass process builds its bridge anew, so a pass in production costs about
// "a new bridge and its first pass" plus the process's own start.
//
// CPU is this process's user + system time (getrusage), all threads
// included. The shield peer runs in a child process and the management
// server is the Python test server, so neither counts.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "bench/peer_process.h"
#include "pkg/bridge/remote/remote.h"
#include "pkg/bridge/remote/request.h"
#include "pkg/bridge/remote/token_request.h"
#include "pkg/bridge/shield/testing/testpeer.h"
#include "pkg/device_token/constants.h"
#include "pkg/device_token/token_sync.h"
#include "pkg/g/device_infos.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/log/testing/logtest.h"
#include "tools/harness/testing/e2e_support.h"

namespace {

using namespace tessaryn;

// User + system CPU of the whole process, in milliseconds.
double CpuMillis() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

// CPU milliseconds per call of `fn`, over `n` calls.
double PerCall(long n, const std::function<void()>& fn) {
  const double before = CpuMillis();
  for (long i = 0; i < n; ++i) fn();
  return (CpuMillis() - before) / static_cast<double>(n);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text, the way the bridge used to read it.
std::vector<X509Ptr> OldParse(std::string_view text) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* x = d2i_X509(nullptr, &p, len); x != nullptr) out.emplace_back(x);
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

// The old per-record work: read and parse the whole system bundle, then the
// company's texts.
std::vector<X509Ptr> OldRecord(const std::string& bundlePath, const std::vector<std::string>& cas) {
  const std::string bundle = harness::testing::ReadFile(bundlePath);
  if (OldParse(bundle).empty()) std::fputs("trust_bench: system bundle without certificates\n", stderr);
  std::vector<X509Ptr> out;
  for (const std::string& text : cas) {
    for (X509Ptr& c : OldParse(text)) out.push_back(std::move(c));
  }
  return out;
}

extern "C" CURLcode OldAddCompanyCerts(CURL*, void* sslctx, void* userp) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  for (const X509Ptr& c : *static_cast<const std::vector<X509Ptr>*>(userp)) X509_STORE_add_cert(store, c.get());
  ERR_clear_error();
  return CURLE_OK;
}

extern "C" size_t OldOnBody(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  return size * nmemb;
}

// The old fetch: curl reads the system bundle for each new connection and
// the company certificates are added to the store it built.
class OldBridge final : public remote::RemoteAPIBridge {
 public:
  OldBridge(std::string bundlePath, std::vector<X509Ptr> company)
      : bundlePath_(std::move(bundlePath)), company_(std::move(company)), handle_(curl_easy_init()) {}
  ~OldBridge() override { curl_easy_cleanup(handle_); }
  OldBridge(const OldBridge&) = delete;
  OldBridge& operator=(const OldBridge&) = delete;

  errs::Result<std::string> FetchDeviceToken(const remote::TokenRequest& request, std::stop_token,
                                             remote::AnswerFacts*) override {
    auto url = remote::CheckedURL(request.url);
    if (!url) return errs::Fail(url.error());
    curl_slist* headers = nullptr;
    for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    std::string body;
    curl_easy_reset(handle_);
    curl_easy_setopt(handle_, CURLOPT_URL, url->c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle_, CURLOPT_CAINFO, bundlePath_.c_str());
    curl_easy_setopt(handle_, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_FUNCTION, &OldAddCompanyCerts);
    curl_easy_setopt(handle_, CURLOPT_SSL_CTX_DATA, &company_);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &OldOnBody);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(handle_);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) return errs::Fail(errs::Error::New(curl_easy_strerror(rc)));
    return remote::ReadToken(logsafe::Outside(std::move(body)));
  }

 private:
  const std::string bundlePath_;
  std::vector<X509Ptr> company_;
  CURL* handle_;
};

}  // namespace

int main(int argc, char** argv) {
  long passes = 100;
  long records = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const long v = std::strtol(argv[i + 1], nullptr, 10);
    if (arg == "--passes") passes = v > 0 ? v : 1;
    if (arg == "--records") records = v > 0 ? v : 1;
  }

  bench::PeerProcess peer = bench::StartPeerProcess("trust_bench");
  if (!remote::GlobalInit()) return 1;
  harness::testing::TempDir dir;
  if (dir.Path().empty() || !harness::testing::MakePKI(dir.Path())) {
    std::fputs("trust_bench: openssl failed\n", stderr);
    return 1;
  }
  const std::vector<std::string> cas = {harness::testing::ReadFile(dir.Path() / "ca.pem")};
  harness::testing::ManagementServer server(dir.Path());
  if (server.Port() == 0) {
    std::fputs("trust_bench: management server did not start\n", stderr);
    return 1;
  }
  setenv("no_proxy", "127.0.0.1", 1);
  setenv("NO_PROXY", "127.0.0.1", 1);

  // Production's log level: the pass's success line is not formatted.
  log::testing::ScopedLogCapture cap(log::Level::kInfo);
  g::ParentProcCtx ctx;
  ctx.Domain = server.Base() + "/s/close";  // the server closes every connection
  ctx.DeviceID = "bench-device";
  ctx.TessarynVersion = "1.0.0";
  ctx.TessarynBuild = 1234;
  g::SetParentProcCtx(ctx);
  // Debian's bundle of the same roots the directory holds.
  const std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
  device_token::TokenSyncCronJob job(device_token::kJobName, device_token::kInterval, jobmng::Clock::now(),
                                     fmt::format("127.0.0.1:{}", peer.port));

  // The first bridge of a process: OpenSSL's own start and the system
  // directory's check, once per process (once per pass in production).
  const double firstCpu = CpuMillis();
  auto bridge = remote::NewRemoteAPIBridge(cas);
  const double firstLoad = CpuMillis() - firstCpu;

  bool ok = true;
  // Any line but a pass's success line is a failure.
  auto check = [&](const char* what) {
    for (const auto& line : cap->Lines()) {
      if (line.message == device_token::kRegisteredLine) continue;
      std::fprintf(stderr, "trust_bench: %s: %s\n", what, line.message.c_str());
      ok = false;
      break;
    }
    cap->Clear();
  };
  // Warm-up: gRPC's and curl's one-time set-up is not a pass's cost.
  remote::SetBridgeForTest(bridge);
  for (int i = 0; i < 3; ++i) job.Do(std::stop_token());
  auto old = std::make_shared<OldBridge>(bundle, OldRecord(bundle, cas));
  const remote::TokenRequest request =
      remote::NewTokenRequest(g::GetParentProcCtx(), g::GetHostFacts(), g::GetDeviceToken());
  if (!old->FetchDeviceToken(request, std::stop_token(), nullptr).has_value()) {
    std::fputs("trust_bench: the old bridge cannot fetch\n", stderr);
    return 1;
  }
  check("warm-up");

  const double newRecord = PerCall(records, [&] { bridge = remote::NewRemoteAPIBridge(cas); });
  const double oldRecord = PerCall(records, [&] { old = std::make_shared<OldBridge>(bundle, OldRecord(bundle, cas)); });
  check("records");

  remote::SetBridgeForTest(bridge);
  const double newPass = PerCall(passes, [&] { job.Do(std::stop_token()); });
  check("passes (new)");
  const double coldPass = PerCall(passes, [&] {
    remote::SetBridgeForTest(remote::NewRemoteAPIBridge(cas));
    job.Do(std::stop_token());
  });
  check("passes (new bridge each)");
  remote::SetBridgeForTest(old);
  const double oldPass = PerCall(passes, [&] { job.Do(std::stop_token()); });
  check("passes (before)");
  remote::SetBridgeForTest(remote::NewRemoteAPIBridge({}));
  const double newPassNoCA = PerCall(passes, [&] { job.Do(std::stop_token()); });
  cap->Clear();  // without the company CA the server is refused: only its cost matters

  fmt::print("system store {} (before: {}; {} passes, {} records, CPU of this process)\n\n", remote::kSystemCADirectory,
             bundle, passes, records);
  fmt::print("{:<44} {:>10} {:>10}\n", "", "before", "now");
  fmt::print("{:<44} {:>7.2f} ms {:>7.2f} ms   target <= 10 ms\n", "per pass (fetch, new connection + register)",
             oldPass, newPass);
  fmt::print("{:<44} {:>10} {:>7.2f} ms   (refused by TLS: no company CA)\n", "per pass, bridge without company CAs",
             "", newPassNoCA);
  fmt::print("{:<44} {:>10} {:>7.2f} ms\n", "per new bridge and its first pass", "", coldPass);
  fmt::print("{:<44} {:>7.2f} ms {:>7.2f} ms   target <= 5 ms\n", "per company record", oldRecord, newRecord);
  fmt::print("{:<44} {:>10} {:>7.2f} ms\n", "first bridge of the process (once)", "", firstLoad);

  close(peer.lifeline);
  int status;
  while (waitpid(peer.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ok) return 1;
  return newPass <= 10.0 && newRecord <= 5.0 ? 0 : 2;
}
