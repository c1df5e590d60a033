// Browsing for DNS-SD service instances over multicast DNS.
//
//   auto resolver = ruvo::mdns::Resolver::Create();
//   auto results = std::make_shared<ruvo::Channel<ruvo::mdns::ServiceEntry>>(1);
//   Status s = (*resolver)->Browse("_http._tcp", "local.", deadline, results);
//   while (auto entry = results->Receive()) { ... }   // closed at the deadline
//
// A browse sends a PTR query for the service type on every interface, a
// second one right after, then more after randomised waits (4 s nominal,
// 0.5x to 1.5x, growing by 1.5x up to 60 s) until the first instance is
// delivered; answers are gathered until the deadline. Each instance (a name
// served by one host on one port) is delivered at most once per browse
// (again only after it said goodbye and came back), and only with a
// time-to-live above zero, a port and at least one address. At the deadline
// the browse closes the result channel.
//
// Thread safety: Create may be called from any thread. One browse may run on
// a resolver at a time; the browse runs on a thread of its own that keeps the
// resolver's sockets alive until the deadline, so the caller may drop its
// reference at any time. The browse hands over one result at a time and
// waits for it to be taken: whoever passes the channel must keep receiving
// until it is closed.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/error.h"

namespace ruvo::mdns {

// One resolved service instance.
struct ServiceEntry {
  std::string instance;   // the instance label, e.g. "RestSMS"
  std::string service;    // e.g. "_http._tcp"
  std::string domain;     // e.g. "local."
  std::string host_name;  // the SRV target, e.g. "phone.local."
  int port = 0;
  std::vector<std::string> txt;
  uint32_t ttl = 0;  // seconds, from the PTR record
  std::vector<in_addr> ipv4;
  std::vector<in6_addr> ipv6;    // global addresses before link-local ones
  unsigned interface_index = 0;  // where the answer arrived (the zone of link-local addresses)
};

// The error when the resolver can join the multicast group on no interface
// for one of the two families.
inline constexpr char kNoMulticastInterface[] = "no interface could join the multicast group";

class Resolver {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the sockets and joins 224.0.0.251 and ff02::fb on every interface
  // that is up and multicast-capable. Fails when either family joins none.
  static Result<std::shared_ptr<Resolver>> Create();

  // Starts a browse for `service` in `domain` until `deadline`. Fails when the
  // first query cannot be sent (the channel is then closed at once).
  Status Browse(std::string_view service, std::string_view domain, Clock::time_point deadline,
                const std::shared_ptr<Channel<ServiceEntry>>& results);

  struct State;  // internal

 private:
  explicit Resolver(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ruvo::mdns
