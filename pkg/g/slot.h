// A process-wide slot holding one whole value that writers replace and
// readers share.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tessaryn::g {

// Load returns the current value as one whole; Store replaces it in one
// step. The lock is held only to copy or swap a shared pointer, so readers
// never wait long; a value replaced while a reader holds it stays valid for
// that reader. (libstdc++ 12's std::atomic<std::shared_ptr> releases its
// internal lock in load() with relaxed order, a race ThreadSanitizer reports.)
template <typename T>
class Slot {
 public:
  explicit Slot(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  [[nodiscard]] std::shared_ptr<T> Load() const {
    std::lock_guard lock(valueMu_);
    return value_;
  }

  void Store(std::shared_ptr<T> value) {
    {
      std::lock_guard lock(valueMu_);
      value_.swap(value);
    }
    // The old value, if this was its last owner, is destroyed here, outside
    // the lock.
  }

 private:
  mutable std::mutex valueMu_;
  std::shared_ptr<T> value_;  // guarded by valueMu_
};

}  // namespace tessaryn::g
