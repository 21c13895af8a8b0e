// A guarded task on a thread that its owner holds and joins: the job
// manager's scheduler, daemon job and out-of-turn threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "lib/errs/errs.h"
#include "lib/sync/mutex.h"
#include "lib/sync/thread_name.h"

namespace tessaryn::jobmng {

class GuardedThread {
 public:
  using Body = std::function<void(std::stop_token stop)>;
  using OnEnd = std::function<void()>;

  // Starts `body` on a new thread named `threadName` as a guarded task named
  // `name`: with a non-empty name "<name> started" and "<name> stopped" are logged (module
  // "GO_ROUTINE"), and a failure escaping `body` is logged after the stopped
  // line instead of ending the process. `stop` is requested by RequestStop
  // and by the destructor. `onEnd`, if set, runs on the thread as its very
  // last step, after those lines, on every way out. When no thread can be
  // made, the failure is logged as the task's, neither `body` nor `onEnd`
  // runs, and the error is returned.
  [[nodiscard]] static errs::Result<std::unique_ptr<GuardedThread>> Start(std::string name, sync::ThreadName threadName,
                                                                          Body body, OnEnd onEnd = nullptr);

  // Requests stop and joins. Run on the thread itself (its last owner let it
  // go from inside the task) it cannot wait for its own end: the thread then
  // ends on its own, touching nothing of this object.
  ~GuardedThread();
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;

  void RequestStop() { stop_.request_stop(); }

  // Blocks until the thread has ended. Safe from several threads at once;
  // on the thread itself it returns at once instead of waiting for itself.
  void Join();

  // True when called on this thread before the task's last step is done.
  // Any thread.
  [[nodiscard]] bool IsCurrentThread() const;

  // True once the task has done its last step (`onEnd` included): a join
  // then waits for nothing of the task. Any thread.
  [[nodiscard]] bool Ended() const;

 private:
  // What the thread itself writes; shared so that the thread never touches
  // this object.
  struct Marks {
    std::atomic<std::thread::id> id{};  // the thread's, from before its body to after `onEnd`
    std::atomic<bool> ended{false};     // set by the thread after `onEnd`
  };

  GuardedThread() = default;

  const std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  std::stop_source stop_;
  sync::Mutex joinMu_;
  std::thread thread_ GUARDED_BY(joinMu_);  // once Start has returned
};

}  // namespace tessaryn::jobmng
