// Fixed values of the remote API bridge.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tessaryn::remote {

// Put directly behind the server's base address.
inline constexpr std::string_view kDeviceTokenPath = "/api/esec/authn/device_token";

// The system's trust store, as Debian's ca-certificates lays it out: one
// file per root, reached through links named by the subject's hash.
inline constexpr const char* kSystemCADirectory = "/etc/ssl/certs";

// Bound on one whole exchange (connect, request, answer).
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

// A larger answer is a failed exchange.
inline constexpr std::size_t kMaxResponseBody = std::size_t{1} << 20;

// Idle curl handles a bridge keeps for reuse; more concurrent calls get
// handles of their own that are cleaned up afterwards.
inline constexpr std::size_t kIdleHandles = 4;

// Content type assumed for an answer without a Content-Type header.
inline constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

// A cookie name in a log line: a name is short; a longer one is cut.
inline constexpr std::size_t kCookieNameLogLimit = 256;

// An answer's content type or a redirect's host in an outcome's reason:
// short texts; a longer one is cut.
inline constexpr std::size_t kAnswerFactLogLimit = 256;

}  // namespace tessaryn::remote
