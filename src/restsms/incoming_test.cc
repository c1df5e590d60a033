#include "restsms/incoming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "common/format.h"
#include "restsms-peer/peer.h"
#include "restsms/listen_address.h"
#include "restsms/listener_fixture.h"
#include "restsms/store_binding.h"
#include "restsms/test_util.h"
#include "server/message_store.h"
#include "tests/support/log_capture.h"

namespace ruvo::restsms {
namespace {

using ::ruvo::testing::LogCapture;
using ::testing::ElementsAre;
using testing::Exchange;
using testing::RawReply;
using testing::Request;
using ::testing::StartsWith;

class IncomingTest : public testing::ListenerTest {
 protected:
  void SetUp() override { Start(IncomingServerOptions()); }

  void Start(HttpServerOptions options) { StartListener(std::move(options)); }

  // Every record of every conversation (the log bucket holds none).
  size_t RecordCount() {
    size_t n = 0;
    for (const std::string& name : store_->GetConversations()) {
      n += store_->GetConversation(name).size();
    }
    return n;
  }

  std::string Target(std::string_view path = "/") const {
    return Sprintf("http://127.0.0.1:%d%s", port_, path);
  }
};

TEST_F(IncomingTest, PushToAnyPathIsStoredAndShown) {
  struct Shown {
    std::string from, text;
    int64_t at_ms;
  };
  std::mutex mu;
  std::vector<Shown> shown;
  pushes_.Subscribe(
      {.received = [&](const std::string& from, std::chrono::system_clock::time_point at,
                       const std::string& text) {
        // The phone's reply waits for the interface to take the message.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mu);
        shown.push_back(
            {from, text,
             std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count()});
      }});
  auto log = LogCapture::Install();
  const std::string paths[] = {"/sms", "/"};
  for (size_t i = 0; i < std::size(paths); ++i) {
    const std::string body = restsms_peer::PushBody("+15551234567", Sprintf("hello %d", i),
                                                    1700000000123 + static_cast<int64_t>(i));
    auto reply = restsms_peer::Push(Target(paths[i]), body);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "OK");
    std::lock_guard lock(mu);
    EXPECT_EQ(shown.size(), i + 1) << "reply came before ReceiveMessage returned";
  }
  log->Uninstall();

  const auto records = store_->GetConversation("5551234567");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].from, "+15551234567");
  EXPECT_EQ(records[0].text, "hello 0");
  EXPECT_EQ(records[1].received_stamp, 1700000000124);
  EXPECT_FALSE(records[1].sent);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].from, "+15551234567");
  EXPECT_EQ(shown[1].text, "hello 1");
  EXPECT_EQ(shown[1].at_ms, 1700000000124);
  EXPECT_EQ(log->Matching("Info: received message from +15551234567").size(), 2u);
}

