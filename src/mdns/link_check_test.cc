// Packets from beyond the local link are dropped: a table of sources, and
// the sockets themselves with a sender two hops away (through a router
// namespace) and senders on the link.
#include "mdns/link_check.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "mdns/testing_netns.h"
#include "mdns/transport.h"

namespace ruvo::mdns {
namespace {

using ruvo::testing::RunIn;
using ruvo::testing::TestNetwork;

sockaddr_storage Address(const std::string& text) {
  sockaddr_storage out{};
  if (text.find(':') == std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in*>(&out);
    a->sin_family = AF_INET;
    inet_pton(AF_INET, text.c_str(), &a->sin_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text.c_str(), &a->sin6_addr);
  }
  return out;
}

LocalSubnet Subnet(unsigned index, const std::string& text, int prefix) {
  LocalSubnet s;
  s.interface_index = index;
  const sockaddr_storage a = Address(text);
  s.family = a.ss_family;
  if (s.family == AF_INET) {
    s.ipv4 = reinterpret_cast<const sockaddr_in*>(&a)->sin_addr;
  } else {
    s.ipv6 = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
  }
  s.prefix_length = prefix;
  return s;
}

TEST(FromLocalLinkTest, SubnetOfTheArrivalInterfaceOrTtl255) {
  const std::vector<LocalSubnet> subnets = {
      Subnet(2, "10.231.5.1", 24), Subnet(2, "fd00:231:5::1", 64), Subnet(3, "10.231.6.1", 23),
      Subnet(3, "fe80::1", 64),    Subnet(4, "10.231.8.9", 32),
  };
  struct Case {
    std::string source;
    unsigned interface_index;
    int ttl;
    bool accepted;
  };
  const Case cases[] = {
      {"10.231.5.77", 2, 64, true},   // on the interface's subnet
      {"10.231.5.77", 2, 1, true},    // TTL does not matter then
      {"10.231.5.77", 3, 64, false},  // that subnet is another interface's
      {"10.231.7.254", 3, 64, true},  // a /23
      {"10.231.8.1", 3, 64, false},
      {"10.231.9.1", 2, 64, false},   // beyond a router
      {"10.231.9.1", 2, 254, false},  // sent with 255, one hop away
      {"10.231.9.1", 2, 255, true},   // a neighbour with a foreign address
      {"10.231.9.1", 2, -1, false},   // TTL unknown
      {"10.231.5.77", 0, 64, false},  // interface unknown
      {"10.231.8.9", 4, 64, true},    // a /32: only itself
      {"10.231.8.10", 4, 64, false},
      {"fd00:231:5::99", 2, 64, true},   // on-link prefix
      {"fd00:231:6::99", 2, 64, false},  // another prefix
      {"fd00:231:6::99", 2, 255, true},
      {"fe80::abcd", 2, 1, true},  // link-local is on the link
      {"fe80::abcd", 7, 64, true},
      {"2001:db8::1", 3, 64, false},  // fe80::/64 on 3 is no global prefix
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FromLocalLink(Address(c.source), c.interface_index, c.ttl, subnets), c.accepted)
        << c.source << " on " << c.interface_index << " ttl " << c.ttl;
  }
}

TEST(LocalSubnetsTest, LoopbackIsListedWithItsPrefix) {
  bool found = false;
  for (const LocalSubnet& s : LocalSubnets()) {
    if (s.family == AF_INET && ntohl(s.ipv4.s_addr) == INADDR_LOOPBACK) {
      found = true;
      EXPECT_EQ(s.prefix_length, 8);
      EXPECT_EQ(s.interface_index, if_nametoindex("lo"));
    }
  }
  if (!found) GTEST_SKIP() << "no 127.0.0.1 here";
}

// A UDP packet from `source` to `destination`:`port` with the given TTL or
// hop limit, sent from the calling thread's namespace.
void SendUdp(const std::string& source, const std::string& destination, int port, int ttl,
             const std::string& payload) {
  sockaddr_storage from = Address(source);
  sockaddr_storage to = Address(destination);
  const int family = from.ss_family;
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&to)->sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
  } else {
    reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl), 0);
  }
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), length), 0) << source;
  ASSERT_EQ(sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), length),
            static_cast<ssize_t>(payload.size()))
      << source << " -> " << destination;
  close(fd);
}

