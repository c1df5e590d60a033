/*
 * Owns the multicast DNS sockets: one UDP socket per address family, bound to port 5353 with
 * address and port reuse and joined to the group on each given interface. A non-blocking pipe lets
 * another thread interrupt a waiting Receive. Open keeps each family that joined at least one
 * interface and records the joined indexes, which SendMulticast and the responder's announcements
 * iterate. Receive polls the pipe and both sockets, reads a datagram together with its arrival
 * interface and hop limit, and returns it only if it passes the local-link check. Descriptors
 * below zero count as absent for poll, SendTo and the destructor.
 */
#include "mdns/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/format.h"
#include "common/system_error.h"

namespace ruvo::mdns {

namespace {

constexpr size_t kMaxPacket = 9000;  // the largest multicast DNS message

in_addr GroupV4() {
  in_addr a{};
  inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}

in6_addr GroupV6() {
  in6_addr a{};
  inet_pton(AF_INET6, "ff02::fb", &a);
  return a;
}

// Sockets are non-blocking and close-on-exec, and address and port reuse let other responders bind
// 5353 too. The packet-info and TTL or hop-limit options make ReadFrom receive the arrival
// interface and hop limit. Outgoing multicast uses 255 hops, the value FromLocalLink accepts
// without further checks.
Result<int> OpenSocket(int family) {
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return SystemError("socket");
  // SystemError is built before close, so it records the errno of the failing call and not one
  // that close might set.
  auto fail = [fd](const char* what) {
    Error e = SystemError(what);
    close(fd);
    return e;
  };
  int one = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("SO_REUSEPORT");
  int hops = 255;
  if (family == AF_INET) {
    if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) return fail("IP_PKTINFO");
    if (setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one) != 0) return fail("IP_RECVTTL");
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) {
      return fail("IP_MULTICAST_TTL");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  } else {
    // Keeps IPv4 traffic off the IPv6 socket, so each datagram arrives only on the socket of its
    // own family.
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("IPV6_V6ONLY");
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0) {
      return fail("IPV6_RECVPKTINFO");
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one) != 0) {
      return fail("IPV6_RECVHOPLIMIT");
    }
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0) {
      return fail("IPV6_MULTICAST_HOPS");
    }
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kMdnsPort);
    addr.sin6_addr = in6addr_any;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  }
  return fd;
}

}  // namespace

// Any other family yields 0, which the responder's Answer treats as a non-5353 (legacy) sender.
uint16_t Endpoint::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

