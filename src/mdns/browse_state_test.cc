/*
 * Unit tests drive BrowseState with hand-built responses and explicit time points, so expiry and
 * cache-flush timing are checked without sockets or a clock. Small helpers assemble records for
 * the _http._tcp.local. service: PTRs naming an instance, SRVs giving host and port, and A or AAAA
 * records whose address bytes come from their arguments. Each test feeds messages through Add with
 * a sender text, interface index and time, then checks which ServiceEntry values come back.
 */
#include "mdns/browse_state.h"

#include <gtest/gtest.h>

#include "mdns/interfaces.h"

namespace ruvo::mdns {
namespace {

using Clock = BrowseState::Clock;
using std::chrono::seconds;

// Every type but PTR gets the cache-flush bit, so PTRs stay shared while A records can replace
// older ones. The default TTL of 120 s outlives the few seconds any test spans.
Record Make(const std::string& name, uint16_t type, uint32_t ttl = 120) {
  Record r;
  r.name = ParseName(name);
  r.type = type;
  r.ttl = ttl;
  r.cache_flush = type != kTypePtr;
  return r;
}

// The target joins the instance, as one label, to the service name, e.g. Ptr("RestSMS") points at
// RestSMS._http._tcp.local.
Record Ptr(const std::string& instance, uint32_t ttl = 120) {
  Record r = Make("_http._tcp.local.", kTypePtr, ttl);
  r.target = Join(Name{instance}, ParseName("_http._tcp.local."));
  return r;
}

Record Srv(const std::string& instance, const std::string& host, uint16_t port) {
  Record r = Make(instance + "._http._tcp.local.", kTypeSrv);
  // The owner is rebuilt with Join, the same way Ptr builds its target, so the SRV owner and the
  // PTR target compare equal.
  r.name = Join(Name{instance}, ParseName("_http._tcp.local."));
  r.target = ParseName(host);
  r.port = port;
  return r;
}

Record A(const std::string& host, uint8_t last) {
  Record r = Make(host, kTypeA);
  r.rdata = {10, 231, 0, last};
  return r;
}

Record Aaaa(const std::string& host, uint8_t first, uint8_t last) {
  Record r = Make(host, kTypeAaaa);
  r.rdata = std::vector<uint8_t>(16, 0);
  r.rdata[0] = first;
  // A first byte of 0xfe yields the link-local fe80::last; any other yields a global address, e.g.
  // Aaaa(host, 0xfd, 2) is fd00::2.
  r.rdata[1] = first == 0xfe ? 0x80 : 0;
  r.rdata[15] = last;
  return r;
}

Message Response(std::vector<Record> answers, std::vector<Record> additionals = {}) {
  Message m;
  m.flags = kFlagResponse;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  return m;
}

// Each test gets a fresh state and its own time origin; later calls pass t0_ plus whole seconds.
class BrowseStateTest : public ::testing::Test {
 protected:
  BrowseState state_{ParseName("_http._tcp.local."), "_http._tcp", "local."};
  Clock::time_point t0_ = Clock::now();
};

TEST_F(BrowseStateTest, DeliversACompleteInstanceOnceWithItsAddresses) {
  Message m =
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "phone.local.", 8090), A("phone.local.", 2),
                                  Aaaa("phone.local.", 0xfe, 9), Aaaa("phone.local.", 0xfd, 2)});
  // Interface index 3 is passed in here and must reappear in the entry.
  auto got = state_.Add(m, "10.231.0.2", 3, t0_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].instance, "RestSMS");
  EXPECT_EQ(got[0].host_name, "phone.local.");
  EXPECT_EQ(got[0].port, 8090);
  EXPECT_EQ(got[0].interface_index, 3u);
  ASSERT_EQ(got[0].ipv4.size(), 1u);
  EXPECT_EQ(AddressText(got[0].ipv4[0]), "10.231.0.2");
  ASSERT_EQ(got[0].ipv6.size(), 2u);
  // The link-local AAAA came first in the message, yet the global one is listed first.
  EXPECT_EQ(AddressText(got[0].ipv6[0]), "fd00::2");  // global before link-local
  EXPECT_TRUE(state_.delivered_any());
  // The same response a second later yields nothing, because the instance already counts as
  // delivered.
  EXPECT_TRUE(state_.Add(m, "10.231.0.2", 3, t0_ + seconds(1)).empty());
}

TEST_F(BrowseStateTest, WaitsForThePortAndAnAddressFromLaterPackets) {
  // A PTR alone, then an SRV without an address, complete nothing; the first AAAA completes it, so
  // one address of either family suffices.
  EXPECT_TRUE(state_.Add(Response({Ptr("RestSMS")}), "10.231.0.2", 1, t0_).empty());
  EXPECT_TRUE(
      state_.Add(Response({Srv("RestSMS", "phone.local.", 8090)}), "10.231.0.2", 1, t0_).empty());
  EXPECT_FALSE(state_.delivered_any());
  auto got = state_.Add(Response({Aaaa("phone.local.", 0xfd, 7)}), "10.231.0.2", 1, t0_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].ipv4.empty());
  EXPECT_EQ(got[0].ipv6.size(), 1u);
}

