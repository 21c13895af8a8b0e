// Client of the shield agent's ShieldCtrlService (schema ShieldCtrlService.proto).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include <grpcpp/grpcpp.h>

#include "lib/errs/errs.h"
#include "pkg/bridge/shield/ShieldCtrlService.grpc.pb.h"

namespace tessaryn::shield {

inline constexpr const char* kShieldTarget = "127.0.0.1:31056";

// Holds a channel it does not own. One unary call per method; status errors
// are returned unchanged.
class shieldCtrlServiceClient {
 public:
  explicit shieldCtrlServiceClient(std::shared_ptr<grpc::Channel> cc);
  [[nodiscard]] grpc::Status GetShieldStatus(grpc::ClientContext* ctx, const google::protobuf::Empty& in,
                                             harrowind::GetShieldStatusResponse* out);
  [[nodiscard]] grpc::Status RegisterAppContext(grpc::ClientContext* ctx, const harrowind::RegisterAppContextRequest& in,
                                                harrowind::RegisterAppContextResponse* out);

 private:
  std::shared_ptr<grpc::Channel> cc_;
};

// A non-blocking plaintext channel to `target` (the proxy disabled for it).
[[nodiscard]] errs::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& target);

}  // namespace tessaryn::shield