// Times travel to the interface as clock readings (nanoseconds in 64 bits):
// a stamp beyond them is refused before it is stored, and the stamps at the
// ends of their range arrive exactly.
TEST_F(IncomingTest, StampsBeyondTheClockAreRefusedAndTheEndsOfItsRangeAreExact) {
  std::mutex mu;
  std::vector<int64_t> shown_ms;
  pushes_.Subscribe({.received = [&](const std::string&, std::chrono::system_clock::time_point at,
                                     const std::string&) {
    std::lock_guard lock(mu);
    shown_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
  }});
  const int64_t refused[] = {INT64_MAX, 253402300800000 /* the year 10000 */,
                             server::kClockMaxMillis + 1, server::kClockMinMillis - 1, INT64_MIN};
  for (int64_t stamp : refused) {
    auto log = LogCapture::Install();
    const RawReply reply = Exchange(
        port_, Request("POST", "/", Sprintf(R"({"from":"5551234567","receivedStamp":%d})", stamp)));
    log->Uninstall();
    EXPECT_EQ(reply.status, 500) << stamp;
    EXPECT_EQ(reply.body, "wop wop") << stamp;
    EXPECT_EQ(log->Matching(Sprintf("Error: receivedStamp %d is out of range", stamp)).size(), 1u)
        << stamp;
  }
  EXPECT_EQ(RecordCount(), 0u);
  for (int64_t stamp : {server::kClockMaxMillis, server::kClockMinMillis}) {
    EXPECT_EQ(Exchange(port_, Request("POST", "/",
                                      Sprintf(R"({"from":"5551234567","receivedStamp":%d})", stamp)))
                  .body,
              "OK");
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(shown_ms, ElementsAre(server::kClockMaxMillis, server::kClockMinMillis));
  EXPECT_EQ(RecordCount(), 2u);
}

TEST_F(IncomingTest, UnstorableBodiesGetWopWop) {
  struct Case {
    std::string name, request, error;
  };
  const Case cases[] = {
      {"GET without body", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Error: "},
      {"invalid JSON", Request("POST", "/sms", "{\"from\": \"+1555"), "Error: "},
      {"wrong type", Request("POST", "/", R"({"from":"5551234567","receivedStamp":"1"})"),
       "Error: "},
      {"empty key", Request("PUT", "/x?y=z", R"({"from":"+1","text":"t"})"),
       "Error: bucket name required"},
  };
  bool called = false;
  pushes_.Subscribe({.received = [&](auto&&...) { called = true; }});
  for (const Case& c : cases) {
    auto log = LogCapture::Install();
    const RawReply reply = Exchange(port_, c.request);
    log->Uninstall();
    EXPECT_EQ(reply.status, 500) << c.name;
    EXPECT_EQ(reply.body, "wop wop") << c.name;
    EXPECT_EQ(log->Matching("Error: ").size(), 1u) << c.name;
    EXPECT_EQ(log->Matching(c.error).size(), 1u) << c.name;
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(RecordCount(), 0u);
}

// A phone that sends broken text still gets its SMS through: invalid UTF-8
// and lone surrogate escapes arrive as U+FFFD, stored and shown, and the
// answer is "OK" (a "wop wop" would make the phone retry it for ever).
TEST_F(IncomingTest, InvalidTextIsRepairedStoredShownAndAnsweredOk) {
  std::mutex mu;
  std::vector<std::string> shown;
  pushes_.Subscribe({.received = [&](const std::string&, auto, const std::string& text) {
    std::lock_guard lock(mu);
    shown.push_back(text);
  }});
  const std::string bodies[] = {"{\"from\":\"5551234567\",\"text\":\"caf\xE9\",\"receivedStamp\":1}",
                                R"({"from":"5551234567","text":"a\ud800b","receivedStamp":2})"};
  for (const std::string& body : bodies) {
    const RawReply reply = Exchange(port_, Request("POST", "/", body));
    EXPECT_EQ(reply.status, 200) << body;
    EXPECT_EQ(reply.body, "OK") << body;
  }
  const std::vector<std::string> expected = {"caf\xEF\xBF\xBD",
                                             "a\xEF\xBF\xBD"
                                             "b"};
  std::vector<std::string> stored;
  for (const server::MessageRecord& m : store_->GetConversation("5551234567")) {
    stored.push_back(m.text);
  }
  EXPECT_EQ(stored, expected);
  std::lock_guard lock(mu);
  EXPECT_EQ(shown, expected);
}

TEST_F(IncomingTest, ConcurrentPushesAreAllStored) {
  constexpr int kPushes = 8;
  std::atomic<int> shown{0};
  pushes_.Subscribe({.received = [&](auto&&...) { ++shown; }});
  std::vector<std::future<Result<HttpReply>>> replies;
  replies.reserve(kPushes);
  for (int i = 0; i < kPushes; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return restsms_peer::Push(Target(),
                                restsms_peer::PushBody(Sprintf("55500000%02d", i), "hi", i));
    }));
  }
  for (auto& reply : replies) {
    Result<HttpReply> got = reply.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, "OK");
  }
  EXPECT_EQ(RecordCount(), static_cast<size_t>(kPushes));
  EXPECT_EQ(shown.load(), kPushes);
}

