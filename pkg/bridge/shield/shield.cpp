#include "pkg/bridge/shield/shield.h"

#include <utility>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"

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
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // A target gRPC cannot accept gives a "lame" channel that reports transient
  // failure at once; a usable channel is idle until its first call.
  if (channel == nullptr || channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE ||
      channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return errs::Fail(ErrInvalidTarget().Wrap(target));
  }
  return channel;
}

std::string MaskedShortText(const harrowind::RegisterAppContextRequest& request, const logsafe::Secrets& secrets) {
  harrowind::RegisterAppContextRequest masked = request;
  if (!masked.device_token().empty()) masked.set_device_token(kTokenMask);
  // Secrets, credentials in the endpoint and private keys among the CA texts
  // are masked on the raw texts, and each CA text is cut at its own limit;
  // the text form then escapes every text once, in its own way, and is
  // contained as self-escaped (its line feeds stay "\n").
  masked.set_endpoint(logsafe::Cut(logsafe::Mask(masked.endpoint(), secrets), logsafe::kBodyLimit));
  for (std::string& pem : *masked.mutable_self_signed_ca_pems()) {
    pem = logsafe::Cut(logsafe::Mask(pem, secrets), logsafe::kCALimit);
  }
  const logsafe::Secrets all = request.device_token().empty() ? secrets : secrets.With(request.device_token());
  return logsafe::Contain(masked.ShortDebugString(), logsafe::kLineLimit, all, logsafe::Form::kSelfEscaped);
}

std::string CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    case grpc::StatusCode::DO_NOT_USE:
      break;
  }
  return fmt::format("Code({})", static_cast<int>(code));
}

errs::Error StatusError(const grpc::Status& status, const logsafe::Secrets& secrets) {
  return errs::Error::New(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                      logsafe::Outside(status.error_message(), logsafe::kBodyLimit, secrets)));
}

}  // namespace tessaryn::shield
