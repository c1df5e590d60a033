// Test support: private network namespaces joined by veth pairs, so that
// multicast DNS tests never touch the machine's own interfaces.
//
//   TestNetwork net;                        // skips the test unless root
//   auto a = net.AddNamespace(), b = net.AddNamespace();
//   net.Link(a, "10.231.7.1/24", b, "10.231.7.2/24");
//   RunIn(a, [&] { ... sockets made here live in namespace a ... });
//
// A thread that enters a namespace with setns(2) takes only itself there, and
// threads it starts inherit it; the test's main thread stays where it was.
// Namespace names carry the process id, and every namespace is deleted when
// the TestNetwork goes away, also when the test fails.
//
// Header-only (test code only). Not thread-safe: set up from one thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ci.h"

namespace ruvo::testing {

inline int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool CanMakeNamespaces() {
  static const bool kCan = [] {
    if (geteuid() != 0) return false;
    std::string probe = "ruvo-probe-" + std::to_string(getpid());
    bool ok = Shell("ip netns add " + probe) == 0;
    Shell("ip netns del " + probe);
    return ok;
  }();
  return kCan;
}

// Skips the calling test unless network namespaces can be made (fails it in
// CI, where it must run).
#define RUVO_REQUIRE_NETNS()                                           \
  do {                                                                 \
    if (!::ruvo::testing::CanMakeNamespaces())                         \
      RUVO_CANNOT_RUN("needs root and ip netns (network namespaces)"); \
  } while (0)

class TestNetwork {
 public:
  TestNetwork() = default;
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;
  ~TestNetwork() {
    for (const std::string& ns : namespaces_) Shell("ip netns del " + ns);
  }

  // A new namespace with its loopback up and duplicate address detection
  // off, so IPv6 addresses are usable at once.
  std::string AddNamespace() {
    static std::atomic<int> counter{0};
    std::string name = "ruvo-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (Shell("ip netns add " + name) != 0) {
      ADD_FAILURE() << "ip netns add " << name;
      return name;
    }
    namespaces_.push_back(name);
    Exec(name, "ip link set lo up");
    Exec(name, "sysctl -w net.ipv6.conf.all.accept_dad=0");
    Exec(name, "sysctl -w net.ipv6.conf.default.accept_dad=0");
    return name;
  }

  // A veth pair between `a` and `b` (the same namespace is allowed); each
  // address list is space-separated CIDR ("10.231.1.1/24 fd00:231::1/64"),
  // possibly empty. Returns the interface names {in a, in b}.
  std::pair<std::string, std::string> Link(const std::string& a, const std::string& addresses_a,
                                           const std::string& b, const std::string& addresses_b) {
    static std::atomic<int> counter{0};
    const std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    const std::string ia = "va" + tag, ib = "vb" + tag;
    EXPECT_EQ(Exec(a, "ip link add " + ia + " type veth peer name " + ib + " netns " + b), 0);
    Configure(a, ia, addresses_a);
    Configure(b, ib, addresses_b);
    return {ia, ib};
  }

  static int Exec(const std::string& ns, const std::string& command) {
    return Shell("ip netns exec " + ns + " " + command);
  }

 private:
  void Configure(const std::string& ns, const std::string& iface, const std::string& addresses) {
    size_t start = 0;
    while (start < addresses.size()) {
      size_t end = addresses.find(' ', start);
      if (end == std::string::npos) end = addresses.size();
      std::string cidr = addresses.substr(start, end - start);
      if (!cidr.empty()) {
        bool v6 = cidr.find(':') != std::string::npos;
        EXPECT_EQ(Exec(ns, "ip " + std::string(v6 ? "-6 " : "") + "addr add " + cidr + " dev " +
                               iface + (v6 ? " nodad" : "")),
                  0)
            << cidr;
      }
      start = end + 1;
    }
    EXPECT_EQ(Exec(ns, "ip link set " + iface + " up"), 0);
  }

  std::vector<std::string> namespaces_;
};

// Runs `fn` on a thread that has entered namespace `ns`, and waits for it.
inline void RunIn(const std::string& ns, const std::function<void()>& fn) {
  std::thread([&] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "open namespace " << ns;
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << "setns " << ns;
    close(fd);
    fn();
  }).join();
}

// Starts `fn` on a thread inside namespace `ns`; join the returned thread.
inline std::thread StartIn(const std::string& ns, std::function<void()> fn) {
  return std::thread([ns, fn = std::move(fn)] {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      ADD_FAILURE() << "cannot enter namespace " << ns;
      if (fd >= 0) close(fd);
      return;
    }
    close(fd);
    fn();
  });
}

}  // namespace ruvo::testing
