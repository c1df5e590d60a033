// What one browse has heard: a record cache and the set of instances already
// delivered. Pure logic with the time passed in, so it is tested without
// sockets or clocks.
//
// Not thread-safe: owned by the browse's thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "mdns/browser.h"
#include "mdns/message.h"

namespace ruvo::mdns {

class BrowseState {
 public:
  using Clock = std::chrono::steady_clock;

  // `service_name` is the full service name, e.g. _http._tcp.local.
  BrowseState(Name service_name, std::string service, std::string domain);

  // Takes in the answer and additional records of a response from `sender`
  // (an address text) that arrived on `interface_index` at `now`. Returns the
  // instances that became complete and were not delivered yet; they count as
  // delivered from now on. An instance is identified by its name, the host
  // its SRV record names and its port.
  std::vector<ServiceEntry> Add(const Message& response, const std::string& sender,
                                unsigned interface_index, Clock::time_point now);

  // The PTR records still valid for more than half their TTL, for known-answer
  // suppression in the next query.
  std::vector<Record> KnownAnswers(Clock::time_point now) const;

  bool delivered_any() const { return delivered_any_; }

 private:
  struct Cached {
    Record record;
    std::string sender;
    unsigned interface_index = 0;
    Clock::time_point received;
  };

  void Insert(const Record& record, const std::string& sender, unsigned interface_index,
              Clock::time_point now);
  void Expire(Clock::time_point now);
  bool Resolve(const Cached& ptr, ServiceEntry& out) const;

  Name service_name_;
  std::string service_;
  std::string domain_;
  std::vector<Cached> cache_;
  // An instance is one name served by one host on one port: two phones that
  // both call themselves "RestSMS" are two instances.
  struct Delivered {
    Name instance;
    std::string host;
    int port;
  };
  std::vector<Delivered> delivered_;
  bool delivered_any_ = false;
};

}  // namespace ruvo::mdns