TEST_F(IncomingTest, RepeatedPushIsAnsweredOKButStoredAndShownOnce) {
  // All copies come from one address here, more at once than one address
  // may otherwise hold open.
  constexpr int kCopies = 20;
  TearDown();
  HttpServerOptions options = IncomingServerOptions();
  options.per_address_limit = kCopies;
  Start(options);
  std::mutex mu;
  std::vector<std::string> shown;
  pushes_.Subscribe({.received = [&](const std::string&, std::chrono::system_clock::time_point,
                                     const std::string& text) {
    std::lock_guard lock(mu);
    shown.push_back(text);
  }});
  auto log = LogCapture::Install();
  // A phone that missed the first answer pushes again.
  const std::string once_more = restsms_peer::PushBody("+15551234567", "twice", 1700000000123);
  for (int i = 0; i < 2; ++i) {
    auto reply = restsms_peer::Push(Target("/sms"), once_more);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "OK");
  }
  // Copies that arrive together, each on a connection of its own.
  const std::string together = restsms_peer::PushBody("+15559876543", "at once", 1700000000456);
  std::latch ready(kCopies);
  std::vector<std::future<Result<HttpReply>>> replies;
  replies.reserve(kCopies);
  for (int i = 0; i < kCopies; ++i) {
    replies.push_back(std::async(std::launch::async, [&] {
      ready.arrive_and_wait();
      return restsms_peer::Push(Target(), together);
    }));
  }
  for (auto& reply : replies) {
    Result<HttpReply> got = reply.get();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "OK");
  }
  log->Uninstall();

  EXPECT_EQ(store_->GetConversation("5551234567").size(), 1u);
  EXPECT_EQ(store_->GetConversation("5559876543").size(), 1u);
  EXPECT_THAT(shown, ::testing::UnorderedElementsAre("twice", "at once"));
  EXPECT_EQ(log->Matching("Info: received message from +15551234567").size(), 1u);
  EXPECT_EQ(log->Matching("Info: repeated push from +15551234567 ignored").size(), 1u);
  EXPECT_EQ(log->Matching("Info: received message from +15559876543").size(), 1u);
  EXPECT_EQ(log->Matching("Info: repeated push from +15559876543 ignored").size(),
            static_cast<size_t>(kCopies - 1));
  EXPECT_TRUE(log->Matching("Error: ").empty());
}

// Every push's outcome reaches the client after the message itself, a
// repeat's success included: the interface clears an earlier push's error
// on it.
TEST_F(IncomingTest, EveryPushTellsItsOutcome) {
  std::mutex mu;
  std::vector<std::string> events;
  pushes_.Subscribe({.received = [&](const std::string&, auto, const std::string& text) {
    std::lock_guard lock(mu);
    events.push_back("shown " + text);
  }});
  pushes_.Subscribe({.handled = [&](const Status& outcome) {
    std::lock_guard lock(mu);
    events.push_back(outcome.ok() ? "ok" : "failed: " + outcome.error().message());
  }});
  const std::string stored = restsms_peer::PushBody("5551234567", "hi", 1700000000123);
  const std::string bodies[] = {stored, R"({"from":"+1","receivedStamp":1)", stored};
  for (const std::string& body : bodies) Exchange(port_, Request("POST", "/", body));
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], "shown hi");
  EXPECT_EQ(events[1], "ok");
  EXPECT_THAT(events[2], StartsWith("failed: "));
  EXPECT_EQ(events[3], "ok");  // the repeat
}

