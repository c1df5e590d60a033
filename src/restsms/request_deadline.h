// The request deadline of the HTTP server: a request must arrive whole
// within a fixed time from the start of its connection (or, on a kept-alive
// connection, from the end of the previous request). A client that drips a
// byte now and then never trips an idle time-out; this closes its
// connection anyway, so that it cannot hold a connection slot for long.
//
// The server reports each connection's start and end, the moment a request
// has arrived whole (the deadline is off while the handler runs) and the end
// of each request (the next one gets a fresh deadline). A watchdog thread
// shuts down the socket of a connection whose deadline has passed; the
// connection's own thread then sees the end of the stream and closes it.
// The watchdog holds a duplicate of each socket until the connection ends,
// so it never acts on a descriptor number that was closed and reused.
//
// It also keeps the connection budget. When a connection starts while
// `budget` others are open, the one that has waited longest for its request
// (counted from its start, or from the end of its previous request) is shut
// to admit it. A phone's push arrives whole within milliseconds, so the
// connection that has waited longest is the one least likely to be a phone
// and the one that has held its slot longest for nothing; a connection whose
// request has arrived (its handler runs, or its reply is on the way) is never
// chosen. When every other connection has its request, the new one is shut.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <thread>

#include "common/mutex.h"

namespace ruvo::restsms {

class RequestDeadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit` zero or less: no deadline. `budget` zero: no budget. With
  // neither, the members do nothing.
  explicit RequestDeadlines(std::chrono::milliseconds limit, unsigned budget = 0);
  ~RequestDeadlines();  // stops the watchdog, releases the duplicates
  RequestDeadlines(const RequestDeadlines&) = delete;
  RequestDeadlines& operator=(const RequestDeadlines&) = delete;

  // A connection on socket `fd` started; `key` names it until Closed.
  void Started(const void* key, int fd);
  // The connection's current request has arrived whole.
  void Arrived(const void* key);
  // The connection's request ended; the next one has the whole limit.
  void Finished(const void* key);
  // The connection ended.
  void Closed(const void* key);

 private:
  struct Entry {
    int fd = -1;  // a duplicate of the connection's socket
    // Since when it waits for its request; max while a request is handled.
    Clock::time_point waiting_since = Clock::time_point::max();
    Clock::time_point deadline = Clock::time_point::max();
    bool shut = false;
  };
  bool active() const { return limit_.count() > 0 || budget_ > 0; }
  // Shuts a connection to keep the open ones within the budget once `key`
  // has started.
  void KeepBudget(const void* key) REQUIRES(mu_);
  void Watch() EXCLUDES(mu_);

  const std::chrono::milliseconds limit_;
  const unsigned budget_;
  Mutex mu_;
  CondVar changed_;
  std::map<const void*, Entry> entries_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread watchdog_;
};

}  // namespace ruvo::restsms
