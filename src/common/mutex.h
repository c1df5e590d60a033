// A mutex, its scoped lock and a condition variable that clang's
// thread-safety analysis knows (see common/thread_annotations.h): members
// marked GUARDED_BY(mu_) can then only be touched with mu_ held, and the build
// fails otherwise. With GCC they are plain std::mutex and
// std::condition_variable.
//
//   Mutex mu_;
//   CondVar changed_;
//   bool ready_ GUARDED_BY(mu_) = false;
//
//   void WaitReady() EXCLUDES(mu_) {
//     MutexLock lock(mu_);
//     while (!ready_) changed_.Wait(mu_);
//   }
//
// Waits are written as loops around CondVar::Wait rather than with predicate
// lambdas: the analysis checks a lambda as a function of its own that holds
// no lock.
//
// State that a lock guards but that the analysis cannot follow to it (a lock
// taken in one call and let go of in another, a callback run under a lock)
// is still declared GUARDED_BY; the function that touches it calls
// AssertHeld first, which checks at run time that the calling thread holds
// the lock and tells the analysis so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/thread_annotations.h"

namespace ruvo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  bool TryLock() TRY_ACQUIRE(true) {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }

  // Ends the process when the calling thread does not hold the mutex; from
  // here on the analysis takes it as held.
  void AssertHeld() const ASSERT_CAPABILITY(this) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      std::fputs("Mutex::AssertHeld: the calling thread does not hold the mutex\n", stderr);
      std::abort();
    }
  }

 private:
  friend class CondVar;
  std::mutex mu_;
  // The thread that holds mu_ (an empty id while none does). Only the holder
  // writes its own id, so a thread reads its own id here exactly when it
  // holds the mutex; relaxed order suffices for that.
  std::atomic<std::thread::id> owner_{};
};

// Holds a Mutex from construction to destruction; Unlock and Lock let go of
// it and take it again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable used with a Mutex. Each Wait unlocks the mutex while
// it sleeps and holds it again when it returns; it may return spuriously, so
// callers wait in a loop over their condition.
class CondVar {
 public:
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
    cv_.wait(lock);
    mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock.release();
  }
  // Returns false when `deadline` passed.
  template <typename Clock, typename Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    mu.owner_.store(std::thread::id(), std::memory_order_relaxed);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    mu.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    lock.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace ruvo
