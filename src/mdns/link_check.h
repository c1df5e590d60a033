// Whether a multicast DNS packet comes from the local link. Multicast DNS is
// link-local: a packet whose source lies on none of the subnets of the
// interface it arrived on, and whose IP TTL (IPv6 hop limit) is not 255,
// was sent from beyond a router (typically by unicast to port 5353) and is
// dropped without a word. The TTL test lets through a neighbour whose
// address belongs to no local subnet (a misconfigured host, or one that has
// only a self-assigned address), since a router would have lowered it.
//
// LocalSubnets reads the interfaces (getifaddrs); FromLocalLink is pure.
// Both are safe from any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace ruvo::mdns {

// One address of an interface with its prefix length.
struct LocalSubnet {
  unsigned interface_index = 0;
  int family = AF_UNSPEC;  // AF_INET or AF_INET6
  in_addr ipv4{};
  in6_addr ipv6{};
  int prefix_length = 0;
};

// Every IPv4 and IPv6 address of every interface, with its prefix length.
std::vector<LocalSubnet> LocalSubnets();

// True when a packet from `source` that arrived on `interface_index` with
// TTL or hop limit `ttl` (-1: unknown) is to be accepted: `ttl` is 255, or
// the source is an IPv6 link-local address, or it lies on a subnet of that
// interface in `subnets`.
bool FromLocalLink(const sockaddr_storage& source, unsigned interface_index, int ttl,
                   const std::vector<LocalSubnet>& subnets);

}  // namespace ruvo::mdns
