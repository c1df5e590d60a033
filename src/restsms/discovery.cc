#include "restsms/discovery.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/format.h"
#include "logfilter/log.h"
#include "mdns/browser.h"
#include "mdns/interfaces.h"

namespace ruvo::restsms {

using logfilter::Log;

namespace {

constexpr auto kBrowseTime = std::chrono::seconds(5);
constexpr int kStartAttempts = 12;
constexpr int kWarnEvery = 6;
constexpr char kInstance[] = "RestSMS";
constexpr char kServiceType[] = "_http._tcp";
constexpr char kDomain[] = "local.";
constexpr char kOwnInstance[] = "ruvo";

// The address to reach a result at: the first IPv4 one, else the first IPv6
// one (a link-local one with its interface as zone, without which it cannot
// be reached). Empty when the result has none.
std::string PickAddress(const mdns::ServiceEntry& entry) {
  if (!entry.ipv4.empty()) return mdns::AddressText(entry.ipv4.front());
  if (entry.ipv6.empty()) return "";
  std::string text = mdns::AddressText(entry.ipv6.front());
  char name[IF_NAMESIZE] = {};
  if (IN6_IS_ADDR_LINKLOCAL(&entry.ipv6.front()) && entry.interface_index != 0 &&
      if_indextoname(entry.interface_index, name) != nullptr) {
    text += "%";
    text += name;
  }
  return text;
}

void ConsumeResults(const mdns::ServiceEntry& entry, std::atomic<bool>& found, PhoneClient* c) {
  if (entry.instance != kInstance) return;
  const std::string address = PickAddress(entry);
  if (address.empty()) return;
  found = true;
  Log("Info: Successfully located RestSMS at http://%s:%d", UrlHost(address), entry.port);
  if (c != nullptr) c->SetRestSms(address, entry.port);
}

// The process-wide SIGINT/SIGTERM catcher: the handler writes one byte to a
// pipe that WaitForStopSignal reads. The handler may run on any thread, not
// only the one that made the pipe, so the descriptors are atomics: stored
// (release) before the handler is installed, loaded (acquire) where used.
std::atomic<int> g_signal_read{-1};
std::atomic<int> g_signal_write{-1};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");

void OnStopSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_signal_write.load(std::memory_order_acquire), &byte, 1);
  errno = saved;
}

void InstallStopSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_signal_read.store(fds[0], std::memory_order_release);
    g_signal_write.store(fds[1], std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  });
}

// Blocks until the first SIGINT or SIGTERM caught since CatchStopSignals, or
// until `limit` has passed (never with kForever); true when a signal came.
constexpr std::chrono::milliseconds kForever = std::chrono::milliseconds::max();

bool WaitForStopSignal(std::chrono::milliseconds limit) {
  const int signal_read = g_signal_read.load(std::memory_order_acquire);
  if (signal_read < 0) {
    // Without the pipe no signal can be caught: only the time passes.
    while (limit == kForever) pause();
    std::this_thread::sleep_for(limit);
    return false;
  }
  const auto start = std::chrono::steady_clock::now();
  pollfd fd{signal_read, POLLIN, 0};
  while (true) {
    int wait_ms = -1;
    if (limit != kForever) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (spent >= limit) return false;
      wait_ms = static_cast<int>(std::min<int64_t>((limit - spent).count() + 1, 1 << 30));
    }
    if (poll(&fd, 1, wait_ms) > 0) {
      char byte;
      if (read(signal_read, &byte, 1) == 1) return true;
    }
  }
}

// The port of a listen address as a number from 0 to 65535.
Result<int> ParsePort(std::string_view text) {
  int port = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec == std::errc::invalid_argument || ptr != end) {
    return Error(Sprintf("parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range || port < 0 || port > 65535) {
    return Error(Sprintf("parsing %q: value out of range", text));
  }
  return port;
}

}  // namespace

