// The multicast DNS sockets: one IPv4 and one IPv6 UDP socket on port 5353,
// shared with any other responder on the machine (SO_REUSEADDR and
// SO_REUSEPORT), joined to 224.0.0.251 and ff02::fb on a set of interfaces.
//
// Thread safety: Send*, Receive and Wake may be called from one thread at a
// time, except Wake, which any thread may call at any moment to make a
// blocked Receive return.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "mdns/interfaces.h"
#include "mdns/link_check.h"

namespace ruvo::mdns {

inline constexpr uint16_t kMdnsPort = 5353;

// Where a packet came from (or goes to) and the interface it arrived on.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
  unsigned interface_index = 0;
  // The IP TTL or IPv6 hop limit the packet arrived with; -1 when unknown.
  int hop_limit = -1;

  int family() const { return address.ss_family; }
  uint16_t port() const;
};

struct Packet {
  std::vector<uint8_t> data;
  Endpoint from;
};

class Transport {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens both sockets and joins the groups on every interface of
  // `interfaces`. With `require_both`, fails unless both families joined on
  // at least one interface; otherwise fails only when neither did, with
  // `no_interface_text` as the error.
  static Result<std::unique_ptr<Transport>> Open(const std::vector<Interface>& interfaces,
                                                 bool require_both,
                                                 const std::string& no_interface_text);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends `packet` to the group of each family on every joined interface.
  // Succeeds when at least one copy left.
  Status SendMulticast(std::span<const uint8_t> packet);
  // Sends `packet` to the group of `family` on one interface.
  Status SendMulticastOn(int family, unsigned interface_index, std::span<const uint8_t> packet);
  // Sends `packet` to one address (a unicast reply).
  Status SendTo(const Endpoint& to, std::span<const uint8_t> packet);

  // Waits until a packet arrives, `deadline` passes or Wake is called.
  // Packets from beyond the local link (see link_check.h) are dropped
  // without a word.
  std::optional<Packet> Receive(Clock::time_point deadline);
  void Wake();

  // The interfaces each family joined on.
  const std::vector<unsigned>& ipv4_interfaces() const { return ipv4_joined_; }
  const std::vector<unsigned>& ipv6_interfaces() const { return ipv6_joined_; }

 private:
  Transport() = default;
  std::optional<Packet> ReadFrom(int fd);
  bool FromLocalLink(const Endpoint& from);

  int ipv4_ = -1;
  int ipv6_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::vector<unsigned> ipv4_joined_;
  std::vector<unsigned> ipv6_joined_;
  // The interfaces' subnets, read again when older than a second.
  std::vector<LocalSubnet> subnets_;
  Clock::time_point subnets_read_{};
};

}  // namespace ruvo::mdns
