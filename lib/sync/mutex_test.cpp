#include "lib/sync/mutex.h"

#include <condition_variable>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

namespace tessaryn::sync {
namespace {

// State a waiter sleeps on, the way the house's tasks do: a
// condition_variable_any wait on a MutexLock that a stop request wakes.
struct Waited {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready GUARDED_BY(mu) = false;
  int wakes GUARDED_BY(mu) = 0;
};

TEST(MutexTest, WaitOnALockIsWokenByNotifyOrStopAndHoldsTheLockAfter) {
  struct Case {
    const char* name;
    bool stop;  // woken by a stop request rather than by `ready`
  };
  const Case kCases[] = {{"notify", false}, {"stop", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Waited w;
    bool sawReady = false;
    bool asleep = false;  // set by the waiter under w.mu just before it waits
    std::jthread waiter([&](std::stop_token stop) {
      MutexLock lock(w.mu);
      asleep = true;
      w.cv.notify_all();
      sawReady = w.cv.wait(lock, stop, [&]() REQUIRES(w.mu) { return w.ready; });
      // The wait took the lock back: this write is ordered with the reads
      // below by it.
      ++w.wakes;
    });
    {
      // Waits until the waiter sleeps (its wait gives the lock up).
      MutexLock lock(w.mu);
      w.cv.wait(lock, [&]() REQUIRES(w.mu) { return asleep; });
      if (!c.stop) w.ready = true;
    }
    if (c.stop) {
      waiter.request_stop();
    } else {
      w.cv.notify_all();
    }
    waiter.join();
    EXPECT_EQ(sawReady, !c.stop);
    MutexLock lock(w.mu);
    EXPECT_EQ(w.wakes, 1);
  }
}

// A lock let go and taken again inside its scope is given back once, at the
// end: the mutex is free after it, and no unlock of a free mutex happens.
TEST(MutexTest, LockReleasedAndRetakenIsReleasedOnceAtScopeEnd) {
  struct Case {
    const char* name;
    bool retake;  // the scope ends with the lock taken again
  };
  const Case kCases[] = {{"retaken", true}, {"left released", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Mutex mu;
    {
      MutexLock lock(mu);
      lock.unlock();
      // Free while let go: another thread can take it.
      std::jthread([&] {
        if (mu.try_lock()) {
          mu.unlock();
        } else {
          ADD_FAILURE() << "held while let go";
        }
      }).join();
      if (c.retake) lock.lock();
    }
    if (mu.try_lock()) {
      mu.unlock();
    } else {
      ADD_FAILURE() << "still held after the scope";
    }
  }
}

}  // namespace
}  // namespace tessaryn::sync
