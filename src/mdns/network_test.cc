// The browser and the responder against each other across a veth pair
// between two private network namespaces.
#include <arpa/inet.h>
#include <net/if.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <chrono>

#include <gtest/gtest.h>

#include "mdns/browser.h"
#include "mdns/message.h"
#include "mdns/responder.h"
#include "mdns/testing_netns.h"
#include "mdns/transport.h"

namespace ruvo::mdns {
namespace {

using ruvo::testing::RunIn;
using ruvo::testing::StartIn;
using ruvo::testing::TestNetwork;
using Clock = std::chrono::steady_clock;

// Creates a resolver, browses until the deadline, and collects entries until Receive yields an
// empty value.
std::vector<ServiceEntry> BrowseFor(std::chrono::milliseconds duration,
                                    const std::string& service = "_http._tcp") {
  std::vector<ServiceEntry> out;
  auto resolver = Resolver::Create();
  EXPECT_TRUE(resolver.ok()) << resolver.error().message();
  // On failure it returns an empty list, so the test fails on its size assertions.
  if (!resolver.ok()) return out;
  auto results = std::make_shared<Channel<ServiceEntry>>(1);
  Status s = (*resolver)->Browse(service, "local.", Clock::now() + duration, results);
  EXPECT_TRUE(s.ok()) << s.error().message();
  while (auto entry = results->Receive()) out.push_back(std::move(*entry));
  return out;
}

TEST(MdnsNetwork, BrowserFindsResponderOverIpv4AndIpv6) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto phone = net.AddNamespace(), desk = net.AddNamespace();
  // Links the two namespaces with an IPv4 and an IPv6 address on each side.
  net.Link(phone, "10.231.1.2/24 fd00:231:1::2/64", desk, "10.231.1.1/24 fd00:231:1::1/64");

  std::unique_ptr<Responder> responder;
  // Registration runs inside the phone namespace. The responder is kept outside the lambda so it
  // lives on after RunIn returns.
  RunIn(phone, [&] {
    auto r = Responder::Register({.instance = "RestSMS",
                                  .service = "_http._tcp",
                                  .port = 8090,
                                  .txt = {"path=/send"},
                                  .host_name = "phone.local."});
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
  });
  std::vector<ServiceEntry> found;
  // Browses from the other namespace for 2.5 seconds.
  RunIn(desk, [&] { found = BrowseFor(std::chrono::milliseconds(2500)); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "RestSMS");
  EXPECT_EQ(found[0].service, "_http._tcp");
  EXPECT_EQ(found[0].domain, "local.");
  EXPECT_EQ(found[0].host_name, "phone.local.");
  EXPECT_EQ(found[0].port, 8090);
  EXPECT_EQ(found[0].txt, std::vector<std::string>{"path=/send"});
  // The test expects the TTL of 3200 that the responder advertises for its records.
  EXPECT_EQ(found[0].ttl, 3200u);
  ASSERT_EQ(found[0].ipv4.size(), 1u);
  EXPECT_EQ(AddressText(found[0].ipv4[0]), "10.231.1.2");
  ASSERT_FALSE(found[0].ipv6.empty());
  EXPECT_EQ(AddressText(found[0].ipv6[0]), "fd00:231:1::2");
  // Stops the responder while the test network still exists.
  responder->Shutdown();
}

}  // namespace
}  // namespace ruvo::mdns

