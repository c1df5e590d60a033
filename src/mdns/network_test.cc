// The browser and the responder against each other across a veth pair
// between two private network namespaces.
#include <arpa/inet.h>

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

std::vector<ServiceEntry> BrowseFor(std::chrono::milliseconds duration,
                                    const std::string& service = "_http._tcp") {
  std::vector<ServiceEntry> out;
  auto resolver = Resolver::Create();
  EXPECT_TRUE(resolver.ok()) << resolver.error().message();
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
  net.Link(phone, "10.231.1.2/24 fd00:231:1::2/64", desk, "10.231.1.1/24 fd00:231:1::1/64");

  std::unique_ptr<Responder> responder;
  RunIn(phone, [&] {
    auto r = Responder::Register({.instance = "RestSMS", .service = "_http._tcp", .port = 8090,
                                  .txt = {"path=/send"}, .host_name = "phone.local."});
    ASSERT_TRUE(r.ok()) << r.error().message();
    responder = std::move(*r);
  });
  std::vector<ServiceEntry> found;
  RunIn(desk, [&] { found = BrowseFor(std::chrono::milliseconds(2500)); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, "RestSMS");
  EXPECT_EQ(found[0].service, "_http._tcp");
  EXPECT_EQ(found[0].domain, "local.");
  EXPECT_EQ(found[0].host_name, "phone.local.");
  EXPECT_EQ(found[0].port, 8090);
  EXPECT_EQ(found[0].txt, std::vector<std::string>{"path=/send"});
  EXPECT_EQ(found[0].ttl, 3200u);
  ASSERT_EQ(found[0].ipv4.size(), 1u);
  EXPECT_EQ(AddressText(found[0].ipv4[0]), "10.231.1.2");
  ASSERT_FALSE(found[0].ipv6.empty());
  EXPECT_EQ(AddressText(found[0].ipv6[0]), "fd00:231:1::2");
  responder->Shutdown();
}

}  // namespace
}  // namespace ruvo::mdns