// A failure to open one family's socket or to join one interface is tolerated here; only the check
// below decides whether Open fails.
Result<std::unique_ptr<Transport>> Transport::Open(const std::vector<Interface>& interfaces,
                                                   bool require_both,
                                                   const std::string& no_interface_text) {
  std::unique_ptr<Transport> t(new Transport());
  Result<int> v4 = OpenSocket(AF_INET);
  if (v4.ok()) {
    t->ipv4_ = *v4;
    for (const Interface& iface : interfaces) {
      ip_mreqn mreq{};
      mreq.imr_multiaddr = GroupV4();
      mreq.imr_ifindex = static_cast<int>(iface.index);
      if (setsockopt(t->ipv4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) == 0 ||
          errno == EADDRINUSE) {
        t->ipv4_joined_.push_back(iface.index);
      }
    }
  }
  Result<int> v6 = OpenSocket(AF_INET6);
  if (v6.ok()) {
    t->ipv6_ = *v6;
    for (const Interface& iface : interfaces) {
      ipv6_mreq mreq{};
      mreq.ipv6mr_multiaddr = GroupV6();
      mreq.ipv6mr_interface = iface.index;
      if (setsockopt(t->ipv6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0 ||
          errno == EADDRINUSE) {
        t->ipv6_joined_.push_back(iface.index);
      }
    }
  }
  const bool have4 = !t->ipv4_joined_.empty();
  const bool have6 = !t->ipv6_joined_.empty();
  // Socket errors are reported first, then the missing family. For example, with require_both set,
  // a working IPv4 socket that joined no interface gives no_interface_text + " (IPv4)".
  if (require_both ? !(have4 && have6) : !(have4 || have6)) {
    if (!v4.ok()) return v4.error();
    if (!v6.ok()) return v6.error();
    if (require_both && !have4) return Error(no_interface_text + " (IPv4)");
    if (require_both && !have6) return Error(no_interface_text + " (IPv6)");
    return Error(no_interface_text);
  }
  int pipe_fds[2];
  // Non-blocking, so Wake never blocks and the drain loop in Receive ends once the pipe is empty.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return SystemError("pipe");
  t->wake_read_ = pipe_fds[0];
  t->wake_write_ = pipe_fds[1];
  return t;
}

Transport::~Transport() {
  for (int fd : {ipv4_, ipv6_, wake_read_, wake_write_}) {
    if (fd >= 0) close(fd);
  }
}

// The outgoing interface is set on the shared socket before each send. Any family other than
// AF_INET takes the IPv6 path below.
Status Transport::SendMulticastOn(int family, unsigned interface_index,
                                  std::span<const uint8_t> packet) {
  if (family == AF_INET) {
    ip_mreqn mreq{};
    mreq.imr_ifindex = static_cast<int>(interface_index);
    if (setsockopt(ipv4_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) {
      return SystemError("IP_MULTICAST_IF");
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr = GroupV4();
    if (sendto(ipv4_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
        0) {
      return SystemError("sendto");
    }
    return OkStatus();
  }
  unsigned index = interface_index;
  if (setsockopt(ipv6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) != 0) {
    return SystemError("IPV6_MULTICAST_IF");
  }
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(kMdnsPort);
  to.sin6_addr = GroupV6();
  // The IPv6 group address has link scope, so the scope id picks the interface the datagram leaves
  // on.
  to.sin6_scope_id = interface_index;
  if (sendto(ipv6_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    return SystemError("sendto");
  }
  return OkStatus();
}

// Sends on every joined interface of both families. It succeeds if any single send succeeded;
// otherwise it returns the last error, or a fixed text when nothing was joined.
Status Transport::SendMulticast(std::span<const uint8_t> packet) {
  std::optional<Error> last;
  bool sent = false;
  for (unsigned index : ipv4_joined_) {
    Status s = SendMulticastOn(AF_INET, index, packet);
    if (s.ok()) sent = true;
    else last = s.error();
  }
  for (unsigned index : ipv6_joined_) {
    Status s = SendMulticastOn(AF_INET6, index, packet);
    if (s.ok()) sent = true;
    else last = s.error();
  }
  if (sent) return OkStatus();
  if (last) return *last;
  return Error("no interface to send on");
}

// Replies to the sender's address exactly as recvmsg filled it in, scope id included for IPv6.
Status Transport::SendTo(const Endpoint& to, std::span<const uint8_t> packet) {
  int fd = to.family() == AF_INET ? ipv4_ : ipv6_;
  if (fd < 0) return Error("no socket for the reply's address family");
  if (sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to.address),
             to.length) < 0) {
    return SystemError("sendto");
  }
  return OkStatus();
}

// A failed write, such as on a full pipe, is ignored: the pipe is then already readable, so
// Receive still wakes.
void Transport::Wake() {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(wake_write_, &byte, 1);
}

// Reads one datagram into a kMaxPacket buffer, with room in the control buffer for packet-info and
// hop-limit data. Without packet info the interface index keeps its Endpoint default.
std::optional<Packet> Transport::ReadFrom(int fd) {
  Packet p;
  p.data.resize(kMaxPacket);
  iovec iov{p.data.data(), p.data.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &p.from.address;
  msg.msg_namelen = sizeof p.from.address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd, &msg, 0);
  if (n < 0) return std::nullopt;
  // For example, a 9001-byte datagram sets MSG_TRUNC and is dropped rather than parsed in part.
  if (msg.msg_flags & MSG_TRUNC) return std::nullopt;  // larger than any legal message
  p.data.resize(static_cast<size_t>(n));
  p.from.length = msg.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      p.from.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      p.from.interface_index = info.ipi6_ifindex;
    } else if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
               (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      int hops = -1;
      std::memcpy(&hops, CMSG_DATA(c), sizeof hops);
      p.from.hop_limit = hops;
    }
  }
  return p;
}

// A hop limit of 255 is accepted at once. Otherwise the sender is checked against the local subnet
// list, re-read when it is empty or older than one second.
bool Transport::FromLocalLink(const Endpoint& from) {
  if (from.hop_limit == 255) return true;
  const auto now = Clock::now();
  if (subnets_.empty() || now - subnets_read_ > std::chrono::seconds(1)) {
    subnets_ = LocalSubnets();
    subnets_read_ = now;
  }
  return mdns::FromLocalLink(from.address, from.interface_index, from.hop_limit, subnets_);
}

// Loops until a packet passes the checks, the deadline passes, Wake is called or poll fails. The
// wait is rounded up to whole milliseconds so poll does not wake just before the deadline and
// spin. It is capped at 60 seconds so a time_point::max deadline still fits poll's int timeout.
std::optional<Packet> Transport::Receive(Clock::time_point deadline) {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) return std::nullopt;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd fds[3] = {{wake_read_, POLLIN, 0}, {ipv4_, POLLIN, 0}, {ipv6_, POLLIN, 0}};
    int ready = poll(fds, 3, static_cast<int>(std::min<int64_t>(wait.count(), 60'000)));
    if (ready < 0) {
      // A signal interrupting poll is not an error; the wait restarts with the time that is left.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Wake takes priority over ready sockets and drains every queued byte, so the next Receive
    // does not return at once; datagrams stay queued for a later call.
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wake_read_, buf, sizeof buf) > 0) {
      }
      return std::nullopt;
    }
    // Reads at most one datagram per socket on each pass; datagrams that fail to read or fail the
    // local-link check are dropped and polling continues.
    for (int i = 1; i < 3; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & POLLIN)) {
        if (auto p = ReadFrom(fds[i].fd); p && FromLocalLink(p->from)) return p;
      }
    }
  }
}

}  // namespace ruvo::mdns
