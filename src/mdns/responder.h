// Advertising a DNS-SD service instance over multicast DNS.
//
//   auto responder = ruvo::mdns::Responder::Register(
//       {.instance = "RestSMS", .service = "_http._tcp", .port = 8090});
//   if (!responder.ok()) { ... responder.error().message() ... }
//   ...
//   (*responder)->Shutdown();   // goodbye (TTL 0), sockets closed
//
// Register opens its own sockets on port 5353 (shared with any other
// responder on the machine), then probes for the instance name, announces the
// records twice and answers queries for the service type, the instance and
// the host until Shutdown. All of that runs on a thread the responder owns.
//
// Records: PTR <service>.<domain> -> <instance>.<service>.<domain>, SRV and
// TXT for the instance, A and AAAA for the host, and the DNS-SD service
// enumeration PTR; every record carries `ttl` seconds.
//
// Thread safety: Register may be called from any thread, any number of times.
// Shutdown and the destructor may be called from any thread; Shutdown is
// idempotent and returns once the goodbye has been sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace ruvo::mdns {

struct Service {
  std::string instance = {};  // a single label, e.g. "ruvo"
  std::string service = {};   // e.g. "_http._tcp"
  std::string domain = "local.";
  int port = 0;                       // 0 makes Register fail with "Missing port"
  std::vector<std::string> txt = {};  // "key=value" strings; may be empty
  // The host name the SRV record points to. Empty: the machine's host name
  // with leading and trailing dots removed, followed by ".local.".
  std::string host_name = {};
  // Interface names to advertise on. Empty: every interface that is up and
  // multicast-capable.
  std::vector<std::string> interfaces = {};
  uint32_t ttl = 3200;  // seconds, for every record
};

// Register's error texts, for callers that compare them.
inline constexpr char kMissingPort[] = "Missing port";
inline constexpr char kNoHost[] = "Could not determine host";
inline constexpr char kNoHostAddresses[] = "Could not determine host IP addresses";
inline constexpr char kNoSupportedInterface[] = "No supported interface";

class Responder {
 public:
  // Starts advertising `service`. Fails with one of the texts above, or with
  // a text naming the failing socket call.
  static Result<std::unique_ptr<Responder>> Register(Service service);

  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();  // Shutdown()

  // Withdraws the advertisement: sends every record once more with TTL 0 on
  // every interface it was announced on, stops the thread, closes the sockets.
  void Shutdown();

  // The service as registered, with host_name filled in.
  const Service& service() const;

  struct State;  // internal

 private:
  explicit Responder(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace ruvo::mdns
