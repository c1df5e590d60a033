// The receive endpoint against clients that do not play fair: requests
// trickled in to hold connection slots, many connections from one address,
// and random request bytes. Each runs over real loopback connections, with
// the attacker and the phone on different loopback addresses (127.0.0.2,
// 127.0.0.3, ...), which the server tells apart like hosts on a network.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "common/format.h"
#include "restsms-peer/peer.h"
#include "restsms/incoming.h"
#include "restsms/listener_fixture.h"
#include "restsms/store_binding.h"
#include "restsms/test_util.h"
#include "server/message_store.h"

namespace ruvo::restsms {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ConnectFrom;
using testing::ExchangeFrom;
using testing::ParseReply;
using testing::RawReply;
using testing::ReadAll;
using testing::Request;
using testing::SendAll;

// True when the server has closed `fd` (end of stream or an error); does
// not wait.
bool ClosedByServer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Push(int i) {
  return Request("POST", "/", restsms_peer::PushBody("+15557770000", Sprintf("push %d", i), i));
}

// The receive endpoint, its log counted rather than shown: the hostile
// requests log their decoding errors.
class HostileClientTest : public testing::ListenerTest {
 protected:
  void Start(HttpServerOptions options) { StartListener(std::move(options), /*count_log=*/true); }

  // Sends `count` pushes from `address`, one every `pause`, as a phone
  // would; returns how many were answered "OK" and names each that was not.
  int PushesAnswered(const std::string& address, int count, milliseconds pause) {
    int answered = 0;
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_for(pause);
      const RawReply reply = ExchangeFrom(address, port_, Push(i));
      if (reply.status == 200 && reply.body == "OK") {
        ++answered;
      } else {
        ADD_FAILURE() << "push " << i << ": " << reply.status << " " << reply.body;
      }
    }
    return answered;
  }
};

