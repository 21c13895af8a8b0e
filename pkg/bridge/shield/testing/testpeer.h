// Test peers of the shield agent: a ShieldCtrlService server from the same
// schema that records what it receives and answers as told, and a bare TCP
// listener that shows whether anyone tried to connect at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "lib/errs/errs.h"
#include "pkg/bridge/shield/ShieldCtrlService.grpc.pb.h"

namespace tessaryn::shield::testing {

class TestPeer {
 public:
  enum class Answer {
    kSuccess,  // success = true
    kFailure,  // success = false with the configured message
    kStall,    // no answer until the call is cancelled (or the peer stops)
  };

  // Called on a gRPC thread for each registration, after it was recorded.
  using RequestHook = std::function<void(const harrowind::RegisterAppContextRequest&)>;

  // Serves on `address` ("127.0.0.1:0" picks a free port; see Port()).
  [[nodiscard]] static errs::Result<std::unique_ptr<TestPeer>> Start(const std::string& address,
                                                                     RequestHook hook = nullptr);
  // Stops serving; calls still stalled are cancelled first.
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  // "127.0.0.1:<port>".
  [[nodiscard]] std::string Target() const;

  void AnswerSuccess();
  void AnswerFailure(std::string message);
  void Stall();

  // Every registration received, in arrival order.
  [[nodiscard]] std::vector<harrowind::RegisterAppContextRequest> Requests() const;
  // Number of GetShieldStatus calls received.
  [[nodiscard]] std::size_t StatusCalls() const;
  // Waits until at least `n` registrations have arrived; false on timeout.
  [[nodiscard]] bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  struct State;  // shared with the service's handlers

 private:
  TestPeer() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A TCP socket listening on 127.0.0.1 that never accepts: a connection
// attempt to it stays pending, so a test can see whether one was made.
class ListenProbe {
 public:
  [[nodiscard]] static errs::Result<std::unique_ptr<ListenProbe>> Start();
  ~ListenProbe();
  ListenProbe(const ListenProbe&) = delete;
  ListenProbe& operator=(const ListenProbe&) = delete;

  [[nodiscard]] int Port() const { return port_; }
  [[nodiscard]] std::string Target() const;
  // True when a connection is waiting to be accepted (checked without waiting).
  [[nodiscard]] bool HasPendingConnection() const;

 private:
  ListenProbe(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

}  // namespace tessaryn::shield::testing
