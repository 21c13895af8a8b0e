// Client of the shield agent's ShieldCtrlService (schema ShieldCtrlService.proto).
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <grpcpp/grpcpp.h>

#include "lib/errs/errs.h"
#include "lib/logsafe/logsafe.h"
#include "pkg/bridge/shield/ShieldCtrlService.grpc.pb.h"

namespace tessaryn::shield {

// A call's outcome: the fresh response, or the call's status unchanged.
template <typename T>
using CallResult = std::expected<T, grpc::Status>;

// One unary call per method on a channel it shares but does not manage: no
// metadata, deadline or options of its own; cancellation, deadline and any
// options come with the caller's ClientContext (one per call). Never retries,
// never logs. Thread-safe.
class shieldCtrlServiceClient {
 public:
  explicit shieldCtrlServiceClient(std::shared_ptr<grpc::ChannelInterface> cc);

  [[nodiscard]] CallResult<harrowind::GetShieldStatusResponse> GetShieldStatus(grpc::ClientContext* ctx,
                                                                               const google::protobuf::Empty& in);
  [[nodiscard]] CallResult<harrowind::RegisterAppContextResponse> RegisterAppContext(
      grpc::ClientContext* ctx, const harrowind::RegisterAppContextRequest& in);

 private:
  std::unique_ptr<harrowind::ShieldCtrlService::Stub> stub_;
};

// "invalid shield target".
[[nodiscard]] const errs::Error& ErrInvalidTarget();

// A plaintext channel to `target` that does not block: the TCP connection and
// HTTP/2 start-up happen on the first call. The environment's proxy settings
// are ignored for it (the agent is on loopback) and it keeps its subchannels
// to itself, so nothing of it outlives the last reference. Fails only on a
// target gRPC cannot accept (ErrInvalidTarget wrapped with the target).
[[nodiscard]] errs::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target);

inline constexpr const char* kTokenMask = "******";

// The one-line text form of `request` for a log line: a non-empty
// device_token replaced by kTokenMask, credentials in the endpoint and
// private keys among the CA texts masked, the process-wide secrets and
// `secrets` (the pass's) masked, each CA text cut at logsafe::kCALimit; the
// form's own escapes are kept (a CA's line feed shows as \n, once) and the
// line is bounded at logsafe::kLineLimit.
[[nodiscard]] std::string MaskedShortText(const harrowind::RegisterAppContextRequest& request,
                                          const logsafe::Secrets& secrets = {});

// A gRPC status as an error value: "rpc error: code = Unavailable desc = ...".
// The description comes from the peer: it is escaped, cut, and the session's
// secrets and `secrets` are masked.
[[nodiscard]] errs::Error StatusError(const grpc::Status& status, const logsafe::Secrets& secrets = {});

// "OK", "Canceled", "Unavailable", ...: the usual names of the status codes;
// "Code(N)" for a number outside them.
[[nodiscard]] std::string CodeName(grpc::StatusCode code);

}  // namespace tessaryn::shield