// A plain socket on `port` of both families, outside multicast DNS: it tells
// the test that a packet sent just before on the same path has arrived.
class MarkerSocket {
 public:
  explicit MarkerSocket(int port) {
    v4_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(v4_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    v6_ = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(v6_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(v6_, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    timeval tv{5, 0};
    setsockopt(v4_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(v6_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~MarkerSocket() {
    close(v4_);
    close(v6_);
  }
  // The next packet of `family`, or "" after the time-out.
  std::string Next(int family) {
    char buf[256];
    const ssize_t n = recv(family == AF_INET ? v4_ : v6_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int v4_ = -1;
  int v6_ = -1;
};

// desk -- router -- far: the far namespace is two hops from the desk, the
// router one. The router also holds addresses from no subnet of the desk,
// like a neighbour that is misconfigured.
TEST(MdnsOffLink, PacketsFromBeyondARouterAreDropped) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  const std::string desk = net.AddNamespace(), router = net.AddNamespace(), far = net.AddNamespace();
  const auto [desk_if, router_near] =
      net.Link(desk, "10.231.70.1/24 fd00:231:70::1/64", router,
               "10.231.70.2/24 fd00:231:70::2/64 10.231.72.5/32 fd00:231:72::5/128");
  net.Link(router, "10.231.71.1/24 fd00:231:71::1/64", far, "10.231.71.2/24 fd00:231:71::2/64");
  ASSERT_EQ(TestNetwork::Exec(router, "sysctl -w net.ipv4.ip_forward=1"), 0);
  ASSERT_EQ(TestNetwork::Exec(router, "sysctl -w net.ipv6.conf.all.forwarding=1"), 0);
  ASSERT_EQ(TestNetwork::Exec(desk, "ip route add 10.231.71.0/24 via 10.231.70.2"), 0);
  ASSERT_EQ(TestNetwork::Exec(desk, "ip -6 route add fd00:231:71::/64 via fd00:231:70::2"), 0);
  ASSERT_EQ(TestNetwork::Exec(far, "ip route add 10.231.70.0/24 via 10.231.71.1"), 0);
  ASSERT_EQ(TestNetwork::Exec(far, "ip -6 route add fd00:231:70::/64 via fd00:231:71::1"), 0);
  // The desk takes packets from sources it has no route back to.
  TestNetwork::Exec(desk, "sysctl -w net.ipv4.conf.all.rp_filter=0");
  TestNetwork::Exec(desk, "sysctl -w net.ipv4.conf." + desk_if + ".rp_filter=0");

  struct Case {
    std::string ns, source, destination;
    int ttl;
    bool accepted;
  };
  const Case cases[] = {
      {far, "10.231.71.2", "10.231.70.1", 64, false},
      {far, "10.231.71.2", "10.231.70.1", 255, false},  // 254 on arrival
      {router, "10.231.70.2", "10.231.70.1", 64, true},
      {router, "10.231.70.2", "10.231.70.1", 1, true},
      {router, "10.231.72.5", "10.231.70.1", 64, false},
      {router, "10.231.72.5", "10.231.70.1", 255, true},
      {far, "fd00:231:71::2", "fd00:231:70::1", 64, false},
      {far, "fd00:231:71::2", "fd00:231:70::1", 255, false},
      {router, "fd00:231:70::2", "fd00:231:70::1", 64, true},
      {router, "fd00:231:72::5", "fd00:231:70::1", 64, false},
      {router, "fd00:231:72::5", "fd00:231:70::1", 255, true},
  };
  constexpr int kMarkerPort = 5399;

  RunIn(desk, [&] {
    auto opened = Transport::Open(MulticastInterfaces(), true, "no interface");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    Transport& transport = **opened;
    MarkerSocket markers(kMarkerPort);
    std::set<std::string> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      const std::string name = "case " + std::to_string(i);
      if (c.accepted) expected.insert(name);
      // The case's packet, then a marker on the same path: once the marker
      // is here, the packet has reached the desk's socket or been dropped.
      RunIn(c.ns, [&] {
        SendUdp(c.source, c.destination, kMdnsPort, c.ttl, name);
        SendUdp(c.source, c.destination, kMarkerPort, c.ttl, "marker " + name);
      });
      ASSERT_EQ(markers.Next(Address(c.source).ss_family), "marker " + name);
    }
    // Last, one accepted packet per family closes the sequence.
    RunIn(router, [&] {
      SendUdp("10.231.70.2", "10.231.70.1", kMdnsPort, 64, "end 4");
      SendUdp("fd00:231:70::2", "fd00:231:70::1", kMdnsPort, 64, "end 6");
    });
    expected.insert("end 4");
    expected.insert("end 6");

    std::set<std::string> received;
    const auto deadline = Transport::Clock::now() + std::chrono::seconds(10);
    while (!(received.count("end 4") && received.count("end 6"))) {
      std::optional<Packet> p = transport.Receive(deadline);
      if (!p) break;
      received.insert(std::string(p->data.begin(), p->data.end()));
    }
    EXPECT_EQ(received, expected);
  });
}

}  // namespace
}  // namespace ruvo::mdns