Status LocateRestSms(PhoneClient* c) {
  auto resolver = mdns::Resolver::Create();
  if (!resolver.ok()) return resolver.error();

  auto results = std::make_shared<Channel<mdns::ServiceEntry>>(1);
  auto found = std::make_shared<std::atomic<bool>>(false);
  std::thread consumer([results, found, c] {
    while (auto entry = results->Receive()) ConsumeResults(*entry, *found, c);
  });

  const auto deadline = std::chrono::steady_clock::now() + kBrowseTime;
  Status started = (*resolver)->Browse(kServiceType, kDomain, deadline, results);
  if (!started.ok()) {
    consumer.join();  // the browse closed the queue
    return started;
  }
  std::this_thread::sleep_until(deadline);
  // The browse closes the queue at the deadline; waiting for the consumer
  // makes the found flag final and keeps `c` from being used after return.
  consumer.join();
  if (*found) return OkStatus();
  return Error(kUnableToLocate);
}

void DiscoverAtStart(const std::string& listen, PhoneClient* c) {
  bool found = false;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    Status s = LocateRestSms(c);
    if (s.ok()) {
      found = true;
      break;
    }
    if (attempt % kWarnEvery == 0) Log("Warning: %s", s.error().message());
  }
  if (!found) Log("Warning: RestSMS connection error after %d attempts", kStartAttempts);
  Log("Info: Listening on %s", listen);
}

Result<int> AdvertisedPort(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(Sprintf("invalid ZeroConf address \"%s\". Must be host:port", listen));
  }
  const std::string_view port_text = listen.substr(colon + 1);
  Result<int> port = ParsePort(port_text);
  if (!port.ok()) {
    return Error(
        Sprintf("unparsable port \"%s\": must be an int.\n%s", port_text, port.error().message()));
  }
  if (*port == 0) return Error(mdns::kMissingPort);
  return *port;
}

Result<std::unique_ptr<mdns::Responder>> AdvertiseListenAddress(std::string_view listen) {
  Result<int> port = AdvertisedPort(listen);
  if (!port.ok()) return port.error();
  mdns::Service service;
  service.instance = kOwnInstance;
  service.service = kServiceType;
  service.domain = kDomain;
  service.port = *port;
  auto responder = mdns::Responder::Register(std::move(service));
  if (!responder.ok()) return responder.error();
  return std::move(*responder);
}

void CatchStopSignals() { InstallStopSignals(); }

void AwaitStopSignal() {
  InstallStopSignals();
  WaitForStopSignal(kForever);
}

void RegisterZeroConfService(const std::string& listen, const std::function<void()>& on_stop,
                             std::chrono::milliseconds retry) {
  InstallStopSignals();
  std::string last_error;
  while (true) {
    auto responder = AdvertiseListenAddress(listen);
    if (responder.ok()) {
      if (!last_error.empty()) Log("Info: advertising %s", listen);
      WaitForStopSignal(kForever);
      (*responder)->Shutdown();  // the goodbye leaves before the program ends
      break;
    }
    // Without an interface to speak on (a machine offline) the program runs
    // on and tries again; the same failure is logged once.
    if (responder.error().message() != last_error) {
      last_error = responder.error().message();
      Log("Error: %s", last_error);
    }
    if (WaitForStopSignal(retry)) break;
  }
  if (on_stop) on_stop();
}

int ScanUntilFound(std::ostream& out) {
  return ScanLoop([] { return LocateRestSms(nullptr); }, out, kScanPeriod,
                  [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); });
}

int ScanLoop(const std::function<Status()>& discover, std::ostream& out,
             std::chrono::steady_clock::duration period,
             const std::function<void(std::chrono::steady_clock::duration)>& sleep) {
  out << "Press ^c to exit\n" << std::flush;
  while (true) {
    const auto start = std::chrono::steady_clock::now();
    const Status found = discover();
    if (found.ok()) return 0;
    out << found.error().message() << "\n" << std::flush;
    const auto spent = std::chrono::steady_clock::now() - start;
    if (spent < period) sleep(period - spent);
  }
}

}  // namespace ruvo::restsms
