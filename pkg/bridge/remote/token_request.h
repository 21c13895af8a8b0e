// Building the device-token request from one snapshot of the store: the
// address, the headers and the secrets it carries. No I/O and no curl: the
// pass builds it, the HTTPS client only sends it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/bridge/remote/remote.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::remote {

// Keeps A-Z a-z 0-9 - _ . ~, turns a space into "+" and every other byte
// into "%XX" (upper-case hex).
[[nodiscard]] std::string QueryEscape(std::string_view s);

// "app_version=..&build_number=..&os=Linux&os_version=..&brand=..&model=.."
// (setRequestURIWithCommonParams); every text is query-escaped.
[[nodiscard]] std::string CommonParams(const g::ParentProcCtx& ctx, const helper::HostFacts& facts);

// `domain` without its query and fragment, the device-token path, "?" and
// `query`. Not checked: the transport refuses an address without a host.
[[nodiscard]] std::string DeviceTokenAddress(std::string_view domain, std::string_view query);

// The header lines that carry the user's credentials (injectUserSession):
// "Cookie: n1=v1; n2=v2" when signed in with cookies, otherwise the
// "Device-Token" header with `storedToken`. Cookies a Cookie header cannot
// carry safely are dropped, each with one error line naming it (module "API").
[[nodiscard]] std::vector<std::string> SessionHeaders(const g::ParentProcCtx& ctx, std::string_view storedToken);

// The forms in which the user-info of `domain` ("scheme://user:pass@host")
// can travel: the password and "user:pass" raw and percent-decoded, and the
// Basic credentials curl derives from them (base64 of the decoded pair).
// Empty when the address has no user-info.
[[nodiscard]] std::vector<std::string> URLCredentialForms(std::string_view domain);

// True when the address of `url` (a request's) has no host at all, as with
// no server address yet: the transport refuses such a request with "no host
// in request URL" before anything connects.
[[nodiscard]] bool NamesNoHost(std::string_view url);

// The request of one pass: address, content type and session headers from
// `ctx` and `facts`, and as its secrets every cookie value and stored token it
// sends and every form of the address's credentials.
[[nodiscard]] TokenRequest NewTokenRequest(const g::ParentProcCtx& ctx, const helper::HostFacts& facts,
                                           std::string_view storedToken);

}  // namespace tessaryn::remote