TEST_F(IncomingTest, BodyCapOfOneMebibyte) {
  const std::string head = R"({"from":"5551234567","text":")";
  const std::string tail = R"("})";
  const size_t cap = 1 << 20;
  const std::string at_cap = head + std::string(cap - head.size() - tail.size(), 'a') + tail;
  const std::string over_cap = head + std::string(cap + 1 - head.size() - tail.size(), 'a') + tail;

  EXPECT_EQ(Exchange(port_, Request("POST", "/", at_cap)).body, "OK");
  const RawReply declared = Exchange(port_, Request("POST", "/", over_cap));
  EXPECT_EQ(declared.status, 500);
  EXPECT_EQ(declared.body, "wop wop");

  // The same body chunked, without a declared length.
  std::string chunked =
      "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (size_t at = 0; at < over_cap.size(); at += 65536) {
    const std::string piece = over_cap.substr(at, 65536);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
    chunked += size_line + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  const RawReply streamed = Exchange(port_, chunked);
  EXPECT_EQ(streamed.status, 500);
  EXPECT_EQ(streamed.body, "wop wop");
  EXPECT_EQ(RecordCount(), 1u);
}

TEST_F(IncomingTest, MalformedHTTPIsSurvived) {
  const std::string requests[] = {
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),  // a TLS hello
      "GARBAGE\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n{\"from\":\"5",  // cut short
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(100000, 'X') + ": y\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 9\r\n\r\nnul",
  };
  for (const std::string& request : requests) {
    const int fd = testing::Connect(port_, 3);
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, request);
    ::shutdown(fd, SHUT_WR);
    const RawReply reply = testing::ParseReply(testing::ReadAll(fd));
    ::close(fd);
    EXPECT_NE(reply.status, 200) << Quote(request.substr(0, 60));
  }
  EXPECT_EQ(RecordCount(), 0u);
  EXPECT_EQ(Exchange(port_, Request("POST", "/", R"({"from":"5551234567","text":"ok"})")).body,
            "OK");
}

// True when the server ends the connection on `fd` (end of stream or reset)
// without sending a byte; false when it sends something or stays silent for
// the receive time-out of the socket.
bool EndsWithoutReply(int fd) {
  char buf[256];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno == EINTR) continue;
    return errno == ECONNRESET;
  }
}

