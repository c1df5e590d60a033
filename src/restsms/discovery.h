// Finding RestSMS on the local network and advertising ruvo's own receive
// endpoint, by DNS-SD over multicast DNS.
//
// How the entry uses these (each on a thread of its own unless noted):
//
//   // scan subcommand, on the main thread:
//   return scan(std::cout);                      // 0 once RestSMS was found
//
//   // interactive mode:
//   c->Retry = [](client& c) { return monitorForRestSMS(&c); };   // with --avahi
//   std::thread(registerZeroConfService, listen).detach();
//   std::thread(discoverAtStart, listen, c.get()).detach();
//
//   // the user interface, once it owns the terminal:
//   AddBeforeFatalExit([] { /* restore the terminal */ });
//
// Thread safety: every function may be called from any thread; several
// browses may run at once, each with its own sockets. The client passed in
// must outlive the call (monitorForRestSMS waits for its result consumer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.h"
#include "mdns/responder.h"
#include "restsms/client.h"

namespace ruvo::restsms {

// The error of a browse that ended without finding RestSMS.
inline constexpr char kUnableToLocate[] = "Unable to locate RestSMS";

// One 5-second browse for the instance "RestSMS" of "_http._tcp" in
// "local.". Every result with exactly that instance name and an address
// logs "Info: Successfully located RestSMS at http://%s:%d" and, when `c` is
// given, points it there with SetRestSMS (the first IPv4 address, else the
// first IPv6 one; the result delivered last wins). Returns no error when
// RestSMS was found, kUnableToLocate when not, or the resolver's error at
// once when no browse was possible. Always lasts 5 seconds otherwise.
Status monitorForRestSMS(client* c);

// Up to 12 browses until one succeeds; logs "Warning: %s" after the 1st and
// the 7th failure, "Warning: RestSMS connection error after 12 attempts" when
// all failed, and "Info: Listening on %s" with `listen` at the end.
void discoverAtStart(std::string listen, client* c);

// Advertises the instance "ruvo" of "_http._tcp" in "local." on the port of
// `listen` ("host:port") until the first SIGINT or SIGTERM, then withdraws it
// (goodbye) and returns. Installs handlers for both signals for the rest of
// the run; later signals do nothing. When `listen` is unusable or the
// advertisement cannot be registered, ends the process through FatalExit
// with the error's text (status 2).
void registerZeroConfService(std::string listen);

// The checks and the registration of registerZeroConfService, without the
// waiting or the exit: the running advertisement, or the error whose text
// registerZeroConfService would print ("invalid ZeroConf address ...",
// "unparsable port ...", "Missing port", "Could not determine host",
// "Could not determine host IP addresses", "No supported interface").
Result<std::unique_ptr<mdns::Responder>> advertiseListenAddress(std::string_view listen);

// The scan subcommand: prints "Press ^c to exit", then browses until RestSMS
// is found, printing each failure's text on its own line. Returns 0, the exit
// status, once found; never returns otherwise.
int scan(std::ostream& out);

// How often scan tries at most: a browse lasts this long, and an attempt
// that fails sooner (no interface to browse on) waits out the rest, so a
// machine without a network does not spin.
inline constexpr std::chrono::seconds kScanPeriod{5};

// The loop of scan: prints "Press ^c to exit", then calls `discover` until it
// succeeds, printing each failure's text on a line of its own and pausing
// with `sleep` so that attempts start at least `period` apart. Returns 0.
int scanLoop(const std::function<Status()>& discover, std::ostream& out,
             std::chrono::steady_clock::duration period,
             const std::function<void(std::chrono::steady_clock::duration)>& sleep);

// Process-wide hooks run, newest first, before FatalExit writes its message:
// the user interface registers one that restores the terminal.
void AddBeforeFatalExit(std::function<void()> hook);

// Runs the hooks, writes `message` and a line break on standard error and
// ends the process with exit status 2 (without running static destructors,
// since other threads are still running).
[[noreturn]] void FatalExit(std::string_view message);

}  // namespace ruvo::restsms
