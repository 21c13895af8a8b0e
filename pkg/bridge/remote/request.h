// The transport's side of the device-token exchange: checking the address
// it was handed and reading the server's answer; no I/O.
#pragma once

#include <string>
#include <string_view>

#include "lib/errs/errs.h"
#include "lib/logsafe/logsafe.h"

namespace tessaryn::remote {

// `address` (DeviceTokenAddress) as curl will send it: everything before the
// query checked and written by curl's URL parser, the query appended byte for
// byte. Fails on an address without a host or one the parser rejects; the
// error never quotes the address.
[[nodiscard]] errs::Result<std::string> CheckedURL(std::string_view address);

// The host of an absolute address (a redirect's target) as curl's URL parser
// reads it, without user name, password or port; empty when it has none.
[[nodiscard]] std::string HostOf(std::string_view address);

// isErrorResponse: judges an answer and logs the details of an error answer.
// The answer's texts (the body, or its "message" and "action") reach the log
// contained as `body` says: cut, escaped, its secrets masked.
[[nodiscard]] bool IsErrorResponse(long status, std::string_view contentType, const logsafe::Outside& body);

// The top-level string member "data" of a JSON answer, or the parser's
// message as an error.
[[nodiscard]] errs::Result<std::string> ReadToken(const logsafe::Outside& body);

}  // namespace tessaryn::remote