TEST_F(IncomingTest, SilentAndSurplusConnectionsAreShed) {
  TearDown();
  HttpServerOptions options = IncomingServerOptions();
  options.connection_limit = 4;
  options.idle_timeout = std::chrono::seconds(1);
  Start(options);

  // The receive time-out only bounds a test that fails; every wait below
  // ends as soon as the server acts.
  constexpr int kLimitSeconds = 30;
  std::vector<int> idle;
  idle.reserve(4);
  for (int i = 0; i < 4; ++i) idle.push_back(testing::Connect(port_, kLimitSeconds));
  // Over the limit: the connection that has waited longest for its request
  // (the first) is closed at once, well before the idle time-out, and the
  // new one is served.
  const int surplus = testing::Connect(port_, kLimitSeconds);
  ASSERT_GE(surplus, 0);
  const auto arrived = std::chrono::steady_clock::now();
  ASSERT_GE(idle[0], 0);
  EXPECT_TRUE(EndsWithoutReply(idle[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - arrived, std::chrono::milliseconds(800));
  ::close(idle[0]);
  idle.erase(idle.begin());
  ASSERT_TRUE(
      testing::SendAll(surplus, Request("POST", "/", R"({"from":"5551234567","text":"let in"})")));
  EXPECT_EQ(testing::ParseReply(testing::ReadAll(surplus)).body, "OK");
  ::close(surplus);
  // The other silent ones are ended by the idle time-out.
  for (int fd : idle) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(EndsWithoutReply(fd));
    ::close(fd);
  }
  // The server counts a connection as gone a little after the socket is
  // closed, so a request right now may still meet the limit: the listener
  // must serve again once its count has caught up.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kLimitSeconds);
  std::string body;
  while (
      (body = Exchange(port_, Request("POST", "/", R"({"from":"5551234567","text":"ok"})")).body) !=
          "OK" &&
      std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(body, "OK");
}

TEST(ServeIncomingTest, ListenerThatCannotStartIsLoggedAndTheTaskEnds) {
  PushEvents pushes;
  ProcessRawFunc store = [](std::string_view) -> Result<ProcessedPush> { return ProcessedPush{}; };
  testing::SilentListener taken;
  for (const std::string& address :
       {Sprintf("127.0.0.1:%d", taken.port()), std::string("localhost"), std::string("1.2.3.4.5:1"),
        std::string("127.0.0.1:http-nonsense"), std::string("[::1:80")}) {
    auto log = LogCapture::Install();
    auto done = std::async(std::launch::async, [&] { ServeIncoming(address, store, pushes); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << address;
    log->Uninstall();
    const std::vector<std::string> lines = log->lines();
    ASSERT_EQ(lines.size(), 1u) << address;
    EXPECT_THAT(lines[0], ::testing::HasSubstr("Error: listen " + address + ": ")) << lines[0];
    EXPECT_EQ(lines[0].find("listen tcp"), std::string::npos) << lines[0];
  }
}

TEST(ListenAddressTest, ListenErrorNamesTheAddressOnce) {
  const struct {
    std::string cause, text;
  } cases[] = {
      {"listen tcp: bind: Address already in use", "listen 0.0.0.0:1: bind: Address already in use"},
      {"listen tcp 0.0.0.0:1: Name or service not known",
       "listen 0.0.0.0:1: Name or service not known"},
      {"listen 0.0.0.0:1: cannot start the HTTP server",
       "listen 0.0.0.0:1: cannot start the HTTP server"},
      {"address 0.0.0.0:1: missing port in address",
       "listen 0.0.0.0:1: address 0.0.0.0:1: missing port in address"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListenError("0.0.0.0:1", Error(c.cause)).message(), c.text);
}

TEST(ListenAddressTest, SplitHostPort) {
  struct Case {
    std::string address, host, port;
    bool ok;
  };
  const Case cases[] = {
      {"0.0.0.0:9192", "0.0.0.0", "9192", true},
      {":9192", "", "9192", true},
      {"[::]:9192", "::", "9192", true},
      {"[fe80::1%eth0]:1", "fe80::1%eth0", "1", true},
      {"localhost", "", "", false},
      {"::1:80", "", "", false},
      {"[::1:80", "", "", false},
  };
  for (const Case& c : cases) {
    Result<HostPort> split = SplitHostPort(c.address);
    ASSERT_EQ(split.ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
}

// Subscribers replaced while pushes run. Each push runs one subscriber whole
// (its captured state intact), never one that a swap finished before the
// push began had replaced, and never an older one than the push before it
// ran. Under ThreadSanitizer it also shows that the swap is published under
// the lock.
TEST(IncomingHandlerTest, SubscribersReplacedWhilePushesRunAreSafe) {
  PushEvents pushes;
  // Touched only on this thread, where Received runs the subscribers.
  uint64_t swapped_before = 0;  // the last swap that had returned when the push began
  uint64_t last_run = 0;
  int runs = 0, stale = 0, backwards = 0, torn = 0;
  auto payload_of = [](uint64_t k) { return std::string(256, static_cast<char>('a' + k % 26)); };
  // Swap k installs callback k when k is odd, no callback when it is even.
  auto callback = [&](uint64_t k) -> PushEvents::ReceivedFunc {
    if (k % 2 == 0) return nullptr;
    return [&, k, payload = payload_of(k)](auto&&...) {
      ++runs;
      if (k < swapped_before) ++stale;
      if (k < last_run) ++backwards;
      if (payload != payload_of(k)) ++torn;
      last_run = k;
    };
  };
  std::atomic<uint64_t> swaps{0};
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int token = 0;
    for (uint64_t k = 1; !stop; ++k) {
      pushes.Unsubscribe(token);
      token = pushes.Subscribe({.received = callback(k)});
      swaps = k;
    }
  });
  // Until a thousand pushes ran a callback after the swapper had moved on
  // since the push before.
  uint64_t swapped_at_last_push = 0;
  for (int interleaved = 0; interleaved < 1000;) {
    swapped_before = swaps;
    const int runs_before = runs;
    pushes.Received("5551234567", {}, "hi");
    if (runs > runs_before && swapped_before != swapped_at_last_push) ++interleaved;
    swapped_at_last_push = swapped_before;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace ruvo::restsms
