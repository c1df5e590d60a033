/*
 * Decides whether a packet came from the local link by comparing its source with the prefixes of
 * the interface it arrived on. LocalSubnets turns each getifaddrs entry into an address plus a
 * prefix length counted from its netmask. FromLocalLink lets TTL 255 and IPv6 link-local sources
 * through, then matches the source against those entries with SamePrefix.
 */
#include "mdns/link_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>

namespace ruvo::mdns {

namespace {

// The number of leading one bits of a netmask.
int PrefixLength(const uint8_t* mask, size_t bytes) {
  int length = 0;
  for (size_t i = 0; i < bytes; ++i) {
    for (int bit = 7; bit >= 0; --bit) {
      if ((mask[i] >> bit) & 1) {
        ++length;
      } else {
        return length;
      }
    }
  }
  return length;
}

// True when the first `prefix` bits of `a` and `b` agree.
bool SamePrefix(const uint8_t* a, const uint8_t* b, int prefix) {
  const int whole = prefix / 8;
  // Whole bytes are compared first; with prefix 0 no bytes are compared and the match holds.
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = prefix % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::vector<LocalSubnet> LocalSubnets() {
  std::vector<LocalSubnet> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) {
      continue;
    }
    LocalSubnet subnet;
    subnet.interface_index = if_nametoindex(ifa->ifa_name);
    subnet.family = ifa->ifa_addr->sa_family;
    if (subnet.family == AF_INET) {
      subnet.ipv4 = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      const auto* mask = reinterpret_cast<const sockaddr_in*>(ifa->ifa_netmask);
      subnet.prefix_length =
          PrefixLength(reinterpret_cast<const uint8_t*>(&mask->sin_addr), sizeof(in_addr));
    } else if (subnet.family == AF_INET6) {
      subnet.ipv6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      const auto* mask = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_netmask);
      subnet.prefix_length = PrefixLength(mask->sin6_addr.s6_addr, sizeof(in6_addr));
    } else {
      continue;
    }
    // Entries whose name has no index are skipped, so no subnet from here carries index 0 and an
    // unknown arrival interface matches nothing.
    if (subnet.interface_index != 0) out.push_back(subnet);
  }
  freeifaddrs(list);
  return out;
}

bool FromLocalLink(const sockaddr_storage& source, unsigned interface_index, int ttl,
                   const std::vector<LocalSubnet>& subnets) {
  // TTL 255 is accepted before any address test; -1, for unknown, never passes here.
  if (ttl == 255) return true;
  if (source.ss_family == AF_INET) {
    const in_addr from = reinterpret_cast<const sockaddr_in*>(&source)->sin_addr;
    for (const LocalSubnet& subnet : subnets) {
      if (subnet.family == AF_INET && subnet.interface_index == interface_index &&
          SamePrefix(reinterpret_cast<const uint8_t*>(&from),
                     reinterpret_cast<const uint8_t*>(&subnet.ipv4), subnet.prefix_length)) {
        return true;
      }
    }
    return false;
  }
  if (source.ss_family == AF_INET6) {
    const in6_addr& from = reinterpret_cast<const sockaddr_in6*>(&source)->sin6_addr;
    // A link-local source is accepted whatever interface it arrived on.
    if (IN6_IS_ADDR_LINKLOCAL(&from)) return true;
    for (const LocalSubnet& subnet : subnets) {
      if (subnet.family == AF_INET6 && subnet.interface_index == interface_index &&
          !IN6_IS_ADDR_LINKLOCAL(&subnet.ipv6) &&
          SamePrefix(from.s6_addr, subnet.ipv6.s6_addr, subnet.prefix_length)) {
        return true;
      }
    }
  }
  // Sources of any other family are rejected.
  return false;
}

}  // namespace ruvo::mdns
