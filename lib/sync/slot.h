// A slot holding one whole value that writers replace and many threads read.
#pragma once

#include <memory>
#include <utility>

#include "lib/sync/annotations.h"
#include "lib/sync/mutex.h"

namespace tessaryn::sync {

// Load returns the current value as one whole; Store and Update replace it in
// one step. A value replaced while a reader holds it stays valid for that
// reader, so T is usually const: readers share it and nobody changes it in
// place. The lock is held only to copy or swap a shared pointer (and, in
// Update, to make the next value), so readers never wait long; a replaced
// value, if the slot held its last reference, is destroyed outside the lock.
// (A lock rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases
// that one's inner lock in load() with relaxed order, a race ThreadSanitizer
// reports.) Thread-safe.
template <typename T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  [[nodiscard]] std::shared_ptr<T> Load() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    value_.swap(value);
  }  // `value`, now the replaced one, goes after the lock is given back.

  // Replaces the value with `next(current)` with no Store in between, and
  // returns the new value; `next` may return `current` to keep it. `next`
  // runs under the slot's lock and must not use this slot.
  template <typename Next>
  std::shared_ptr<T> Update(Next&& next) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::shared_ptr<T> value = std::forward<Next>(next)(std::as_const(value_));
    value_.swap(value);
    std::shared_ptr<T> current = value_;
    lock.unlock();
    return current;
  }

 private:
  mutable Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace tessaryn::sync
