// The receive endpoint under load and under hostile input, against the real
// store on loopback. Counts shrink under the sanitizers; RUVO_LOAD_SCALE
// (a factor such as 0.1) overrides the default.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/format.h"
#include "restsms-peer/peer.h"
#include "restsms/incoming.h"
#include "restsms/listener_fixture.h"
#include "restsms/store_binding.h"
#include "restsms/test_util.h"
#include "server/message_store.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC marks AddressSanitizer with this macro; Clang exposes both sanitizers through __has_feature
// below.
#define RUVO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define RUVO_UNDER_SANITIZER 1
#endif
#endif

namespace ruvo::restsms {
namespace {

#ifdef RUVO_UNDER_SANITIZER
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The factor is 0.1 under sanitizers, unless RUVO_LOAD_SCALE is set. An unparsable value reads as
// 0, and max() then turns every count into 1. Example: Scaled(10000) under a sanitizer is 1000.
int Scaled(int full) {
  double factor = kSanitized ? 0.1 : 1.0;
  if (const char* env = std::getenv("RUVO_LOAD_SCALE"); env != nullptr && *env != '\0') {
    factor = std::atof(env);
  }
  return std::max(1, static_cast<int>(full * factor));
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Reads the VmRSS line, whose value is in kB; atol skips the padding and stops at the unit. It
    // returns 0 where /proc is absent.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

class LoadTest : public testing::ListenerTest {
 protected:
  // Counting the log lets the tests compare the listener's received count and first errors against
  // what they sent.
  void SetUp() override { StartListener(IncomingServerOptions(), /*count_log=*/true); }

  // Median time of a 4 KiB overwrite plus fdatasync in the store's directory.
  std::chrono::nanoseconds MedianFdatasync(int rounds) {
    const std::string path = dir_->File("sync-probe");
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const std::string page(4096, 'x');
    std::vector<std::chrono::nanoseconds> times;
    for (int i = 0; i < rounds; ++i) {
      const auto start = std::chrono::steady_clock::now();
      EXPECT_EQ(::pwrite(fd, page.data(), page.size(), 0), static_cast<ssize_t>(page.size()));
      ::fdatasync(fd);
      times.push_back(std::chrono::steady_clock::now() - start);
    }
    ::close(fd);
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }
};

// libcurl aborts the transfer if the callback returns fewer bytes than it was given.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

TEST_F(LoadTest, PushesFromSixteenConnectionsAreEachStoredOnce) {
  constexpr int kConnections = 16;
  // The +1 keeps at least one push per connection. Unscaled, 10000/16 = 625, plus 1 gives 626 per
  // connection and 10016 in total.
  const int per_connection = Scaled(10000) / kConnections + 1;
  const int total = per_connection * kConnections;
  std::atomic<int> ok_replies{0};
  std::atomic<int> bad_replies{0};
  const std::string url = Sprintf("http://127.0.0.1:%d/", port());

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pushers;
  pushers.reserve(kConnections);
  for (int t = 0; t < kConnections; ++t) {
    pushers.emplace_back([&, t] {
      // One easy handle per thread keeps its connection open between pushes;
      // each comes from a loopback address of its own, as sixteen phones
      // would, since the endpoint admits only a few connections per address.
      CURL* easy = curl_easy_init();
      std::string reply;
      const std::string source = Sprintf("host!127.0.0.%d", t + 2);
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_INTERFACE, source.c_str());
      // An empty proxy keeps environment proxy settings from rerouting loopback traffic.
      curl_easy_setopt(easy, CURLOPT_PROXY, "");
      // This is required with threads, since curl's timeouts would otherwise use signals.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
      curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
      for (int i = 0; i < per_connection; ++i) {
        const std::string body =
            restsms_peer::PushBody(Sprintf("+1555000%04d", t), Sprintf("t%d-%d", t, i), i);
        reply.clear();
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        long status = 0;
        const CURLcode rc = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        if (rc == CURLE_OK && status == 200 && reply == "OK") {
          ++ok_replies;
        } else if (++bad_replies <= 3) {
          ADD_FAILURE() << "push " << t << "/" << i << ": " << curl_easy_strerror(rc) << ", "
                        << status << " " << reply;
        }
      }
      curl_easy_cleanup(easy);
    });
  }
  for (auto& pusher : pushers) pusher.join();
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(ok_replies.load(), total);
  EXPECT_EQ(bad_replies.load(), 0);
  EXPECT_EQ(log_->received(), total);
  for (const std::string& error : log_->first_errors()) ADD_FAILURE() << Quote(error);
  // Every push stored exactly once, in its sender's conversation.
  for (int t = 0; t < kConnections; ++t) {
    // Stored under "+1555000NNNN", queried here as "555000NNNN".
    const auto records = store_->GetConversation(Sprintf("555000%04d", t));
    std::set<std::string> texts;
    for (const auto& record : records) texts.insert(record.text);
    EXPECT_EQ(records.size(), static_cast<size_t>(per_connection)) << t;
    // Equal record and distinct-text counts mean no push was stored twice.
    EXPECT_EQ(texts.size(), static_cast<size_t>(per_connection)) << t;
  }

  const auto sync = MedianFdatasync(Scaled(200));
  const double pushes_per_second = total / elapsed.count();
  // This is the rate if each push cost two fdatasyncs. Example: a 500 µs median gives
  // 1e9/(2×500000) = 1000/s, and a ratio above 1 means the store shares syncs between pushes.
  const double bound = 1e9 / (2.0 * static_cast<double>(sync.count()));
  std::printf(
      "[ FIGURES  ] %d pushes in %.2f s: %.0f pushes/s; median fdatasync %.1f us; "
      "1/(2 x fdatasync) = %.0f/s; ratio %.2f\n",
      total, elapsed.count(), pushes_per_second, sync.count() / 1e3, bound,
      pushes_per_second / bound);
}

TEST_F(LoadTest, HostileInputLeavesTheEndpointWorking) {
  const long rss_before = ResidentKiB();
  // A fixed seed makes the hostile input identical on every run.
  std::mt19937 random(20261216);

  // Garbage bytes.
  for (int i = 0; i < Scaled(200); ++i) {
    // Lengths run from 1 to 8192 bytes of arbitrary values.
    std::string junk(1 + random() % 8192, '\0');
    for (char& c : junk) c = static_cast<char>(random());
    const int fd = testing::Connect(port(), 5);
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, junk);
    ::shutdown(fd, SHUT_WR);
    EXPECT_NE(testing::ParseReply(testing::ReadAll(fd)).status, 200);
    ::close(fd);
  }

