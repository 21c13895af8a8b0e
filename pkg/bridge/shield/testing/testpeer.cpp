/*
 * Runs an in-process gRPC server that stands in for the shield agent, and a bare listening socket
 * that never accepts. Test threads choose the next answer and read what was received, while gRPC
 * threads run the handlers; both sides meet in one mutex-guarded State. A registration is recorded
 * first, then waiters are woken, then the hook runs, and the answer is sent last. The socket probe
 * shares nothing with the server and leaves its connections in the kernel's queue.
 */
#include "pkg/bridge/shield/testing/testpeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "lib/sync/mutex.h"

namespace tessaryn::shield::testing {

struct TestPeer::State {
  // Called without `mu`, which is sound only while nothing assigns it once the server has started.
  RequestHook hook;  // set before serving, read-only afterwards
  mutable sync::Mutex mu;
  mutable std::condition_variable_any arrived;
  Answer answer GUARDED_BY(mu) = Answer::kSuccess;
  std::string failureMessage GUARDED_BY(mu);
  std::vector<harrowind::RegisterAppContextRequest> requests GUARDED_BY(mu);
  std::size_t statusCalls GUARDED_BY(mu) = 0;
};

namespace {

// Answers once the call is cancelled by the client, by its deadline or by
// the server's shutdown.
class StallReactor final : public grpc::ServerUnaryReactor {
 public:
  // Finish leads to OnDone, which frees the reactor, so nothing may touch it after this call.
  void OnCancel() override { Finish(grpc::Status::CANCELLED); }
  void OnDone() override { delete this; }
};

class PeerService final : public harrowind::ShieldCtrlService::CallbackService {
 public:
  explicit PeerService(std::shared_ptr<TestPeer::State> state) : state_(std::move(state)) {}

  // Succeeds whatever answer is configured: Stall and AnswerFailure affect registrations only.
  grpc::ServerUnaryReactor* GetShieldStatus(grpc::CallbackServerContext* ctx, const google::protobuf::Empty*,
                                            harrowind::GetShieldStatusResponse* out) override {
    {
      sync::MutexLock lock(state_->mu);
      ++state_->statusCalls;
    }
    out->set_success(true);
    // Marks the submessage as present though its fields keep their defaults.
    out->mutable_linux_status();
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  grpc::ServerUnaryReactor* RegisterAppContext(grpc::CallbackServerContext* ctx,
                                               const harrowind::RegisterAppContextRequest* in,
                                               harrowind::RegisterAppContextResponse* out) override {
    TestPeer::Answer answer;
    std::string message;
    {
      // Recording the request and copying the answer under one lock ties them together: a later
      // change of answer applies from the next registration on.
      sync::MutexLock lock(state_->mu);
      state_->requests.push_back(*in);
      answer = state_->answer;
      message = state_->failureMessage;
    }
    state_->arrived.notify_all();
    // Runs with `mu` released, so a hook may call AnswerFailure or Requests without deadlock.
    // WaitForRequests can return before the hook has finished.
    if (state_->hook) state_->hook(*in);
    if (answer == TestPeer::Answer::kStall) return new StallReactor();
    // A refusal travels in the response body; the gRPC status is still OK.
    out->set_success(answer == TestPeer::Answer::kSuccess);
    if (answer == TestPeer::Answer::kFailure) out->set_message(message);
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  std::shared_ptr<TestPeer::State> state_;
};

const errs::Error& ErrPeer() {
  static const errs::Error err = errs::Error::New("test peer failed to start");
  return err;
}

}  // namespace

errs::Result<std::unique_ptr<TestPeer>> TestPeer::Start(const std::string& address, RequestHook hook) {
  std::unique_ptr<TestPeer> peer(new TestPeer());
  peer->state_ = std::make_shared<State>();
  peer->state_->hook = std::move(hook);
  peer->service_ = std::make_unique<PeerService>(peer->state_);
  grpc::ServerBuilder builder;
  // gRPC servers share ports by default (SO_REUSEPORT); a peer must own its
  // port, or a second one would silently take half the calls.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // BuildAndStart fills in `port_`: the port picked when the address asks for 0, or 0 when binding
  // failed.
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &peer->port_);
  builder.RegisterService(peer->service_.get());
  peer->server_ = builder.BuildAndStart();
  if (peer->server_ == nullptr || peer->port_ == 0) return errs::Fail(ErrPeer().Wrap("listen on " + address));
  return peer;
}

TestPeer::~TestPeer() {
  if (server_ != nullptr) {
    // A deadline already passed cancels the calls still stalled.
    server_->Shutdown(std::chrono::system_clock::now());
    // Handlers use the service through a raw pointer, so it must outlive every running call.
    server_->Wait();
  }
}

std::string TestPeer::Target() const { return "127.0.0.1:" + std::to_string(port_); }

void TestPeer::AnswerSuccess() {
  sync::MutexLock lock(state_->mu);
  state_->answer = Answer::kSuccess;
}

void TestPeer::AnswerFailure(std::string message) {
  sync::MutexLock lock(state_->mu);
  state_->answer = Answer::kFailure;
  state_->failureMessage = std::move(message);
}

// Calls already stalled stay so when the answer is changed later; only cancellation ends them.
void TestPeer::Stall() {
  sync::MutexLock lock(state_->mu);
  state_->answer = Answer::kStall;
}

std::vector<harrowind::RegisterAppContextRequest> TestPeer::Requests() const {
  sync::MutexLock lock(state_->mu);
  return state_->requests;
}

std::size_t TestPeer::StatusCalls() const {
  sync::MutexLock lock(state_->mu);
  return state_->statusCalls;
}

// `n` counts from the peer's start, not from this call: with 2 already recorded, waiting for one
// more takes n = 3. The count is tested before any waiting, so an arrival before the call is not
// missed.
bool TestPeer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout, [&]() REQUIRES(state_->mu) { return state_->requests.size() >= n; });
}

errs::Result<std::unique_ptr<ListenProbe>> ListenProbe::Start() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Fail(errs::FromErrno(errno, "socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Once listening, the kernel completes handshakes itself, so clients connect without an accept.
  // getsockname then reads back the port chosen for 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Taken before close, which may overwrite errno.
    errs::Error err = errs::FromErrno(errno, "listen probe");
    ::close(fd);
    return errs::Fail(std::move(err));
  }
  return std::unique_ptr<ListenProbe>(new ListenProbe(fd, ntohs(addr.sin_port)));
}

ListenProbe::~ListenProbe() { ::close(fd_); }

std::string ListenProbe::Target() const { return "127.0.0.1:" + std::to_string(port_); }

// A listening socket polls readable when a connection is queued; polling does not remove it.
bool ListenProbe::HasPendingConnection() const {
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace tessaryn::shield::testing
