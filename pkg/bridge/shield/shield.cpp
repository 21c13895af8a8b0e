#include "pkg/bridge/shield/shield.h"

#include <utility>

#include <fmt/format.h>

namespace tessaryn::shield {

shieldCtrlServiceClient::shieldCtrlServiceClient(std::shared_ptr<grpc::ChannelInterface> cc)
    : stub_(harrowind::ShieldCtrlService::NewStub(std::move(cc))) {}

CallResult<harrowind::GetShieldStatusResponse> shieldCtrlServiceClient::GetShieldStatus(
    grpc::ClientContext* ctx, const google::protobuf::Empty& in) {
  harrowind::GetShieldStatusResponse out;
  grpc::Status status = stub_->GetShieldStatus(ctx, in, &out);
  if (!status.ok()) return std::unexpected(std::move(status));
  return out;
}

CallResult<harrowind::RegisterAppContextResponse> shieldCtrlServiceClient::RegisterAppContext(
    grpc::ClientContext* ctx, const harrowind::RegisterAppContextRequest& in) {
  harrowind::RegisterAppContextResponse out;
  grpc::Status status = stub_->RegisterAppContext(ctx, in, &out);
  if (!status.ok()) return std::unexpected(std::move(status));
  return out;
}

const errs::Error& ErrInvalidTarget() {
  static const errs::Error err = errs::Error::New("invalid shield target");
  return err;
}

errs::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target) {
  grpc::ChannelArguments args;
  // gRPC honours http_proxy/https_proxy/grpc_proxy; a desktop's corporate
  // proxy must never carry a call meant for loopback.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A subchannel of the process-wide pool may outlive its channel; a pool of
  // the channel's own goes with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // A target gRPC cannot accept gives a "lame" channel that reports transient
  // failure at once; a usable channel is idle until its first call.
  if (channel == nullptr || channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE ||
      channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return errs::Fail(ErrInvalidTarget().Wrap(target));
  }
  return channel;
}

std::string MaskedShortText(const harrowind::RegisterAppContextRequest& request) {
  if (request.device_token().empty()) return request.ShortDebugString();
  harrowind::RegisterAppContextRequest masked = request;
  masked.set_device_token(kTokenMask);
  return masked.ShortDebugString();
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    case grpc::StatusCode::DO_NOT_USE: break;
  }
  return fmt::format("Code({})", static_cast<int>(code));
}

errs::Error StatusError(const grpc::Status& status) {
  return errs::Error::New(
      fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()), status.error_message()));
}

}  // namespace tessaryn::shield
