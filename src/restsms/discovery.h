// Finding RestSMS on the local network and advertising ruvo's own receive
// endpoint, by DNS-SD over multicast DNS.
//
// How the entry uses these (each on a thread of its own unless noted):
//
//   // scan subcommand, on the main thread:
//   return ScanUntilFound(std::cout);                   // 0 once RestSMS was found
//
//   // interactive mode, before the screen is taken:
//   if (Result<int> port = AdvertisedPort(listen); !port.ok()) { /* print, exit 2 */ }
//   CatchStopSignals();
//   c->SetRetry([](PhoneClient& c) { return LocateRestSms(&c); });  // with --avahi
//   std::thread(RegisterZeroConfService, listen, stop_the_interface, kAdvertiseRetry).detach();
//   std::thread(DiscoverAtStart, listen, c.get()).detach();
//
// Nothing here ends the process: failures are returned or logged.
//
// Thread safety: every function may be called from any thread; several
// browses may run at once, each with its own sockets. The client passed in
// must outlive the call (LocateRestSms waits for its result consumer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mdns/responder.h"
#include "restsms/phone_client.h"

namespace ruvo::restsms {

// The error of a browse that ended without finding RestSMS.
inline constexpr char kUnableToLocate[] = "Unable to locate RestSMS";

// One 5-second browse for the instance "RestSMS" of "_http._tcp" in
// "local.". Every result with exactly that instance name and an address
// logs "Info: Successfully located RestSMS at http://%s:%d" and, when `c` is
// given, points it there with SetRestSms (the first IPv4 address, else the
// first IPv6 one; the result delivered last wins). Returns no error when
// RestSMS was found, kUnableToLocate when not, or the resolver's error at
// once when no browse was possible. Always lasts 5 seconds otherwise.
Status LocateRestSms(PhoneClient* c);

// Up to 12 browses until one succeeds; logs "Warning: %s" after the 1st and
// the 7th failure, "Warning: RestSMS connection error after 12 attempts" when
// all failed, and "Info: Listening on %s" with `listen` at the end.
void DiscoverAtStart(const std::string& listen, PhoneClient* c);

// How long the advertisement waits before it tries again to register after
// a failure (no interface to speak on, no address).
inline constexpr std::chrono::seconds kAdvertiseRetry{30};

// The port that `listen` ("host:port") advertises, or the error that makes
// the address unusable for the advertisement: "invalid ZeroConf address
// \"%s\". Must be host:port", "unparsable port \"%s\": must be an int.\n"
// followed by the number parser's error, or "Missing port" (port 0).
Result<int> AdvertisedPort(std::string_view listen);

// Installs the process's SIGINT and SIGTERM catcher (once; later calls do
// nothing). From then on both signals are only noted: the first one ends
// the wait of RegisterZeroConfService, later ones have no effect. Call it
// before any thread is started, so that every thread inherits it.
void CatchStopSignals();

// Waits for the first SIGINT or SIGTERM, for a run that does not advertise
// (a screen attached to a background service, which advertises itself).
void AwaitStopSignal();

// Advertises the instance "ruvo" of "_http._tcp" in "local." on the port of
// `listen` until the first SIGINT or SIGTERM, then withdraws it (goodbye)
// and calls `on_stop`. While the advertisement cannot be registered (an
// unusable `listen`, no interface, no address) it logs "Error: %s" with the
// failure (once per distinct text), tries again every `retry`, and still
// calls `on_stop` at the first signal. Catches the signals itself
// (CatchStopSignals) when the caller has not.
void RegisterZeroConfService(const std::string& listen, const std::function<void()>& on_stop = {},
                             std::chrono::milliseconds retry = kAdvertiseRetry);

// The checks and the registration of RegisterZeroConfService, without the
// waiting: the running advertisement, or the error that
// RegisterZeroConfService logs (the texts of AdvertisedPort, "Could not
// determine host", "Could not determine host IP addresses", "No supported
// interface").
Result<std::unique_ptr<mdns::Responder>> AdvertiseListenAddress(std::string_view listen);

// The scan subcommand: prints "Press ^c to exit", then browses until RestSMS
// is found, printing each failure's text on its own line. Returns 0, the exit
// status, once found; never returns otherwise.
int ScanUntilFound(std::ostream& out);

// How often ScanUntilFound tries at most: a browse lasts this long, and an attempt
// that fails sooner (no interface to browse on) waits out the rest, so a
// machine without a network does not spin.
inline constexpr std::chrono::seconds kScanPeriod{5};

// The loop of ScanUntilFound: prints "Press ^c to exit", then calls `discover` until it
// succeeds, printing each failure's text on a line of its own and pausing
// with `sleep` so that attempts start at least `period` apart. Returns 0.
int ScanLoop(const std::function<Status()>& discover, std::ostream& out,
             std::chrono::steady_clock::duration period,
             const std::function<void(std::chrono::steady_clock::duration)>& sleep);

}  // namespace ruvo::restsms
