/*
 * Lists the machine's multicast-capable interfaces and formats addresses as text. getifaddrs gives
 * one entry per address, so entries are merged by index in an ordered map, yielding one Interface
 * per index in ascending order, with its addresses gathered from all its entries.
 */
#include "mdns/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace ruvo::mdns {

std::vector<Interface> MulticastInterfaces(const std::vector<std::string>& only) {
  ifaddrs* list = nullptr;
  // When the list cannot be read, an empty vector is returned.
  if (getifaddrs(&list) != 0) return {};
  std::map<unsigned, Interface> by_index;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    if (!only.empty() && std::find(only.begin(), only.end(), ifa->ifa_name) == only.end()) continue;
    const unsigned index = if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;
    Interface& iface = by_index[index];
    iface.name = ifa->ifa_name;
    iface.index = index;
    // The interface is recorded before this check, so one whose entries carry no address is still
    // listed, with empty address vectors.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      in_addr a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
      if ((ntohl(a.s_addr) >> 24) == 127) continue;
      iface.ipv4.push_back(a);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      in6_addr a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LOOPBACK(&a)) continue;
      (IN6_IS_ADDR_LINKLOCAL(&a) ? iface.ipv6_link_local : iface.ipv6_global).push_back(a);
    }
  }
  freeifaddrs(list);
  std::vector<Interface> out;
  out.reserve(by_index.size());
  for (auto& [index, iface] : by_index) out.push_back(std::move(iface));
  return out;
}

std::string AddressText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string AddressText(const in6_addr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return buf;
}

}  // namespace ruvo::mdns
