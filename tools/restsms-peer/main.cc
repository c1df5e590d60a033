// restsms-peer: plays the phone's RestSMS app.
//
// It serves the send endpoint on --listen, writes every request it gets as
// one JSON line to --record (standard output by default), answers as chosen,
// and pushes message records to ruvo's listener (--push-to). It runs until
// SIGINT or SIGTERM while it serves; a push-only run ends after its pushes.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/format.h"
#include "mdns/responder.h"
#include "restsms-peer/peer.h"
#include "restsms/listen_address.h"

namespace {

using ruvo::Sprintf;
using ruvo::restsms_peer::SendReply;

// Printed as is for --help.
constexpr char kUsage[] =
    R"(Usage: restsms-peer [options]

Plays the phone's RestSMS app for tests and demonstrations.

Send endpoint:
  --listen HOST:PORT     serve the send endpoint here (default 127.0.0.1:8090;
                         port 0 picks a free one; "none" serves nothing)
  --reply KIND           success, failure, empty, notjson or refuse (default success;
                         refuse does not listen at all, so connections are refused)
  --message TEXT         the reply's "message" (default "sent")
  --status CODE          the reply's HTTP status (default 200)
  --delay SECONDS        wait this long before each reply (fractions allowed)
  --record FILE          append one JSON line per request here ("-": standard output)
  --port-file FILE       write the port the endpoint listens on to FILE
  --advertise            advertise the endpoint by multicast DNS as the instance
                         "RestSMS" of "_http._tcp" (run it only in a network
                         namespace made for the test)

Pushes of received messages:
  --push-to HOST:PORT    ruvo's listen address (or a full URL)
  --push-from NUMBER     the sender (default 5551234567)
  --push-text TEXT       the text (default "hello from restsms-peer")
  --push-stamp MS        receivedStamp in ms since the epoch (default now)
  --push-after SECONDS   wait before the first push (default 0)
  --push-count N         pushes to make (default 1)
  --push-every SECONDS   pause between pushes (default 1)
)";

// Defaults match the usage text.
struct Options {
  std::string listen = "127.0.0.1:8090";
  SendReply reply;
  bool refuse = false;
  std::string record = "-";
  std::string port_file;
  bool advertise = false;
  std::string push_to;
  std::string push_from = "5551234567";
  std::string push_text = "hello from restsms-peer";
  std::optional<int64_t> push_stamp;
  double push_after = 0;
  long push_count = 1;
  double push_every = 1;
};

// Every parse or startup error goes through here and gives exit status 1, which the
// RejectsBadOptions test checks.
[[noreturn]] void Fail(const std::string& text) {
  std::cerr << "restsms-peer: " << text << "\n";
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a fatal error ends the run
}

double Seconds(const std::string& flag, const std::string& value) {
  char* end = nullptr;
  const double seconds = std::strtod(value.c_str(), &end);
  // The value must be a whole number text of 0 to 86400. The form !(seconds >= 0) also rejects
  // NaN. For example, "1.5" passes, while "soon", "-1" and "inf" fail.
  if (value.empty() || *end != '\0' || !(seconds >= 0) || seconds > 86400) {
    Fail(Sprintf("%s: %q is not a number of seconds", flag, value));
  }
  return seconds;
}

long Integer(const std::string& flag, const std::string& value, long low, long high) {
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  // The whole string must be a base-10 integer within [low, high]. For example, --status 600 fails
  // because the range is 100 to 599.
  if (value.empty() || *end != '\0' || n < low || n > high) {
    Fail(Sprintf("%s: %q is not an integer from %d to %d", flag, value, low, high));
  }
  return static_cast<long>(n);
}

