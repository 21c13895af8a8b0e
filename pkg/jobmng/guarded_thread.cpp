#include "pkg/jobmng/guarded_thread.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "lib/loglines/loglines.h"
#include "pkg/log/log.h"

namespace tessaryn::jobmng {
namespace {

// The error text a failure carries, or nothing for a failure of another type.
std::optional<std::string> FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const errs::Error& e) {
    return e.Text();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

// A failure that escaped a task is logged, never let end the process.
void LogFailure(const std::exception_ptr& failure) {
  if (auto text = FailureText(failure)) log::GoRoutine().Log(log::Level::kError, std::move(*text));
}

// Runs `body` with the task's lines around it: "<name> started", "<name>
// stopped" on every way out (none for an empty name), then the failure that
// escaped it, if any.
void RunGuarded(const std::function<void()>& body, const std::string& name) {
  if (!name.empty()) log::GoRoutine().Infof("{}{}", name, loglines::kTaskStartedSuffix);
  std::exception_ptr failure;
  try {
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!name.empty()) log::GoRoutine().Infof("{}{}", name, loglines::kTaskStoppedSuffix);
  if (failure) LogFailure(failure);
}

}  // namespace

errs::Result<std::unique_ptr<GuardedThread>> GuardedThread::Start(std::string name, sync::ThreadName threadName,
                                                                  Body body, OnEnd onEnd) {
  std::unique_ptr<GuardedThread> guarded(new GuardedThread());
  try {
    // Nobody else sees the object yet; the lock only keeps the field's rule.
    sync::MutexLock lock(guarded->joinMu_);
    guarded->thread_ = std::thread([marks = guarded->marks_, stop = guarded->stop_.get_token(), name = std::move(name),
                                    threadName, body = std::move(body), onEnd = std::move(onEnd)] {
      sync::NameThisThread(threadName);
      marks->id.store(std::this_thread::get_id());
      RunGuarded([&] { body(stop); }, name);
      if (onEnd) onEnd();
      // The system hands an ended thread's id to new threads.
      marks->id.store(std::thread::id());
      marks->ended.store(true);
    });
  } catch (const std::system_error& e) {
    LogFailure(std::current_exception());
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
