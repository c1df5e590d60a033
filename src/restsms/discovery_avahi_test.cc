// Discovery and advertisement against a third-party multicast DNS stack:
// avahi-daemon on a private D-Bus system bus, inside a test namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "mdns/testing_netns.h"
#include "restsms/discovery.h"
#include "restsms/discovery_test_util.h"

namespace ruvo::restsms {
namespace {

using ruvo::testing::RunIn;
using ruvo::testing::StartIn;
using ruvo::testing::TestNetwork;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Child;
using testing::HaveProgram;
using testing::ReadFile;
namespace fs = std::filesystem;

// avahi-daemon in namespace `ns`, on a D-Bus system bus of its own.
class AvahiPeer {
 public:
  // Copies the system bus configuration into a private bus, writes an avahi configuration limited
  // to `iface`, then starts dbus-daemon and avahi-daemon in turn. ready() is true only once avahi
  // reports "Server startup complete" within 10 seconds; if the bus socket does not appear within
  // 5 seconds, the daemon is never started and ready() stays false.
  AvahiPeer(const std::string& ns, const std::string& iface) {
    char tmpl[] = "/tmp/ruvo-avahi-XXXXXX";
    dir_ = mkdtemp(tmpl);
    bus_env_ = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "bus").string();
    {
      std::string conf = ReadFile("/usr/share/dbus-1/system.conf");
      std::ofstream out(dir_ / "bus.conf");
      std::istringstream lines(conf);
      // The pid file line is dropped so it cannot clash with the system bus's. The listen line is
      // pointed at the private socket. The relative includedir is made absolute, since the copy
      // lives in the temporary directory.
      for (std::string line; std::getline(lines, line);) {
        if (line.find("<pidfile>") != std::string::npos) continue;
        if (line.find("<listen>") != std::string::npos) {
          line = "<listen>unix:path=" + (dir_ / "bus").string() + "</listen>";
        }
        if (line.find("<includedir>system.d</includedir>") != std::string::npos) {
          line = "<includedir>/usr/share/dbus-1/system.d</includedir>";
        }
        out << line << "\n";
      }
    }
    // allow-interfaces keeps avahi on the link to the desk namespace only, and wide-area lookups
    // are off so answers come from multicast on that link.
    std::ofstream(dir_ / "avahi.conf")
        << "[server]\nhost-name=ruvo-avahi-peer\nuse-ipv4=yes\nuse-ipv6=yes\n"
        << "allow-interfaces=" << iface << "\nenable-dbus=yes\n"
        << "[wide-area]\nenable-wide-area=no\n"
        << "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
    bus_ =
        std::make_unique<Child>(std::vector<std::string>{"dbus-daemon", "--config-file",
                                                         (dir_ / "bus.conf").string(), "--nofork"},
                                std::vector<std::string>{}, dir_ / "bus.out", dir_ / "bus.err");
    // avahi-daemon is started only after the bus socket exists, because with enable-dbus=yes it
    // connects to the bus as it starts.
    if (!WaitFor([&] { return fs::exists(dir_ / "bus"); }, seconds(5))) return;
    // ip netns exec gives the daemon a mount namespace of its own, where a
    // fresh /run keeps its pid file apart from any system daemon's.
    daemon_ = std::make_unique<Child>(
        std::vector<std::string>{
            "ip", "netns", "exec", ns, "sh", "-c",
            "mount -t tmpfs none /run && mkdir -p /run/avahi-daemon && exec avahi-daemon -f " +
                (dir_ / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits"},
        std::vector<std::string>{bus_env_}, dir_ / "avahi.out", dir_ / "avahi.err");
    ready_ = WaitFor(
        [&] {
          return ReadFile(dir_ / "avahi.err").find("Server startup complete") != std::string::npos;
        },
        seconds(10));
  }

  // Children are released in the reverse order of their start, so publishers, the clients of the
  // daemon, go before the daemon, and the daemon goes before its bus.
  ~AvahiPeer() {
    publishers_.clear();
    daemon_.reset();
    bus_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool ready() const { return ready_; }
  std::string log() const { return ReadFile(dir_ / "avahi.err"); }

  // avahi-publish -s NAME _http._tcp PORT, until Unpublish or the end.
  bool Publish(const std::string& name, int port) {
    // Output files are named by the number of publishers running, so each one started since the
    // last UnpublishAll has a file of its own.
    const fs::path out = dir_ / ("publish-" + std::to_string(publishers_.size()));
    publishers_.push_back(std::make_unique<Child>(
        std::vector<std::string>{"avahi-publish", "-s", name, "_http._tcp", std::to_string(port)},
        std::vector<std::string>{bus_env_}, out, out.string() + ".err"));
    // Counts as published when "Established" appears in either the stdout or the stderr file of
    // avahi-publish.
    return WaitFor(
        [&] {
          return ReadFile(out).find("Established") != std::string::npos ||
                 ReadFile(out.string() + ".err").find("Established") != std::string::npos;
        },
        seconds(10));
  }
  void UnpublishAll() { publishers_.clear(); }

  // The resolved lines ("=;...") of avahi-browse -rpt _http._tcp.
  std::vector<std::string> Browse() {
    // -r resolves each service, -p prints parsable ';'-separated lines, and -t ends after the
    // current answers. Only lines that start with "=;" carry the address and port.
    const fs::path out = dir_ / "browse.out";
    Child browse({"avahi-browse", "-rpt", "_http._tcp"}, {bus_env_}, out, dir_ / "browse.err");
    browse.Wait(seconds(10));
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(out));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("=;", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Polls every 50 ms and tries `pred` once more after the limit, so a condition met at the last
  // moment still counts; a zero limit means a single check.
  template <typename Pred>
  static bool WaitFor(Pred pred, Clock::duration limit) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return pred();
  }

 private:
  fs::path dir_;
  std::string bus_env_;
  std::unique_ptr<Child> bus_;
  std::unique_ptr<Child> daemon_;
  std::vector<std::unique_ptr<Child>> publishers_;
  bool ready_ = false;
};

class AvahiTest : public ::testing::Test {
 protected:
  // Skips when test namespaces or any of the four programs are unavailable. It then joins two
  // namespaces by one link with IPv4 and IPv6 addresses and runs avahi on the phone side.
  void SetUp() override {
    RUVO_REQUIRE_NETNS();
    for (const char* p : {"avahi-daemon", "avahi-publish", "avahi-browse", "dbus-daemon"}) {
      if (!HaveProgram(p)) GTEST_SKIP() << p << " is not installed";
    }
    desk_ = net_.AddNamespace();
    phone_ = net_.AddNamespace();
    auto [desk_if, phone_if] = net_.Link(desk_, "10.231.20.1/24 fd00:231:20::1/64", phone_,
                                         "10.231.20.2/24 fd00:231:20::2/64");
    avahi_ = std::make_unique<AvahiPeer>(phone_, phone_if);
    ASSERT_TRUE(avahi_->ready()) << avahi_->log();
  }
  void TearDown() override { avahi_.reset(); }

  TestNetwork net_;
  std::string desk_, phone_;
  std::unique_ptr<AvahiPeer> avahi_;
};

// Neither "restsms" nor "RestSMS2" matches the exact instance name, so the first browse lasts its
// full time and fails, and the client is left without a URL. The exact name then gives the phone's
// IPv4 address with the /send path.
TEST_F(AvahiTest, FindsRestSMSPublishedByAvahiButNoLookalike) {
  ASSERT_TRUE(avahi_->Publish("restsms", 18091));
  ASSERT_TRUE(avahi_->Publish("RestSMS2", 18092));
  auto c = MakePhoneClient("", "");
  Status none;
  RunIn(desk_, [&] { none = LocateRestSms(c.get()); });
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), kUnableToLocate);
  EXPECT_EQ(c->RestSmsUrl(), "");

