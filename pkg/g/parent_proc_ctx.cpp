#include "pkg/g/parent_proc_ctx.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/logsafe/logsafe.h"
#include "lib/sync/mutex.h"
#include "lib/sync/slot.h"

namespace tessaryn::g {
namespace {

// The three slots. Each always holds a whole value; writers swap in a new
// one, readers copy what they load. Made on first use, so no other static
// initialiser can see them unbuilt.
struct Store {
  sync::Slot<const ParentProcCtx> context{std::make_shared<const ParentProcCtx>()};
  sync::Slot<const CompanyTrust> company{std::make_shared<const CompanyTrust>()};
  // Empty pointer: nothing stored.
  sync::Slot<const std::string> deviceToken{nullptr};
  // Held by writers of the context or the token from their store until the
  // log masks know the new secrets, so the masks never lag a later store.
  sync::Mutex secretsMu;
  std::vector<std::string> previousCookies GUARDED_BY(secretsMu);
};

Store& TheStore() {
  static Store store;
  return store;
}

// The cookie values of a context.
std::vector<std::string> CookieValues(const ParentProcCtx& ctx) {
  std::vector<std::string> values;
  for (const Cookie& cookie : ctx.Cookies) values.push_back(cookie.Value);
  return values;
}

// Tells the log masks the secrets stored from now on: the cookie values of
// `ctx` and of the context before it (a pass that began before the change
// may still log with the old cookies) and the device token. Called before
// the new value is stored, so no reader sees a secret the masks do not know.
// Caller holds secretsMu.
void PublishSecrets(const ParentProcCtx& ctx, const std::vector<std::string>& previousCookies,
                    const std::string& token) {
  std::vector<std::string> secrets = CookieValues(ctx);
  secrets.insert(secrets.end(), previousCookies.begin(), previousCookies.end());
  secrets.push_back(token);
  logsafe::SetSessionSecrets(std::move(secrets));
}

// RFC 3339 date-time in UTC with the fraction of a second trimmed of
// trailing zeros ("2024-05-01T10:20:30.5Z", "1970-01-01T00:00:00Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  const auto days = floor<std::chrono::days>(ns);
  const year_month_day ymd{sys_days{days}};
  auto rest = ns - days;
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02lld", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<long long>(s.count()));
  std::string out = buf;
  if (auto frac = rest.count(); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace

const errs::Error& ErrLackOfField() {
  static const errs::Error kErr = errs::Error::New("lack of necessary field in ParentProcCtx");
  return kErr;
}

errs::Status ParentProcCtx::Validate() {
  if (Domain.empty() || DeviceID.empty() || TessarynVersion.empty() || TessarynBuild == 0) {
    return errs::Fail(ErrLackOfField());
  }
  if (!Domain.starts_with("http")) Domain = "https://" + Domain;
  return {};
}

std::string ParentProcCtx::String() const {
  nlohmann::ordered_json cookies = nlohmann::ordered_json::array();
  for (const Cookie& c : Cookies) {
    nlohmann::ordered_json jc;
    jc["Name"] = c.Name;
    jc["Value"] = "";  // cookie values are secrets: never written
    jc["Path"] = c.Path;
    jc["Domain"] = c.Domain;
    jc["Expires"] = FormatRFC3339(c.Expires);
    jc["MaxAge"] = c.MaxAge;
    jc["Secure"] = c.Secure;
    jc["HttpOnly"] = c.HttpOnly;
    jc["SameSite"] = c.SameSite;
    cookies.push_back(std::move(jc));
  }
  nlohmann::ordered_json j;
  j["Domain"] = Domain;
  j["device_id"] = DeviceID;
  j["tessaryn_version"] = TessarynVersion;
  j["tessaryn_build"] = TessarynBuild;
  j["cookies"] = std::move(cookies);
  j["is_login"] = IsLogin;
  // Texts from the parent may hold invalid UTF-8; replace rather than throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ParentProcCtx GetParentProcCtx() { return *TheStore().context.Load(); }

void SetParentProcCtx(const ParentProcCtx& ctx) {
  Store& s = TheStore();
  sync::MutexLock lock(s.secretsMu);
  s.previousCookies = CookieValues(*s.context.Load());
  PublishSecrets(ctx, s.previousCookies, GetDeviceToken());
  s.context.Store(std::make_shared<const ParentProcCtx>(ctx));
}

CompanyTrust GetCompanyTrust() { return *TheStore().company.Load(); }

void SetCompanyTrust(const CompanyTrust& trust) {
  TheStore().company.Store(std::make_shared<const CompanyTrust>(trust));
}

std::string GetDeviceToken() {
  auto token = TheStore().deviceToken.Load();
  return token ? *token : std::string();
}

void SetDeviceTokenForTest(std::string token) {
  Store& s = TheStore();
  sync::MutexLock lock(s.secretsMu);
  PublishSecrets(*s.context.Load(), s.previousCookies, token);
  s.deviceToken.Store(std::make_shared<const std::string>(std::move(token)));
}

void ResetStoreForTest() {
  Store& s = TheStore();
  sync::MutexLock lock(s.secretsMu);
  s.context.Store(std::make_shared<const ParentProcCtx>());
  s.company.Store(std::make_shared<const CompanyTrust>());
  s.deviceToken.Store(nullptr);
  s.previousCookies.clear();
  logsafe::SetSessionSecrets({});
}

}  // namespace tessaryn::g