Options Parse(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);  // NOLINT(concurrency-mt-unsafe): nothing else runs yet
    }
    // --advertise is the only flag here that takes no value, so it is checked before the value is
    // fetched.
    if (flag == "--advertise") {
      o.advertise = true;
      continue;
    }
    // Every other argument, known or not, takes the next one as its value. A lone "--listen", or
    // "--bogus" as the last argument, therefore fails here rather than as an unknown option.
    if (i + 1 >= args.size()) Fail(Sprintf("%s needs a value (see --help)", flag));
    const std::string& v = args[++i];
    if (flag == "--listen") {
      o.listen = v;
    } else if (flag == "--reply") {
      // refuse is kept apart from the reply kinds: it changes whether the endpoint listens, not
      // what it answers.
      if (v == "refuse") {
        o.refuse = true;
      } else {
        auto kind = ruvo::restsms_peer::ParseReplyKind(v);
        if (!kind.ok()) Fail(kind.error().message());
        o.reply.kind = *kind;
      }
    } else if (flag == "--message") {
      o.reply.message = v;
    } else if (flag == "--status") {
      o.reply.status = static_cast<int>(Integer(flag, v, 100, 599));
    } else if (flag == "--delay") {
      // Seconds become whole milliseconds, with the fraction dropped: 1.5 gives 1500 ms and 0.0004
      // gives 0.
      o.reply.delay = std::chrono::milliseconds(static_cast<int64_t>(Seconds(flag, v) * 1000));
    } else if (flag == "--record") {
      o.record = v;
    } else if (flag == "--port-file") {
      o.port_file = v;
    } else if (flag == "--push-to") {
      o.push_to = v;
    } else if (flag == "--push-from") {
      o.push_from = v;
    } else if (flag == "--push-text") {
      o.push_text = v;
    } else if (flag == "--push-stamp") {
      // Any long is accepted, so stamps before the epoch are allowed too.
      o.push_stamp =
          Integer(flag, v, std::numeric_limits<long>::min(), std::numeric_limits<long>::max());
    } else if (flag == "--push-after") {
      o.push_after = Seconds(flag, v);
    } else if (flag == "--push-count") {
      o.push_count = Integer(flag, v, 0, 1000000);
    } else if (flag == "--push-every") {
      o.push_every = Seconds(flag, v);
    } else {
      Fail(Sprintf("unknown option %q (see --help)", flag));
    }
  }
  return o;
}

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The push_after wait comes before the loop, so it runs even with --push-count 0. push_every only
// separates pushes: n pushes pause n−1 times.
void RunPushes(const Options& o) {
  SleepSeconds(o.push_after);
  for (long n = 0; n < o.push_count; ++n) {
    if (n > 0) SleepSeconds(o.push_every);
    // Without --push-stamp, each push takes the current wall-clock time in milliseconds.
    const int64_t stamp =
        o.push_stamp.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
    const std::string body = ruvo::restsms_peer::PushBody(o.push_from, o.push_text, stamp);
    auto reply = ruvo::restsms_peer::Push(o.push_to, body);
    if (reply.ok()) {
      // Results go to standard error, numbered from 1, and a failed push does not stop the rest.
      std::cerr << Sprintf("push %d: %d %q\n", n + 1, reply->status, reply->body);
    } else {
      std::cerr << Sprintf("push %d: %s\n", n + 1, reply.error().message());
    }
  }
}

int PortOf(const std::string& listen) {
  auto split = ruvo::restsms::SplitHostPort(listen);
  if (!split.ok()) Fail(split.error().message());
  return static_cast<int>(Integer("--listen", split->port, 0, 65535));
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a test tool; an uncaught exception ends it loudly, as a test wants.
int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  // With refuse, nothing binds the address, so connections to it are refused.
  const bool serve = o.listen != "none" && !o.refuse;

  // The signals are waited for on the main thread; block them first so that
  // no other thread takes them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This runs before any thread starts, so every later thread inherits the blocked mask. SIGINT
  // and SIGTERM then only end the sigwait below and never kill the process outright.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Connection threads may record at the same time; this lock keeps their lines from interleaving.
  std::mutex record_mu;
  std::ofstream record_file;
  if (o.record != "-") {
    record_file.open(o.record, std::ios::app);
    if (!record_file) Fail(Sprintf("cannot open %s", o.record));
  }
  // Without --record, lines go to standard output; a named file is opened for appending and keeps
  // earlier runs.
  std::ostream& record_out = o.record == "-" ? std::cout : record_file;

  std::unique_ptr<ruvo::restsms_peer::SendEndpoint> endpoint;
  int port = 0;
  if (serve) {
    auto started =
        ruvo::restsms_peer::SendEndpoint::Start(o.listen, o.reply, [&](const std::string& line) {
          std::lock_guard lock(record_mu);
          // std::endl flushes each line. This matters because the exit below uses _Exit, which
          // skips the destructors that would otherwise flush record_file.
          record_out << line << std::endl;
        });
    if (!started.ok()) Fail(started.error().message());
    endpoint = std::move(*started);
    port = endpoint->port();
    std::cerr << Sprintf("restsms-peer: send endpoint on port %d\n", port);
  } else if (o.listen != "none") {
    // The port comes from --listen itself, since no server picked one.
    port = PortOf(o.listen);
  }
  if (!o.port_file.empty()) {
    // Written only after the endpoint is listening, and ending in a newline, so a reader that sees
    // the newline knows both the port and that connections will be served.
    std::ofstream(o.port_file) << port << "\n";
  }

  std::unique_ptr<ruvo::mdns::Responder> responder;
  if (o.advertise) {
    // "--listen none" or refuse with port 0 leaves nothing to advertise.
    if (port == 0) Fail("--advertise needs a port to advertise");
    auto registered = ruvo::mdns::Responder::Register(
        {.instance = "RestSMS", .service = "_http._tcp", .port = port});
    if (!registered.ok()) Fail(registered.error().message());
    responder = std::move(*registered);
  }

  std::thread pusher;
  if (!o.push_to.empty()) pusher = std::thread(RunPushes, std::cref(o));
  // With nothing served or advertised, the run is push-only and ends after its pushes, with status
  // 0 whatever they returned.
  if (!serve && !o.advertise) {
    if (pusher.joinable()) pusher.join();
    return 0;
  }
  int signal_number = 0;
  // The main thread blocks here until SIGINT or SIGTERM arrives.
  sigwait(&stop_signals, &signal_number);
  if (responder) responder->Shutdown();
  if (endpoint) endpoint->Stop();
  // The pusher may still be sleeping, so it is detached rather than joined. _Exit then ends the
  // process without running destructors, and standard output is flushed by hand first.
  if (pusher.joinable()) pusher.detach();
  std::cout.flush();
  std::_Exit(0);
}