namespace ruvo::mdns {
namespace {

// A plain UDP socket in the caller's namespace, not a member of the group:
// it can only hear what is sent to it by unicast.
class PlainSocket {
 public:
  // Binds the given port on every address, with reuse options so it can share the mDNS port with
  // other sockets. IP_MULTICAST_IF picks the link the queries leave on. The receive timeout lets
  // Reply check its deadline about every 300 ms.
  PlainSocket(uint16_t port, const std::string& iface) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ip_mreqn mreq{};
    mreq.imr_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
    timeval tv{0, 300'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~PlainSocket() { close(fd_); }

  // Encodes a one-question query with the given id and QU bit and sends it to the mDNS group on
  // the mDNS port.
  void SendQuery(uint16_t id, const std::string& name, uint16_t type, bool unicast_response) {
    Message q;
    q.id = id;
    q.questions.push_back({ParseName(name), type, kClassIn, unicast_response});
    auto bytes = Encode(q);
    ASSERT_TRUE(bytes.ok());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
    ASSERT_GT(
        sendto(fd_, bytes->data(), bytes->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        0);
  }

  // The first response heard within `wait`.
  std::optional<Message> Reply(std::chrono::milliseconds wait) {
    auto until = Clock::now() + wait;
    // A datagram longer than this buffer is cut short by recv.
    uint8_t buf[9000];
    while (Clock::now() < until) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // A timeout returns -1, and the loop retries until the deadline.
      if (n <= 0) continue;
      auto m = Decode(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      // Queries heard on the socket, including undecodable packets, are skipped; only responses
      // count.
      if (m.ok() && m->is_response()) return *m;
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
};

// Returns the first record of the type, or null when there is none.
const Record* Find(const std::vector<Record>& records, uint16_t type) {
  for (const Record& r : records) {
    if (r.type == type) return &r;
  }
  return nullptr;
}

TEST(MdnsNetwork, ResponderAnswersByUnicastOnlyWhenAskedOrForLegacyQueries) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  auto [desk_if, phone_if] = net.Link(desk, "10.231.3.1/24", phone, "10.231.3.2/24");
  std::unique_ptr<Responder> responder;
  RunIn(desk, [&] {
    auto r = Responder::Register(
        {.instance = "ruvo", .service = "_http._tcp", .port = 9192, .host_name = "desk.local."});
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
  });
  // Past probing, so that it answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  // Copies the interface name for use inside the phone namespace's lambda.
  const std::string peer_if = phone_if;
  RunIn(phone, [&] {
    // Bound to the mDNS port, its queries come from that port rather than counting as legacy ones.
    PlainSocket mdns_port(kMdnsPort, peer_if);
    // A plain question: the answer goes to the group, which this socket has
    // not joined.
    mdns_port.SendQuery(0, "_http._tcp.local.", kTypePtr, false);
    // Silence is expected: the answer goes to the group, which this socket never joined.
    EXPECT_FALSE(mdns_port.Reply(std::chrono::milliseconds(600)).has_value());

    // The QU bit asks for a unicast reply, with the instance's records.
    mdns_port.SendQuery(0, "_http._tcp.local.", kTypePtr, true);
    // With the QU bit set, a unicast reply is expected within 1.5 seconds.
    auto reply = mdns_port.Reply(std::chrono::milliseconds(1500));
    ASSERT_TRUE(reply.has_value());
    const Record* ptr = Find(reply->answers, kTypePtr);
    ASSERT_NE(ptr, nullptr);
    EXPECT_EQ(NameToString(ptr->target), "ruvo._http._tcp.local.");
    EXPECT_EQ(ptr->ttl, 3200u);
    const Record* srv = Find(reply->additionals, kTypeSrv);
    ASSERT_NE(srv, nullptr);
    EXPECT_EQ(srv->port, 9192);
    EXPECT_TRUE(srv->cache_flush);
    ASSERT_NE(Find(reply->additionals, kTypeTxt), nullptr);
    const Record* a = Find(reply->additionals, kTypeA);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rdata, (std::vector<uint8_t>{10, 231, 3, 1}));

    // A one-shot resolver asking from another port gets its id and question
    // back, short TTLs and no cache-flush bits.
    PlainSocket legacy(0, peer_if);
    // Port 0 gets an ephemeral port, so this query comes from a port other than the mDNS one. That
    // is the legacy case, where the reply must echo the id.
    legacy.SendQuery(0x4242, "desk.local.", kTypeA, false);
    auto direct = legacy.Reply(std::chrono::milliseconds(1500));
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->id, 0x4242);
    ASSERT_EQ(direct->questions.size(), 1u);
    ASSERT_EQ(direct->answers.size(), 1u);
    // A legacy reply is expected to carry a TTL of 10 rather than the usual 3200.
    EXPECT_EQ(direct->answers[0].ttl, 10u);
    EXPECT_FALSE(direct->answers[0].cache_flush);
    EXPECT_EQ(direct->answers[0].rdata, (std::vector<uint8_t>{10, 231, 3, 1}));

    // Nothing is said about names it does not own.
    legacy.SendQuery(7, "other.local.", kTypeA, false);
    // No reply within 500 ms counts as saying nothing.
    EXPECT_FALSE(legacy.Reply(std::chrono::milliseconds(500)).has_value());
  });
  responder->Shutdown();
}

// Checks the error for each kind of registration that cannot be advertised: no address, no port,
// an overlong instance, and a host name that parses to nothing.
TEST(MdnsNetwork, RegisterRefusesWhatCannotBeAdvertised) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto isolated = net.AddNamespace();  // loopback only
  auto linked = net.AddNamespace(), other = net.AddNamespace();
  net.Link(linked, "10.231.4.1/24", other, "10.231.4.2/24");
  RunIn(isolated, [] {
    // This namespace has only loopback, so the test expects kNoHostAddresses.
    auto r = Responder::Register({.instance = "ruvo", .service = "_http._tcp", .port = 9192});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), kNoHostAddresses);
  });
  RunIn(linked, [] {
    auto no_port = Responder::Register({.instance = "ruvo", .service = "_http._tcp", .port = 0});
    ASSERT_FALSE(no_port.ok());
    EXPECT_EQ(no_port.error().message(), kMissingPort);
    auto long_name = Responder::Register(
        {.instance = std::string(64, 'x'), .service = "_http._tcp", .port = 9192});
    EXPECT_FALSE(long_name.ok());
    auto dots = Responder::Register(
        {.instance = "ruvo", .service = "_http._tcp", .port = 9192, .host_name = "..."});
    ASSERT_FALSE(dots.ok());
    EXPECT_EQ(dots.error().message(), kNoHost);
  });
}

}  // namespace
}  // namespace ruvo::mdns
