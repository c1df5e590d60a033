// Discovery and advertisement across private network namespaces, with the
// project's own responder playing the phone.
#include "restsms/discovery.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mdns/browser.h"
#include "mdns/interfaces.h"
#include "mdns/message.h"
#include "mdns/testing_netns.h"
#include "mdns/transport.h"
#include "restsms/discovery_test_util.h"
#include "tests/support/log_capture.h"

namespace ruvo::restsms {
namespace {

using ::ruvo::testing::LogCapture;
using ruvo::testing::RunIn;
using ruvo::testing::StartIn;
using ruvo::testing::TestNetwork;
using testing::AdvertiseIn;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Timed {
  Status status;
  Clock::duration took;
};

Timed TimedMonitor(PhoneClient* c) {
  auto start = Clock::now();
  Status s = LocateRestSms(c);
  return {s, Clock::now() - start};
}

TEST(LocateRestSms, FindsThePhoneOverIpv4AndOverIpv6Only) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto desk4 = net.AddNamespace(), phone4 = net.AddNamespace();
  net.Link(desk4, "10.231.11.1/24 fd00:231:11::1/64", phone4, "10.231.11.2/24 fd00:231:11::2/64");
  auto desk6 = net.AddNamespace(), phone6 = net.AddNamespace();
  net.Link(desk6, "10.231.12.1/24 fd00:231:12::1/64", phone6, "fd00:231:12::2/64");

  auto c4 = MakePhoneClient("", ""), c6 = MakePhoneClient("", "");
  Timed r4{Status(), {}}, r6{Status(), {}};
  std::thread b4 = StartIn(desk4, [&] { r4 = TimedMonitor(c4.get()); });
  std::thread b6 = StartIn(desk6, [&] { r6 = TimedMonitor(c6.get()); });
  // The IPv4 phone answers only after the browse has begun.
  std::this_thread::sleep_for(milliseconds(100));
  auto p4 = AdvertiseIn(phone4, "RestSMS", 8090, "phone4.local.");
  auto p6 = AdvertiseIn(phone6, "RestSMS", 8091, "phone6.local.");
  b4.join();
  b6.join();
  log->Uninstall();

  ASSERT_TRUE(r4.status.ok()) << r4.status.error().message();
  EXPECT_EQ(c4->RestSmsUrl(), "http://10.231.11.2:8090/send");
  ASSERT_TRUE(r6.status.ok()) << r6.status.error().message();
  EXPECT_EQ(c6->RestSmsUrl(), "http://[fd00:231:12::2]:8091/send");
  // Found early, but the browse still takes its full time.
  for (const Timed& r : {r4, r6}) {
    EXPECT_GE(r.took, std::chrono::seconds(5));
    EXPECT_LT(r.took, milliseconds(6500));
  }
  EXPECT_EQ(log->Matching("Info: Successfully located RestSMS at http://10.231.11.2:8090").size(),
            1u);
  EXPECT_EQ(
      log->Matching("Info: Successfully located RestSMS at http://[fd00:231:12::2]:8091").size(),
      1u);
}

TEST(LocateRestSms, TheLastPhoneDeliveredSetsTheUrl) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto desk = net.AddNamespace(), first = net.AddNamespace(), second = net.AddNamespace();
  net.Link(desk, "10.231.13.1/24", first, "10.231.13.2/24");
  net.Link(desk, "10.231.14.1/24", second, "10.231.14.2/24");
  auto p1 = AdvertiseIn(first, "RestSMS", 8090, "first.local.");
  auto c = MakePhoneClient("http://192.0.2.1:8090/send", "");
  Status result = Error("not run");
  std::thread browse = StartIn(desk, [&] { result = LocateRestSms(c.get()); });
  std::this_thread::sleep_for(milliseconds(1500));
  auto p2 = AdvertiseIn(second, "RestSMS", 9090, "second.local.");
  browse.join();
  log->Uninstall();

  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(c->RestSmsUrl(), "http://10.231.14.2:9090/send");
  auto located = log->Matching("Info: Successfully located RestSMS at ");
  ASSERT_EQ(located.size(), 2u);
  EXPECT_NE(located[0].find("http://10.231.13.2:8090"), std::string::npos);
  EXPECT_NE(located[1].find("http://10.231.14.2:9090"), std::string::npos);
}

