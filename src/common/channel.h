// A bounded multi-producer, multi-consumer queue, the way tasks hand values
// to each other (for example log lines to the status line).
//
// Thread-safe. Send blocks while the queue is full; Receive blocks while it is
// empty; SendReplacingOldest and TryReceive never block. After Close, Send drops its value and returns false, and Receive
// drains what is left, then returns nullopt.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "common/mutex.h"

namespace ruvo {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Send(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && queue_.size() >= capacity_) not_full_.Wait(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(value));
    not_empty_.NotifyOne();
    return true;
  }

  // Non-blocking: when the queue is full, its oldest value is dropped to make
  // room. False, and the value dropped, only after Close.
  bool SendReplacingOldest(T value) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (closed_) return false;
    if (queue_.size() >= capacity_) queue_.pop_front();
    queue_.push_back(std::move(value));
    not_empty_.NotifyOne();
    return true;
  }

  std::optional<T> Receive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!closed_ && queue_.empty()) not_empty_.Wait(mu_);
    return PopLocked();
  }

  // Non-blocking: a value if one is queued.
  std::optional<T> TryReceive() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return PopLocked();
  }

  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    not_full_.NotifyAll();
    not_empty_.NotifyAll();
  }

  size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() REQUIRES(mu_) {
    if (queue_.empty()) return std::nullopt;
    T value = std::move(queue_.front());
    queue_.pop_front();
    not_full_.NotifyOne();
    return value;
  }

  const size_t capacity_;
  Mutex mu_;
  CondVar not_full_;
  CondVar not_empty_;
  std::deque<T> queue_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ruvo
