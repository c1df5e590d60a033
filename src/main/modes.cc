#include "main/modes.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "gui/app.h"
#include "logfilter/log.h"
#include "logfilter/logger.h"
#include "logfilter/tee.h"
#include "restsms/client.h"
#include "restsms/discovery.h"
#include "restsms/incoming.h"
#include "restsms/listen_address.h"
#include "restsms/store_binding.h"
#include "server/server.h"

namespace ruvo::entry {
namespace {

using logfilter::Log;

// Room of the status channel between the log and the status line.
constexpr size_t kLogChannelRoom = 12;
// Browses the rediscovery task makes at most.
constexpr int kRediscoveryTries = 12;

void WriteOut(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// The store's open failure ends the run before anything else starts.
[[noreturn]] void FailOpen(const Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::fflush(stderr);
  std::exit(2);
}

// Ends the interactive mode. Background tasks still run and share the store,
// the client and the log, so the process ends without running destructors.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// What can be known to be wrong before the screen is taken: a listen address
// that cannot be advertised ends the program with its message on a normal
// terminal.
Status CheckBeforeScreen(const std::string& listen) {
  Result<int> port = restsms::AdvertisedPort(listen);
  if (!port.ok()) return port.error();
  return OkStatus();
}

// Starts the receive endpoint on `listen`; it serves for the rest of the
// process. On failure the program runs on without it and the error reads
// "listen ADDRESS: reason".
Status StartListener(const std::string& listen, const std::shared_ptr<server::server>& store,
                     const std::shared_ptr<restsms::client>& client) {
  auto server = restsms::startIncoming(listen, restsms::StoreProcessRaw(*store), *client);
  if (!server.ok()) {
    return restsms::ListenError(listen, server.error());
  }
  // Never stopped: its connection threads share the store and the client,
  // which live until the process ends.
  (void)server->release();
  return OkStatus();
}

}  // namespace

int RunLogs(const flagwise::CommandConfig& root, const flagwise::CommandConfig& logs) {
  auto store = server::newServer(root.String("dbPath"));
  if (!store.ok()) FailOpen(store.error());
  server::server& s = **store;
  if (logs.Bool("clear")) {
    if (Status cleared = s.ClearLogs(); !cleared.ok()) {
      Log("Error: %s", cleared.error());
      return 1;
    }
    WriteOut("Logs cleared.\n");
    return 0;
  }
  for (const std::string& line : s.LogMessages()) {
    WriteOut(line);
    WriteOut("\n");
  }
  return 0;
}

int RunScan() {
  std::fflush(stdout);
  return restsms::scan(std::cout);
}

int RunInteractive(const flagwise::CommandConfig& root) {
  auto opened = server::newServer(root.String("dbPath"));
  if (!opened.ok()) FailOpen(opened.error());
  // Shared with the log fan-out, the receive endpoint and the interface for
  // the rest of the process.
  std::shared_ptr<server::server> store = std::move(*opened);

  const std::string listen = root.String("listen");
  if (Status usable = CheckBeforeScreen(listen); !usable.ok()) {
    (void)store->Close();
    std::fprintf(stderr, "%s\n", usable.error().message().c_str());
    EndProcess(2);
  }
  // Caught before any task starts, so that no thread ever sees the default
  // action (which would end the process with the terminal still raw).
  restsms::CatchStopSignals();

  std::shared_ptr<restsms::client> client =
      restsms::newClient(root.String("restSmsUrl"), root.String("token"));
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    client->Retry = [](restsms::client& c) { return restsms::monitorForRestSMS(&c); };
    std::thread([client] { (void)client->retryFindRestSMS(kRediscoveryTries); }).detach();
  }

  const Status listening = StartListener(listen, store, client);

  auto log_lines = std::make_shared<Channel<std::string>>(kLogChannelRoom);
  logfilter::SetOutput(logfilter::newTee(store, log_lines));
  // Logged once the log reaches the status line, so the user sees it.
  if (!listening.ok()) Log("Error: %s", listening.error().message());

  // The first SIGTERM or SIGINT withdraws the advertisement and then ends
  // the interface as Ctrl-C does.
  auto stop = std::make_shared<gui::StopRequest>();
  std::thread(restsms::registerZeroConfService, listen, [stop] { stop->Request(); },
              restsms::kAdvertiseRetry)
      .detach();

  std::thread([listen, client] { restsms::discoverAtStart(listen, client.get()); }).detach();

  const Status ui = gui::run(*store, *client, log_lines, stop.get());
  // The terminal is given back by now: the message lands on the normal screen.
  (void)store->Close();
  if (!ui.ok()) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    EndProcess(2);
  }
  EndProcess(0);
}

}  // namespace ruvo::entry