TEST(LocateRestSms, FindsTheRestsmsPeerTool) {
  RUVO_REQUIRE_NETNS();
  const char* build = std::getenv("RUVO_BUILD_DIR");
  const std::string peer = build ? std::string(build) + "/restsms-peer" : "";
  if (peer.empty() || access(peer.c_str(), X_OK) != 0) GTEST_SKIP() << "restsms-peer is not built";
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  net.Link(desk, "10.231.21.1/24", phone, "10.231.21.2/24");
  char tmpl[] = "/tmp/ruvo-peer-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  testing::Child tool(
      {"ip", "netns", "exec", phone, peer, "--listen", "0.0.0.0:18096", "--advertise"}, {},
      dir + "/out", dir + "/err");
  auto c = MakePhoneClient("", "");
  Status result;
  RunIn(desk, [&] { result = LocateRestSms(c.get()); });
  EXPECT_TRUE(result.ok()) << result.error().message() << testing::ReadFile(dir + "/err");
  EXPECT_EQ(c->RestSmsUrl(), "http://10.231.21.2:18096/send");
  tool.Stop();
  std::filesystem::remove_all(dir);
}

TEST(LocateRestSms, OnlyTheExactInstanceNameCounts) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  net.Link(desk, "10.231.15.1/24", phone, "10.231.15.2/24");
  std::vector<std::unique_ptr<mdns::Responder>> decoys;
  for (const char* name : {"restsms", "RestSMS2", "My RestSMS"}) {
    decoys.push_back(AdvertiseIn(phone, name, 8090, "decoy.local."));
  }
  auto c = MakePhoneClient("http://192.0.2.1:8090/send", "");
  Status result;
  RunIn(desk, [&] { result = LocateRestSms(c.get()); });
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), kUnableToLocate);
  EXPECT_EQ(c->RestSmsUrl(), "http://192.0.2.1:8090/send");
}

TEST(LocateRestSms, WithoutMulticastInterfacesEveryBrowseFailsAtOnce) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto isolated = net.AddNamespace();  // loopback only
  auto c = MakePhoneClient("", "");
  Timed single{Status(), {}};
  Clock::duration start_took{};
  RunIn(isolated, [&] {
    single = TimedMonitor(c.get());
    auto start = Clock::now();
    DiscoverAtStart("0.0.0.0:9192", c.get());
    start_took = Clock::now() - start;
  });
  log->Uninstall();

  ASSERT_FALSE(single.status.ok());
  EXPECT_NE(single.status.error().message(), kUnableToLocate);
  // No 5-second waits: twelve of them would take a minute.
  EXPECT_LT(single.took, std::chrono::seconds(1));
  EXPECT_LT(start_took, std::chrono::seconds(3));
  // Warnings after the 1st and 7th attempt only, then the summary, then the
  // listen address, in that order.
  std::vector<std::string> lines;
  for (const std::string& l : log->lines()) {
    if (l.find("Warning: ") != std::string::npos || l.find("Info: Listening") != std::string::npos) {
      lines.push_back(l);
    }
  }
  ASSERT_EQ(lines.size(), 4u);
  const std::string failure = "Warning: " + single.status.error().message();
  EXPECT_NE(lines[0].find(failure), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(failure), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("Warning: RestSMS connection error after 12 attempts"), std::string::npos);
  EXPECT_NE(lines[3].find("Info: Listening on 0.0.0.0:9192"), std::string::npos);
  EXPECT_EQ(c->RestSmsUrl(), "");
}

TEST(DiscoverAtStart, StopsAtTheFirstSuccess) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  net.Link(desk, "10.231.16.1/24", phone, "10.231.16.2/24");
  auto p = AdvertiseIn(phone, "RestSMS", 8090, "phone.local.");
  auto c = MakePhoneClient("", "");
  auto start = Clock::now();
  RunIn(desk, [&] { DiscoverAtStart("[::]:9192", c.get()); });
  auto took = Clock::now() - start;
  log->Uninstall();
  EXPECT_LT(took, milliseconds(9500));  // one browse, not two
  EXPECT_EQ(c->RestSmsUrl(), "http://10.231.16.2:8090/send");
  EXPECT_TRUE(log->Matching("Warning: ").empty());
  EXPECT_EQ(log->Matching("Info: Listening on [::]:9192").size(), 1u);
}