// A request trickled in is cut off at the deadline although it never falls
// silent; whole requests on a kept-alive connection each get a fresh
// deadline, and a handler slower than the deadline still gets its reply out.
TEST(RequestDeadlineTest, TrickleIsCutOffWholeRequestsAreServed) {
  HttpServerOptions options;
  options.request_deadline = milliseconds(1000);
  options.idle_timeout = seconds(30);
  std::atomic<bool> slow{false};
  auto server = HttpServer::Start(
      "127.0.0.1:0",
      [&](const HttpRequest&, HttpReplyWriter& reply) {
        if (slow) std::this_thread::sleep_for(milliseconds(1500));
        reply.Reply(200, "OK");
      },
      options);
  ASSERT_TRUE(server.ok()) << server.error().message();
  const int port = (*server)->port();

  {
    SCOPED_TRACE("trickle");
    const std::string request = Request("POST", "/", std::string(200, 'x'));
    const int fd = ConnectFrom("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    const auto start = Clock::now();
    size_t sent = 0;
    while (sent < request.size() && !ClosedByServer(fd) &&
           ::send(fd, request.data() + sent, 1, MSG_NOSIGNAL) == 1) {
      ++sent;
      std::this_thread::sleep_for(milliseconds(50));
    }
    const auto lasted = Clock::now() - start;
    ::close(fd);
    EXPECT_LT(sent, request.size()) << "the whole trickle was read";
    EXPECT_GE(lasted, milliseconds(900));
    EXPECT_LT(lasted, seconds(6));
  }
  {
    SCOPED_TRACE("kept alive");
    const int fd = ConnectFrom("127.0.0.3", port);
    ASSERT_GE(fd, 0);
    const std::string keep_alive = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(SendAll(fd, keep_alive)) << i;
      std::string got;
      char buf[512];
      while (got.find("\r\n\r\nOK") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "request " << i << " after " << got;
        got.append(buf, static_cast<size_t>(n));
      }
      // Four pauses of 0.6 s: past the deadline from the connection's start.
      std::this_thread::sleep_for(milliseconds(600));
    }
    ::close(fd);
  }
  {
    SCOPED_TRACE("slow handler");
    slow = true;
    const RawReply reply = ExchangeFrom("127.0.0.4", port, Request("POST", "/", "x"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "OK");
  }
}

// The attack of a host on the same network: 70 connections that each send
// one byte every 2 seconds, reopened as soon as they are closed. Meanwhile
// the phone pushes 20 messages; every one is answered "OK" and stored.
TEST_F(HostileClientTest, SlowDripAttackDoesNotShutOutThePhone) {
  Start(IncomingServerOptions());
  const HttpServerOptions options = IncomingServerOptions();
  constexpr int kAttackers = 70;
  constexpr int kPushes = 20;
  const std::string drip =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, '{');

  struct Attacker {
    int fd = -1;
    size_t sent = 0;
    Clock::time_point opened;
  };
  std::atomic<bool> attacking{true};
  std::atomic<int> reopened{0};
  std::atomic<int> most_open{0};
  std::atomic<int64_t> longest_ms{0};
  std::thread attack([&] {
    std::vector<Attacker> attackers(kAttackers);
    auto open = [&](Attacker& a) {
      a.fd = ConnectFrom("127.0.0.2", port_);
      a.sent = 0;
      a.opened = Clock::now();
    };
    for (Attacker& a : attackers) open(a);
    while (attacking) {
      std::this_thread::sleep_for(seconds(2));
      int open_now = 0;
      for (Attacker& a : attackers) {
        if (a.fd >= 0 && !ClosedByServer(a.fd) &&
            ::send(a.fd, drip.data() + a.sent % drip.size(), 1, MSG_NOSIGNAL) == 1) {
          ++a.sent;
          ++open_now;
          continue;
        }
        if (a.fd >= 0) {
          const auto lived =
              std::chrono::duration_cast<milliseconds>(Clock::now() - a.opened).count();
          // Refused connections close at once; those that were served drip on.
          if (a.sent > 0) longest_ms = std::max<int64_t>(longest_ms, lived);
          ::close(a.fd);
        }
        ++reopened;
        open(a);
      }
      most_open = std::max(most_open.load(), open_now);
    }
    for (Attacker& a : attackers) {
      if (a.fd >= 0) ::close(a.fd);
    }
  });

  // The phone, from another address, while the attack goes on: one push a
  // second for 20 seconds, two deadlines' worth.
  const int answered = PushesAnswered("127.0.0.3", kPushes, seconds(1));
  // Long enough after the last push for the first drippers to meet the deadline.
  const auto give_up = Clock::now() + seconds(20);
  while (longest_ms == 0 && Clock::now() < give_up) std::this_thread::sleep_for(milliseconds(100));
  attacking = false;
  attack.join();

  EXPECT_EQ(answered, kPushes);
  EXPECT_EQ(store_->GetConversation("5557770000").size(), static_cast<size_t>(kPushes));
  // The attacker never held more than its address's share.
  EXPECT_LE(most_open.load(), static_cast<int>(options.per_address_limit));
  EXPECT_GT(most_open.load(), 0);
  EXPECT_GT(reopened.load(), kAttackers);
  // A dripping connection lives to the deadline and not much beyond (the
  // attacker notices only at its next drip).
  EXPECT_GE(longest_ms.load(), 9000);
  EXPECT_LT(longest_ms.load(), 15000);
}

