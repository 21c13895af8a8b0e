#include "pkg/bridge/shield/shield.h"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "lib/logsafe/logsafe.h"

namespace tessaryn::shield {
namespace {

// A field masked and escaped on its own; the line it goes into is cut.
constexpr std::size_t kUncut = std::numeric_limits<std::size_t>::max();

}  // namespace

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

std::string MaskedShortText(const harrowind::RegisterAppContextRequest& request) {
  harrowind::RegisterAppContextRequest masked = request;
  if (!masked.device_token().empty()) masked.set_device_token(kTokenMask);
  // Credentials in the endpoint and private keys pasted among the CA texts
  // are masked on the raw texts, before the text form escapes their line
  // feeds; the whole line is then bounded.
  if (!masked.endpoint().empty()) masked.set_endpoint(logsafe::Contain(masked.endpoint(), kUncut));
  for (std::string& pem : *masked.mutable_self_signed_ca_pems()) pem = logsafe::Contain(pem, kUncut);
  const std::string_view token = request.device_token();
  const std::span<const std::string_view> extra(&token, token.empty() ? 0 : 1);
  return logsafe::Contain(masked.ShortDebugString(), logsafe::kDefaultLimit, extra);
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

errs::Error StatusError(const grpc::Status& status, std::span<const std::string_view> secrets) {
  return errs::Error::New(fmt::format("rpc error: code = {} desc = {}", CodeName(status.error_code()),
                                      logsafe::Contain(status.error_message(), logsafe::kDefaultLimit, secrets)));
}

}  // namespace tessaryn::shield
