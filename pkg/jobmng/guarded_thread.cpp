#include "pkg/jobmng/guarded_thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include "pkg/helper/gorecover.h"

namespace tessaryn::jobmng {

errs::Result<std::unique_ptr<GuardedThread>> GuardedThread::Start(std::string name, Body body, OnEnd onEnd) {
  std::unique_ptr<GuardedThread> guarded(new GuardedThread());
  try {
    // Nobody else sees the object yet; the lock only keeps the field's rule.
    sync::MutexLock lock(guarded->joinMu_);
    guarded->thread_ = std::thread([marks = guarded->marks_, stop = guarded->stop_.get_token(), name = std::move(name),
                                    body = std::move(body), onEnd = std::move(onEnd)] {
      marks->id.store(std::this_thread::get_id());
      helper::RunGuarded([&] { body(stop); }, name);
      if (onEnd) onEnd();
      // The system hands an ended thread's id to new threads.
      marks->id.store(std::thread::id());
      marks->ended.store(true);
    });
  } catch (const std::system_error& e) {
    helper::Recover(std::current_exception());
    return errs::Fail(errs::FromErrno(e.code().value(), "failed to start a thread"));
  }
  return guarded;
}

GuardedThread::~GuardedThread() {
  RequestStop();
  sync::MutexLock lock(joinMu_);
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void GuardedThread::Join() {
  if (IsCurrentThread()) return;
  sync::MutexLock lock(joinMu_);
  if (thread_.joinable()) thread_.join();
}

bool GuardedThread::IsCurrentThread() const { return marks_->id.load() == std::this_thread::get_id(); }

bool GuardedThread::Ended() const { return marks_->ended.load(); }

}  // namespace tessaryn::jobmng
