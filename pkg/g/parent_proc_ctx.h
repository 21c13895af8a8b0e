// The process-wide store of what the parent said: client context, company
// trust and the stored device token, each a whole value in an atomically
// replaced slot. Readers get copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/errs/errs.h"

namespace tessaryn::g {

// The HTTP client's cookie record; this system fills these fields.
struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  std::chrono::system_clock::time_point Expires{};
  std::int64_t MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  std::int64_t SameSite = 0;
};

struct ParentProcCtx {
  std::string Domain;              // "Domain"; begins with "http" after Validate
  std::string DeviceID;            // "device_id"
  std::string TessarynVersion;     // "tessaryn_version"
  std::int64_t TessarynBuild = 0;  // "tessaryn_build"
  std::vector<Cookie> Cookies;     // "cookies"
  bool IsLogin = false;            // "is_login"

  // Fails with "lack of necessary field in ParentProcCtx" (record unchanged)
  // when Domain, DeviceID or TessarynVersion is empty or TessarynBuild is 0;
  // otherwise puts "https://" before a Domain that does not begin with "http".
  [[nodiscard]] errs::Status Validate();
  // The record's JSON text; every cookie's "Value" is written empty.
  [[nodiscard]] std::string String() const;
};

// The company's trust as the parent last stated it.
struct CompanyTrust {
  // PEM texts: sent to the shield agent by every pass whatever
  // EnableSelfSignedCA says, and trusted by the HTTPS client while it is set.
  std::vector<std::string> SelfSignedCA;
  bool EnableSelfSignedCA = false;

  bool operator==(const CompanyTrust&) const = default;
};

[[nodiscard]] const errs::Error& ErrLackOfField();

[[nodiscard]] ParentProcCtx GetParentProcCtx();
void SetParentProcCtx(const ParentProcCtx& ctx);
[[nodiscard]] CompanyTrust GetCompanyTrust();
void SetCompanyTrust(const CompanyTrust& trust);
// The stored device token, or "" when none is stored.
[[nodiscard]] std::string GetDeviceToken();

// Test support: puts all three slots back to their start values.
void ResetStoreForTest();
// Test support: fills the stored device token slot (no part of the agent
// writes it).
void SetDeviceTokenForTest(std::string token);

}  // namespace tessaryn::g