TEST_F(BrowseStateTest, GoodbyeForgetsTheInstanceAndItsReturnIsDeliveredAgain) {
  Message hello =
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "phone.local.", 8090), A("phone.local.", 2)});
  ASSERT_EQ(state_.Add(hello, "10.231.0.2", 1, t0_).size(), 1u);
  // A PTR with TTL 0 acts as a goodbye: nothing is returned, and the same hello two seconds later
  // is delivered anew.
  EXPECT_TRUE(state_.Add(Response({Ptr("RestSMS", 0)}), "10.231.0.2", 1, t0_ + seconds(1)).empty());
  EXPECT_EQ(state_.Add(hello, "10.231.0.2", 1, t0_ + seconds(2)).size(), 1u);
}

TEST_F(BrowseStateTest, RecordsWithoutLifeAreNeverDelivered) {
  Message gone =
      Response({Ptr("RestSMS", 0)}, {Srv("RestSMS", "phone.local.", 8090), A("phone.local.", 2)});
  EXPECT_TRUE(state_.Add(gone, "10.231.0.2", 1, t0_).empty());
  // An expired PTR counts as gone too.
  Message brief = Response({Ptr("Other", 1)});
  EXPECT_TRUE(state_.Add(brief, "10.231.0.3", 1, t0_).empty());
  Message rest = Response({}, {Srv("Other", "other.local.", 80), A("other.local.", 3)});
  // Two seconds after a PTR with TTL 1, that PTR has expired, so the SRV and A arriving now
  // complete nothing.
  EXPECT_TRUE(state_.Add(rest, "10.231.0.3", 1, t0_ + seconds(2)).empty());
}

TEST_F(BrowseStateTest, IgnoresInstancesOfOtherServicesAndPortZero) {
  Record foreign = Ptr("RestSMS");
  foreign.target = ParseName("RestSMS._ipp._tcp.local.");
  Record srv = Srv("RestSMS", "phone.local.", 0);
  // Both SRVs carry port 0, and RestSMS's PTR also points under _ipp._tcp, so neither instance
  // qualifies.
  auto got = state_.Add(Response({foreign, Ptr("Zero")}, {srv, Srv("Zero", "z.local.", 0),
                                                          A("phone.local.", 2), A("z.local.", 3)}),
                        "10.231.0.2", 1, t0_);
  EXPECT_TRUE(got.empty());
}

TEST_F(BrowseStateTest, TakesAddressesFromTheHostThatSentTheService) {
  // Two hosts that both call themselves shared.local.; the desk's own
  // announcement of that name must not lend its address to the phone.
  state_.Add(Response({A("shared.local.", 1)}), "10.231.0.1", 1, t0_);
  auto got = state_.Add(
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "shared.local.", 8090), A("shared.local.", 2)}),
      "10.231.0.2", 1, t0_);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].ipv4.size(), 1u);
  EXPECT_EQ(AddressText(got[0].ipv4[0]), "10.231.0.2");
}

TEST_F(BrowseStateTest, CacheFlushReplacesAddressesOlderThanASecond) {
  state_.Add(Response({A("phone.local.", 1)}), "10.231.0.2", 1, t0_);
  auto got = state_.Add(
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "phone.local.", 8090), A("phone.local.", 5)}),
      "10.231.0.2", 1, t0_ + seconds(2));
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].ipv4.size(), 1u);
  EXPECT_EQ(AddressText(got[0].ipv4[0]), "10.231.0.5");
}

TEST_F(BrowseStateTest, TwoHostsWithTheSameInstanceNameAreTwoInstances) {
  auto first = state_.Add(
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "one.local.", 8090), A("one.local.", 2)}),
      "10.231.0.2", 1, t0_);
  auto second = state_.Add(
      Response({Ptr("RestSMS")}, {Srv("RestSMS", "two.local.", 8090), A("two.local.", 3)}),
      "10.231.0.3", 1, t0_ + seconds(2));
  // Same instance name and port but a different SRV host, so the second response is a new
  // instance.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The next call names ONE.local. in capitals and comes from an IPv6 sender, yet matches the
  // first instance: host comparison ignores case and the sender is no part of the identity.
  EXPECT_EQ(AddressText(second[0].ipv4[0]), "10.231.0.3");
  // The same phone answering again (over another family, say) is no news.
  EXPECT_TRUE(
      state_
          .Add(Response({Ptr("RestSMS")}, {Srv("RestSMS", "ONE.local.", 8090), A("one.local.", 2)}),
               "fe80::2", 1, t0_ + seconds(3))
          .empty());
}

TEST_F(BrowseStateTest, KnownAnswersListFreshPtrsOnly) {
  state_.Add(Response({Ptr("A", 100), Ptr("B", 10)}), "10.231.0.2", 1, t0_);
  // At six seconds, A has 94 of 100 s left, above half, while B has 4 of 10, below half; only A is
  // listed, with its TTL lowered to 94.
  auto known = state_.KnownAnswers(t0_ + seconds(6));
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].target[0], "A");
  EXPECT_EQ(known[0].ttl, 94u);
}

}  // namespace
}  // namespace ruvo::mdns
