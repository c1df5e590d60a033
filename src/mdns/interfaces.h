// The machine's network interfaces as multicast DNS sees them.
//
// Free functions over getifaddrs(3); safe from any thread.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

namespace ruvo::mdns {

struct Interface {
  std::string name;
  unsigned index = 0;
  std::vector<in_addr> ipv4;              // without loopback addresses
  std::vector<in6_addr> ipv6_global;      // every IPv6 address that is not link-local
  std::vector<in6_addr> ipv6_link_local;  // fe80::/10

  // The IPv6 addresses to advertise: the global ones, else the link-local ones.
  const std::vector<in6_addr>& AdvertisedIpv6() const {
    return ipv6_global.empty() ? ipv6_link_local : ipv6_global;
  }
};

// Every interface that is up and multicast-capable, loopback excluded, in
// index order. `only`, when not empty, keeps just the interfaces so named.
std::vector<Interface> MulticastInterfaces(const std::vector<std::string>& only = {});

// Text forms: "10.0.0.1", "fd00::1".
std::string AddressText(const in_addr& a);
std::string AddressText(const in6_addr& a);

}  // namespace ruvo::mdns