// Slow connections from many addresses at once: 70 of them, spread over 9
// addresses so that no address meets its own limit, each sending one byte a
// second and reopened as soon as it is closed, fill the whole connection
// budget. The phone, from another address, must still get through: a new
// connection closes the one that has waited longest for its request, and
// never one whose request has arrived.
TEST_F(HostileClientTest, SlowConnectionsFromManyAddressesDoNotShutOutThePhone) {
  Start(IncomingServerOptions());
  constexpr int kAttackers = 70;
  constexpr int kAddresses = 9;
  constexpr int kPushes = 40;
  const std::string drip =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, '{');

  struct Attacker {
    int fd = -1;
    std::string source;
    size_t sent = 0;
  };
  std::atomic<bool> attacking{true};
  std::atomic<int> most_open{0};
  std::thread attack([&] {
    std::vector<Attacker> attackers(kAttackers);
    for (int i = 0; i < kAttackers; ++i) {
      attackers[i].source = Sprintf("127.0.0.%d", 2 + i % kAddresses);
      attackers[i].fd = ConnectFrom(attackers[i].source, port_);
    }
    while (attacking) {
      int open_now = 0;
      for (Attacker& a : attackers) {
        if (a.fd >= 0 && !ClosedByServer(a.fd) &&
            ::send(a.fd, drip.data() + a.sent % drip.size(), 1, MSG_NOSIGNAL) == 1) {
          ++a.sent;
          ++open_now;
          continue;
        }
        if (a.fd >= 0) ::close(a.fd);
        a.fd = ConnectFrom(a.source, port_);
        a.sent = 0;
      }
      most_open = std::max(most_open.load(), open_now);
      for (int i = 0; i < 10 && attacking; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
    for (Attacker& a : attackers) {
      if (a.fd >= 0) ::close(a.fd);
    }
  });

  // Let the drippers take every slot first.
  std::this_thread::sleep_for(seconds(2));
  const int answered = PushesAnswered("127.0.0.20", kPushes, milliseconds(200));
  attacking = false;
  attack.join();

  EXPECT_EQ(answered, kPushes);
  EXPECT_EQ(store_->GetConversation("5557770000").size(), static_cast<size_t>(kPushes));
  // The attack did hold the budget (8 per address, 64 in all).
  EXPECT_GE(most_open.load(), 60);
}

// Requests made of random bytes and of a good push mutated at random, from
// several clients at once: none is stored, the server survives, and a good
// push is answered and stored afterwards.
TEST_F(HostileClientTest, RandomRequestBytesLeaveTheEndpointAnswering) {
  Start(IncomingServerOptions());
  const std::string good = Push(0);
  constexpr int kClients = 4;
  constexpr int kRequestsEach = 500;
  std::atomic<int> stored_ok{0};
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::mt19937 random(20261216 + c);
      const std::string source = Sprintf("127.0.0.%d", 10 + c);
      for (int i = 0; i < kRequestsEach; ++i) {
        std::string request;
        switch (random() % 4) {
          case 0:  // random bytes
            request.resize(1 + random() % 2048);
            for (char& ch : request) ch = static_cast<char>(random());
            break;
          case 1:  // a good push with bytes flipped
            request = good;
            for (int k = 0; k < 1 + static_cast<int>(random() % 8); ++k) {
              request[random() % request.size()] = static_cast<char>(random());
            }
            break;
          case 2:  // a good push with random bytes inserted
            request = good;
            for (int k = 0; k < 1 + static_cast<int>(random() % 4); ++k) {
              std::string junk(1 + random() % 64, '\0');
              for (char& ch : junk) ch = static_cast<char>(random());
              request.insert(random() % request.size(), junk);
            }
            break;
          default:  // a good push cut short, then random bytes
            request = good.substr(0, random() % good.size());
            for (int k = 0; k < static_cast<int>(random() % 64); ++k) {
              request.push_back(static_cast<char>(random()));
            }
            break;
        }
        const int fd = ConnectFrom(source, port_, 15);
        if (fd < 0) continue;
        SendAll(fd, request);
        ::shutdown(fd, SHUT_WR);
        const RawReply reply = ParseReply(ReadAll(fd));
        ::close(fd);
        if (reply.status == 200 && reply.body == "OK") ++stored_ok;
      }
    });
  }
  for (std::thread& t : clients) t.join();

  const RawReply reply = ExchangeFrom(
      "127.0.0.3", port_,
      Request("POST", "/", restsms_peer::PushBody("+15551112222", "still answering", 1)));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "OK");
  EXPECT_EQ(store_->GetConversation("5551112222").size(), 1u);
  // Only what was answered "OK" (a mutation that kept the push valid) was
  // stored. Mutations that kept the record itself (a flipped header byte)
  // are repeats of one another: answered "OK", stored once.
  size_t stored = 0;
  for (const std::string& name : store_->GetConversations()) {
    stored += store_->GetConversation(name).size();
  }
  EXPECT_LE(stored, static_cast<size_t>(stored_ok.load()) + 1);
  if (stored_ok.load() > 0) {
    EXPECT_GE(stored, 2u);
  }
}

}  // namespace
}  // namespace ruvo::restsms