TEST(ZeroConf, ListenAddressTable) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto desk = net.AddNamespace(), other = net.AddNamespace();
  net.Link(desk, "10.231.17.1/24", other, "10.231.17.2/24");
  struct Case {
    const char* listen;
    int port;           // advertised port, or 0 when it must fail
    const char* error;  // the exact error text
  } cases[] = {
      {"0.0.0.0:9192", 9192, ""},
      {":9192", 9192, ""},
      {"[::]:9192", 9192, ""},
      {"localhost", 0, "invalid ZeroConf address \"localhost\". Must be host:port"},
      {"0.0.0.0:http", 0,
       "unparsable port \"http\": must be an int.\nparsing \"http\": invalid syntax"},
      {"0.0.0.0:", 0, "unparsable port \"\": must be an int.\nparsing \"\": invalid syntax"},
      {"0.0.0.0:0", 0, "Missing port"},
      {"0.0.0.0:70000", 0,
       "unparsable port \"70000\": must be an int.\nparsing \"70000\": value out of range"},
      {"0.0.0.0:-1", 0,
       "unparsable port \"-1\": must be an int.\nparsing \"-1\": value out of range"},
  };
  RunIn(desk, [&] {
    for (const Case& c : cases) {
      auto r = AdvertiseListenAddress(c.listen);
      if (c.port != 0) {
        ASSERT_TRUE(r.ok()) << c.listen << ": " << r.error().message();
        EXPECT_EQ((*r)->service().port, c.port) << c.listen;
        EXPECT_EQ((*r)->service().instance, "ruvo");
        EXPECT_EQ((*r)->service().service, "_http._tcp");
        EXPECT_EQ((*r)->service().domain, "local.");
        EXPECT_TRUE((*r)->service().txt.empty());
        EXPECT_EQ((*r)->service().ttl, 3200u);
        const std::string& host = (*r)->service().host_name;
        EXPECT_TRUE(host.ends_with(".local.") && host.front() != '.') << host;
      } else {
        ASSERT_FALSE(r.ok()) << c.listen;
        EXPECT_EQ(r.error().message(), c.error) << c.listen;
      }
    }
  });
  TestNetwork isolated_net;
  auto isolated = isolated_net.AddNamespace();
  RunIn(isolated, [&] {
    auto r = AdvertiseListenAddress("0.0.0.0:9192");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Could not determine host IP addresses");
  });
}

// Waits in namespace `ns` for a multicast goodbye (PTR with TTL 0) for the
// instance "ruvo".
bool SawGoodbye(mdns::Transport& listener, Clock::time_point until) {
  while (Clock::now() < until) {
    auto packet = listener.Receive(until);
    if (!packet) continue;
    auto m = mdns::Decode(packet->data);
    if (!m.ok() || !m->is_response()) continue;
    for (const mdns::Record& r : m->answers) {
      if (r.type == mdns::kTypePtr && r.ttl == 0 && !r.target.empty() && r.target[0] == "ruvo") {
        return true;
      }
    }
  }
  return false;
}

// Polls `done` until it holds or `limit` has passed; its last answer.
bool WaitUntil(const std::function<bool()>& done, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// Browses from namespace `ns` until the instance "ruvo" is seen (a few
// browses of 2 seconds at most); its entry, or none.
std::optional<mdns::ServiceEntry> BrowseForRuvo(const std::string& ns) {
  std::optional<mdns::ServiceEntry> ruvo;
  for (int attempt = 0; attempt < 5 && !ruvo; ++attempt) {
    RunIn(ns, [&] {
      auto resolver = mdns::Resolver::Create();
      ASSERT_TRUE(resolver.ok()) << resolver.error().message();
      auto results = std::make_shared<Channel<mdns::ServiceEntry>>(1);
      ASSERT_TRUE((*resolver)
                      ->Browse("_http._tcp", "local.", Clock::now() + milliseconds(2000), results)
                      .ok());
      while (auto e = results->Receive()) {
        if (e->instance == "ruvo") ruvo = *e;
      }
    });
  }
  return ruvo;
}

// A multicast listener in namespace `ns`.
std::unique_ptr<mdns::Transport> ListenIn(const std::string& ns) {
  std::unique_ptr<mdns::Transport> listener;
  RunIn(ns, [&] {
    auto t = mdns::Transport::Open(mdns::MulticastInterfaces(), false, "none");
    ASSERT_TRUE(t.ok()) << t.error().message();
    listener = std::move(*t);
  });
  return listener;
}

// Each test here sends the process exactly one SIGTERM, which ends the one
// advertisement it started: a caught signal stays noted until it is waited
// for.
TEST(ZeroConf, AdvertisedUntilSigtermThenSaysGoodbyeAndStops) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  net.Link(desk, "10.231.18.1/24", phone, "10.231.18.2/24");
  std::atomic<bool> stopped{false};
  std::thread advertiser =
      StartIn(desk, [&] { RegisterZeroConfService("0.0.0.0:9192", [&] { stopped = true; }); });

  // The phone's view: a browse sees "ruvo" on the listen port.
  std::optional<mdns::ServiceEntry> seen = BrowseForRuvo(phone);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->port, 9192);
  ASSERT_EQ(seen->ipv4.size(), 1u);
  EXPECT_EQ(mdns::AddressText(seen->ipv4[0]), "10.231.18.1");
  std::unique_ptr<mdns::Transport> listener = ListenIn(phone);
  ASSERT_TRUE(listener);
  EXPECT_FALSE(stopped);

  // SIGTERM withdraws the advertisement, then asks the program to stop; the
  // process itself is not ended by the signal.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(SawGoodbye(*listener, Clock::now() + std::chrono::seconds(3)));
  advertiser.join();
  EXPECT_TRUE(stopped);
}

