// The pushes the receive endpoint has handled, for whoever shows, counts or
// announces them: the listener stores a push, then tells every subscriber
// what it stored and how the push ended. Nothing flows back: a subscriber
// cannot hold up the phone's answer, which was given before it is told.
//
//   PushEvents pushes;
//   int token = pushes.Subscribe({.received = [](...) {...}, .handled = [](...) {...}});
//   StartIncoming(address, StoreProcessRaw(store), pushes);
//   ...
//   pushes.Unsubscribe(token);
//
// Thread safety: every method may be called from any thread. Subscribers run
// on the endpoint's connection threads, several at once, and must not block
// (hand the work on). Unsubscribe does not wait for a call that is under
// way.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/mutex.h"

namespace ruvo::restsms {

class PushEvents {
 public:
  // A message the store has just taken: (sender number, time of receipt,
  // text). A repeat of a stored one is not told again.
  using ReceivedFunc = std::function<void(
      const std::string& from, std::chrono::system_clock::time_point at, const std::string& text)>;
  // How one push ended: no error when it is stored (or was already), else
  // the store's error. Told after `received`, for every push.
  using HandledFunc = std::function<void(const Status& outcome)>;

  struct Subscriber {
    ReceivedFunc received = nullptr;  // may be empty
    HandledFunc handled = nullptr;    // may be empty
  };

  // Returns the token that Unsubscribe takes.
  int Subscribe(Subscriber subscriber) EXCLUDES(mu_) {
    auto shared = std::make_shared<const Subscriber>(std::move(subscriber));
    MutexLock lock(mu_);
    subscribers_.emplace(++last_token_, std::move(shared));
    return last_token_;
  }
  void Unsubscribe(int token) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    subscribers_.erase(token);
  }

  void Received(const std::string& from, std::chrono::system_clock::time_point at,
                const std::string& text) const EXCLUDES(mu_) {
    for (const auto& subscriber : Current()) {
      if (subscriber->received) subscriber->received(from, at, text);
    }
  }
  void Handled(const Status& outcome) const EXCLUDES(mu_) {
    for (const auto& subscriber : Current()) {
      if (subscriber->handled) subscriber->handled(outcome);
    }
  }

 private:
  // A copy, so that no lock is held while subscribers run.
  std::vector<std::shared_ptr<const Subscriber>> Current() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<std::shared_ptr<const Subscriber>> current;
    current.reserve(subscribers_.size());
    for (const auto& [token, subscriber] : subscribers_) current.push_back(subscriber);
    return current;
  }

  mutable Mutex mu_;
  int last_token_ GUARDED_BY(mu_) = 0;
  std::map<int, std::shared_ptr<const Subscriber>> subscribers_ GUARDED_BY(mu_);
};

}  // namespace ruvo::restsms