  // Requests cut short anywhere.
  const std::string full = testing::Request(
      "POST", "/sms", restsms_peer::PushBody("+15551230000", "cut short", 1700000000000));
  for (int i = 0; i < Scaled(200); ++i) {
    const int fd = testing::Connect(port(), 5);
    ASSERT_GE(fd, 0);
    // Prefix lengths run from 0 to size-1, so no request is ever complete. The check further down
    // that "5551230000" has no records confirms that none was stored.
    testing::SendAll(fd, std::string_view(full).substr(0, random() % full.size()));
    ::shutdown(fd, SHUT_WR);
    testing::ReadAll(fd);
    ::close(fd);
  }

  // A 100 MiB body with its length declared is refused before it is read.
  {
    const int fd = testing::Connect(port(), 10);
    ASSERT_GE(fd, 0);
    testing::SendAll(fd,
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\n\r\n{\"from\":");
    char buf[512];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    const testing::RawReply reply = testing::ParseReply(std::string(buf, static_cast<size_t>(n)));
    // The test expects the refusal to arrive before any of the declared body has been sent.
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, "wop wop");
    const std::string chunk(1 << 20, 'a');
    size_t sent = 0;
    while (sent < (100u << 20) && testing::SendAll(fd, chunk)) sent += chunk.size();
    EXPECT_LT(sent, 100u << 20) << "the server kept reading a refused body";
    ::close(fd);
  }
  // The same amount without a declared length is cut off.
  {
    const int fd = testing::Connect(port(), 10);
    ASSERT_GE(fd, 0);
    testing::SendAll(fd, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk-size line is hexadecimal; 0x100000 is 1 MiB, matching the payload.
    const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
    size_t sent = 0;
    while (sent < (100u << 20) && testing::SendAll(fd, chunk)) sent += 1 << 20;
    EXPECT_LT(sent, 100u << 20) << "the server kept reading an endless body";
    ::close(fd);
  }

  // Many connections that never send a byte.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int wanted = Scaled(10000);
  // The soft limit is raised to wanted+1024, capped by the hard limit.
  const rlimit raised{std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(wanted) + 1024),
                      files.rlim_max};
  ::setrlimit(RLIMIT_NOFILE, &raised);
  // 512 descriptors are kept spare for the test itself. Example: with a hard limit of 4096, the
  // soft limit becomes 4096 and 3584 connections are opened.
  const int idle_count = std::min<int>(wanted, static_cast<int>(raised.rlim_cur) - 512);
  std::vector<int> idle;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port()));
  for (int i = 0; i < idle_count; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Non-blocking: the connection completes in the kernel while the test goes on.
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    idle.push_back(fd);
  }
  // This gives handshakes time to complete and the server time to take up the connections before
  // memory is sampled.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long rss_with_idle = ResidentKiB();
  for (const int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::printf(
      "[ FIGURES  ] %zu idle connections held; resident memory %ld KiB before the "
      "hostile input, %ld KiB with them\n",
      idle.size(), rss_before, rss_with_idle);

  // Normal pushes are answered again once the idle ones are gone.
  int answered = 0;
  // Pushes are retried for up to 30 s, since the server may still be releasing the idle
  // connections.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered < 10 && std::chrono::steady_clock::now() < deadline) {
    auto reply = restsms_peer::Push(Sprintf("127.0.0.1:%d", port()),
                                    restsms_peer::PushBody("+15551239999", "still here", answered));
    if (reply.ok() && reply->body == "OK") {
      ++answered;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_EQ(answered, 10);
  EXPECT_EQ(store_->GetConversation("5551239999").size(), 10u);
  EXPECT_EQ(store_->GetConversation("5551230000").size(), 0u);
  // Checked only in uninstrumented builds, because sanitizer runtimes change resident memory. 64 ×
  // 1024 KiB is 64 MiB.
  if (!kSanitized) {
    // Nothing of the refused bodies was kept, and the idle connections cost
    // no more than the threads of the connection limit.
    EXPECT_LT(ResidentKiB() - rss_before, 64 * 1024);
    EXPECT_LT(rss_with_idle - rss_before, 64 * 1024);
  }
}

}  // namespace
}  // namespace ruvo::restsms