TEST(ZeroConf, OfflineAtStartLogsTheErrorOnceAndAdvertisesWhenAnInterfaceComesUp) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto desk = net.AddNamespace();  // loopback only: nothing to advertise on
  std::atomic<bool> stopped{false};
  std::thread advertiser = StartIn(desk, [&] {
    RegisterZeroConfService(
        "0.0.0.0:9192", [&] { stopped = true; }, milliseconds(100));
  });
  const std::string error = "Error: Could not determine host IP addresses";
  ASSERT_TRUE(WaitUntil([&] { return !log->Matching(error).empty(); }, std::chrono::seconds(10)));

  // An interface comes up: a later try registers.
  auto phone = net.AddNamespace();
  net.Link(desk, "10.231.21.1/24", phone, "10.231.21.2/24");
  std::optional<mdns::ServiceEntry> seen = BrowseForRuvo(phone);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->port, 9192);
  std::unique_ptr<mdns::Transport> listener = ListenIn(phone);
  ASSERT_TRUE(listener);

  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(SawGoodbye(*listener, Clock::now() + std::chrono::seconds(3)));
  advertiser.join();
  log->Uninstall();
  EXPECT_TRUE(stopped);
  // Many failed tries, one line.
  EXPECT_EQ(log->Matching(error).size(), 1u);
}

TEST(ZeroConf, StopSignalWhileOfflineStillStopsTheProgram) {
  RUVO_REQUIRE_NETNS();
  auto log = LogCapture::Install();
  TestNetwork net;
  auto desk = net.AddNamespace();
  std::atomic<bool> stopped{false};
  std::thread advertiser = StartIn(desk, [&] {
    RegisterZeroConfService(
        "0.0.0.0:9192", [&] { stopped = true; }, std::chrono::hours(1));
  });
  ASSERT_TRUE(WaitUntil(
      [&] { return !log->Matching("Error: Could not determine host IP addresses").empty(); },
      std::chrono::seconds(10)));
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  advertiser.join();  // without the signal this would wait an hour
  log->Uninstall();
  EXPECT_TRUE(stopped);
}

// Whether the process catches `sig`, as the kernel reports it. Unlike a look
// at the log, this read orders nothing between threads.
bool Catches(int sig) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
    }
  }
  return false;
}

// The signal is caught on the main thread while the pipe it writes to was
// made on the advertiser's thread, and nothing else orders the two threads:
// the handler must still see the descriptor that thread stored (a data race
// under ThreadSanitizer when it was a plain int). The listen address fails
// before any interface is touched, so this needs no namespace of its own.
TEST(ZeroConf, SignalPipeMadeOnOneThreadIsSeenByTheHandlerOnAnother) {
  auto log = LogCapture::Install();
  std::atomic<bool> stopped{false};
  std::thread advertiser([&] {
    RegisterZeroConfService(
        "0.0.0.0:0", [&] { stopped = true; }, std::chrono::hours(1));
  });
  ASSERT_TRUE(WaitUntil([] { return Catches(SIGTERM); }, std::chrono::seconds(10)));
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  advertiser.join();  // without the signal this would wait an hour
  log->Uninstall();
  EXPECT_TRUE(stopped);
  EXPECT_EQ(log->Matching("Error: Missing port").size(), 1u);
}

TEST(Scan, PrintsTheBannerAndEndsWithZeroOnceFound) {
  RUVO_REQUIRE_NETNS();
  TestNetwork net;
  auto desk = net.AddNamespace(), phone = net.AddNamespace();
  net.Link(desk, "10.231.19.1/24", phone, "10.231.19.2/24");
  std::ostringstream out;
  int status = -1;
  std::thread scanning = StartIn(desk, [&] { status = ScanUntilFound(out); });
  // The first browse finds nothing; the phone appears during the second.
  std::this_thread::sleep_for(milliseconds(5500));
  auto p = AdvertiseIn(phone, "RestSMS", 8090, "phone.local.");
  scanning.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.str(), "Press ^c to exit\nUnable to locate RestSMS\n");
}

}  // namespace
}  // namespace ruvo::restsms
