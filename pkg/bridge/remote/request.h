// Building the device-token request and reading the server's answer; no I/O.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errs/errs.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/g/parent_proc_ctx.h"
#include "pkg/helper/hostinfo.h"

namespace tessaryn::remote {

// Keeps A-Z a-z 0-9 - _ . ~, turns a space into "+" and every other byte
// into "%XX" (upper-case hex).
[[nodiscard]] std::string QueryEscape(std::string_view s);

// "app_version=..&build_number=..&os=Linux&os_version=..&brand=..&model=.."
// (setRequestURIWithCommonParams); every text is query-escaped.
[[nodiscard]] std::string CommonParams(const g::ParentProcCtx& ctx, const helper::HostFacts& facts);

// `domain` followed by the device-token path, with the query of that address
// replaced by `query` and any fragment removed. Fails on an address without
// a host or one the URL parser rejects.
[[nodiscard]] errs::Result<std::string> DeviceTokenURL(std::string_view domain, std::string_view query);

// The header lines that carry the user's credentials (injectUserSession):
// "Cookie: n1=v1; n2=v2" when signed in with cookies, otherwise the
// "Device-Token" header with `storedToken`. Cookies a Cookie header cannot
// carry safely are dropped, each with one error line naming it (module "API").
[[nodiscard]] std::vector<std::string> SessionHeaders(const g::ParentProcCtx& ctx, std::string_view storedToken);

// isErrorResponse: judges an answer and logs the details of an error answer.
// The answer's texts reach the log escaped, cut and with the session's
// secrets and `secrets` (a device token sent with the request) masked.
[[nodiscard]] bool IsErrorResponse(long status, std::string_view contentType, std::string_view body,
                                   const logsafe::Secrets& secrets = {});

// The top-level string member "data" of a JSON answer, or the parser's
// message as an error.
[[nodiscard]] errs::Result<std::string> ReadToken(std::string_view body);

}  // namespace tessaryn::remote