  // "restsms" and "RestSMS" are one DNS name: withdraw the lookalike first.
  avahi_->UnpublishAll();
  ASSERT_TRUE(avahi_->Publish("RestSMS", 18090));
  Status found;
  RunIn(desk_, [&] { found = LocateRestSms(c.get()); });
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(c->RestSmsUrl(), "http://10.231.20.2:18090/send");
}

// Runs the built program twice at once in the desk namespace, with HOME and the XDG directories in
// a temporary directory. Taking between 4.9 and 9.5 seconds shows that each run needed exactly one
// 5-second browse. Only the info-level run logs the find, on stderr.
TEST_F(AvahiTest, RuvoScanFindsRestSMSAndEndsWithZero) {
  const char* build = std::getenv("RUVO_BUILD_DIR");
  const fs::path ruvo = build ? fs::path(build) / "ruvo" : fs::path();
  if (ruvo.empty() || !fs::exists(ruvo)) GTEST_SKIP() << "the ruvo program is not built";
  ASSERT_TRUE(avahi_->Publish("RestSMS", 18090));
  char tmpl[] = "/tmp/ruvo-scan-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const std::vector<std::string> env = {"HOME=" + dir.string(), "XDG_CACHE_HOME=" + dir.string(),
                                        "XDG_CONFIG_HOME=" + dir.string()};
  auto start = Clock::now();
  Child quiet({"ip", "netns", "exec", desk_, ruvo.string(), "scan"}, env, dir / "quiet.out",
              dir / "quiet.err");
  Child info({"ip", "netns", "exec", desk_, ruvo.string(), "--logLevel", "info", "scan"}, env,
             dir / "info.out", dir / "info.err");
  EXPECT_EQ(quiet.Wait(seconds(20)), 0) << ReadFile(dir / "quiet.err");
  EXPECT_EQ(info.Wait(seconds(20)), 0) << ReadFile(dir / "info.err");
  auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(4900));
  EXPECT_LT(took, milliseconds(9500));  // one browse, not two
  EXPECT_EQ(ReadFile(dir / "quiet.out"), "Press ^c to exit\n");
  EXPECT_EQ(ReadFile(dir / "quiet.err").find("Successfully located"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "info.out"), "Press ^c to exit\n");
  EXPECT_NE(ReadFile(dir / "info.err")
                .find("Info: Successfully located RestSMS at http://10.231.20.2:18090"),
            std::string::npos)
      << ReadFile(dir / "info.err");
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

TEST_F(AvahiTest, SeesRuvoAdvertisedUntilSigterm) {
  // The advertiser runs in the desk namespace, so avahi on the phone side must see it over the
  // link.
  std::thread advertiser = StartIn(desk_, [] { RegisterZeroConfService("0.0.0.0:9192"); });
  auto ruvo_lines = [&] {
    std::vector<std::string> out;
    for (const std::string& l : avahi_->Browse()) {
      if (l.find(";ruvo;") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  std::vector<std::string> seen;
  // `seen` is assigned inside the predicate, so the lines from the last browse remain for the
  // checks below.
  AvahiPeer::WaitFor([&] { return !(seen = ruvo_lines()).empty(); }, seconds(10));
  ASSERT_FALSE(seen.empty()) << avahi_->log();
  bool ipv4_line = false;
  for (const std::string& l : seen) {
    EXPECT_NE(l.find(";9192;"), std::string::npos) << l;
    if (l.find(";IPv4;ruvo;") != std::string::npos) {
      ipv4_line = true;
      EXPECT_NE(l.find(";10.231.20.1;9192;"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(ipv4_line);

  // Lines were already seen, so RegisterZeroConfService has installed its catcher. This SIGTERM
  // therefore only ends its wait and does not end the test process.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  advertiser.join();
  // After the goodbye, the ruvo entries must vanish from avahi's view within 8 seconds.
  EXPECT_TRUE(AvahiPeer::WaitFor([&] { return ruvo_lines().empty(); }, seconds(8)))
      << "still seen after the goodbye";
}

}  // namespace
}  // namespace ruvo::restsms
