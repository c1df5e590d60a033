/*
 * Tracks each connection in entries_, keyed by the caller's pointer, from Started to Closed,
 * holding a duplicated socket, a waiting start and a deadline. Started, Arrived and Finished move
 * these times under mu_. Started and Finished wake the watchdog through changed_, and Started also
 * enforces the budget. Watch runs on its own thread: it shuts every overdue socket, then sleeps
 * until the earliest remaining deadline or the next change.
 */
#include "restsms/request_deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace ruvo::restsms {

RequestDeadlines::RequestDeadlines(std::chrono::milliseconds limit, unsigned budget)
    : limit_(limit), budget_(budget) {
  // The watchdog thread exists only with a positive limit. A budget alone is enforced inside
  // Started and needs no thread.
  if (limit_.count() > 0) watchdog_ = std::thread([this] { Watch(); });
}

RequestDeadlines::~RequestDeadlines() {
  {
    MutexLock lock(mu_);
    // stopping_ is set under the lock so that Watch cannot miss it between its check and its wait.
    stopping_ = true;
  }
  changed_.NotifyAll();
  // The join comes before the duplicates are closed, so the watchdog can never shut down a
  // descriptor that has already been closed.
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& [key, entry] : entries_) {
    if (entry.fd >= 0) ::close(entry.fd);
  }
}

void RequestDeadlines::Started(const void* key, int fd) {
  if (!active() || fd < 0) return;
  // Without a duplicate the connection simply has no deadline.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;
  {
    MutexLock lock(mu_);
    Entry& entry = entries_[key];
    // If the same key starts again, the previous duplicate is closed rather than leaked.
    if (entry.fd >= 0) ::close(entry.fd);
    const Clock::time_point now = Clock::now();
    entry = Entry{.fd = copy,
                  .waiting_since = now,
                  .deadline = limit_.count() > 0 ? now + limit_ : Clock::time_point::max()};
    KeepBudget(key);
  }
  changed_.NotifyAll();
}

void RequestDeadlines::KeepBudget(const void* key) {
  if (budget_ == 0) return;
  size_t open = 0;
  // The count includes the connection just started, so with budget 2 a third open connection
  // triggers one shutdown.
  for (const auto& [k, entry] : entries_) open += entry.shut ? 0 : 1;
  if (open <= budget_) return;
  Entry* victim = nullptr;
  for (auto& [k, entry] : entries_) {
    // Skipped: the new connection itself, connections already shut, and connections whose request
    // has arrived (waiting_since is max). For example, if A has waited 10 s, B is being handled
    // and C is new, A is chosen.
    if (k == key || entry.shut || entry.waiting_since == Clock::time_point::max()) continue;
    if (victim == nullptr || entry.waiting_since < victim->waiting_since) victim = &entry;
  }
  if (victim == nullptr) victim = &entries_[key];
  ::shutdown(victim->fd, SHUT_RDWR);
  victim->shut = true;
}

void RequestDeadlines::Arrived(const void* key) {
  MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second.deadline = Clock::time_point::max();
    it->second.waiting_since = Clock::time_point::max();
  }
}

void RequestDeadlines::Finished(const void* key) {
  {
    MutexLock lock(mu_);
    auto it = entries_.find(key);
    // A shut connection never receives a fresh deadline.
    if (it == entries_.end() || it->second.shut) return;
    const Clock::time_point now = Clock::now();
    it->second.waiting_since = now;
    // Without a limit the deadline stays at max, but waiting_since is still refreshed so the
    // budget can rank the connection.
    if (limit_.count() > 0) it->second.deadline = now + limit_;
  }
  changed_.NotifyAll();
}

void RequestDeadlines::Closed(const void* key) {
  MutexLock lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // Closing under the lock keeps the watchdog from shutting a duplicate after it is closed.
    if (it->second.fd >= 0) ::close(it->second.fd);
    entries_.erase(it);
  }
}

void RequestDeadlines::Watch() {
  MutexLock lock(mu_);
  while (!stopping_) {
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    for (auto& [key, entry] : entries_) {
      if (entry.shut) continue;
      if (entry.deadline <= now) {
        // Both directions: the connection's thread wakes up to the end of
        // the stream, and a client still sending gets a reset.
        ::shutdown(entry.fd, SHUT_RDWR);
        entry.shut = true;
      } else {
        next = std::min(next, entry.deadline);
      }
    }
    // With no deadline pending, the watchdog sleeps until Started or Finished notifies. A deadline
    // that Arrived cleared merely wakes it once, and the loop then recomputes.
    if (next == Clock::time_point::max()) {
      changed_.Wait(mu_);
    } else {
      changed_.WaitUntil(mu_, next);
    }
  }
}

}  // namespace ruvo::restsms
