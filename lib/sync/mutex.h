// A mutex and its scoped lock that Clang's thread-safety analysis can follow
// (libstdc++'s std::mutex carries no capability attributes).
#pragma once

#include <mutex>

#include "lib/sync/annotations.h"

namespace tessaryn::sync {

// std::mutex as a capability. Lockable, so std::condition_variable_any can
// wait on it or on a MutexLock of it.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds `mu` from construction to destruction. It may let go for a while and
// take it again (unlock, lock), which is what
// std::condition_variable_any::wait does with it while it sleeps; a lambda
// it is given as predicate says REQUIRES(mu) so the analysis knows the lock
// is held there.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

}  // namespace tessaryn::sync
