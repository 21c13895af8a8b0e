// Fixed-capacity containers of the dispatcher: a first-in-first-out ring that
// refuses new items when full, and a pool that keeps a bounded number of idle
// items. Neither ever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/sync/mutex.h"

namespace tessaryn::ipc {

// A bounded FIFO ring of owned items whose overflow policy is to discard the
// new item (the caller keeps it). Not synchronized: its owner's lock guards it.
template <typename T>
class DiscardNewQueue {
 public:
  explicit DiscardNewQueue(std::size_t capacity) : ring_(capacity) {}

  // Takes `item` when there is room; otherwise leaves it with the caller,
  // counts it as dropped and returns false.
  [[nodiscard]] bool TryPush(std::unique_ptr<T>& item) {
    if (count_ == ring_.size()) {
      ++dropped_;
      return false;
    }
    ring_[(head_ + count_) % ring_.size()] = std::move(item);
    ++count_;
    return true;
  }

  // The oldest item, or null when empty.
  [[nodiscard]] std::unique_ptr<T> TryPop() {
    if (count_ == 0) return nullptr;
    std::unique_ptr<T> item = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return item;
  }

  [[nodiscard]] bool Empty() const { return count_ == 0; }
  [[nodiscard]] std::size_t Size() const { return count_; }
  [[nodiscard]] std::uint64_t Dropped() const { return dropped_; }

 private:
  std::vector<std::unique_ptr<T>> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::uint64_t dropped_ = 0;
};

// A pool of owned items. Get returns an idle item or a new value-initialized
// one; Put keeps at most `maxIdle` idle items and frees the rest.
// Thread-safe.
template <typename T>
class BoundedPool {
 public:
  explicit BoundedPool(std::size_t maxIdle) : maxIdle_(maxIdle) { idle_.reserve(maxIdle); }

  [[nodiscard]] std::unique_ptr<T> Get() EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> item = std::move(idle_.back());
        idle_.pop_back();
        return item;
      }
    }
    return std::make_unique<T>();
  }

  void Put(std::unique_ptr<T> item) EXCLUDES(mu_) {
    if (item == nullptr) return;
    sync::MutexLock lock(mu_);
    if (idle_.size() < maxIdle_) idle_.push_back(std::move(item));
  }

  [[nodiscard]] std::size_t Idle() const EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return idle_.size();
  }

 private:
  const std::size_t maxIdle_;
  mutable sync::Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ GUARDED_BY(mu_);
};

}  // namespace tessaryn::ipc
