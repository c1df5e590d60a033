#include "main/modes.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "config/config.h"
#include "gui/app.h"
#include "logfilter/log.h"
#include "logfilter/logger.h"
#include "logfilter/tee.h"
#include "restsms/client.h"
#include "restsms/discovery.h"
#include "restsms/incoming.h"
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

namespace {

// The interface's options from the [interface] settings of the
// configuration file.
gui::RunOptions InterfaceOptions(const flagwise::CommandConfig& root) {
  gui::RunOptions options;
  if (std::shared_ptr<flagwise::CommandConfig> ui = config::SettingsTable("interface")) {
    options.settings.unread = ui->Bool("unread");
    options.settings.recent_first = ui->String("order") == "recent";
    options.settings.clock24 = ui->Int("clock") == 24;
  }
  options.unread_path = gui::UnreadPathFor(root.String("dbPath"));
  return options;
}

}  // namespace

int RunInteractive(const flagwise::CommandConfig& root) {
  auto opened = server::newServer(root.String("dbPath"));
  if (!opened.ok()) FailOpen(opened.error());
  // Shared with the log fan-out, the receive endpoint and the interface for
  // the rest of the process.
  std::shared_ptr<server::server> store = std::move(*opened);

  std::shared_ptr<restsms::client> client =
      restsms::newClient(root.String("restSmsUrl"), root.String("token"));
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    client->Retry = [](restsms::client& c) { return restsms::monitorForRestSMS(&c); };
    std::thread([client] { (void)client->retryFindRestSMS(kRediscoveryTries); }).detach();
  }

  const std::string listen = root.String("listen");
  std::thread(restsms::registerZeroConfService, listen).detach();
  std::thread([listen, store, client] {
    restsms::serveIncoming(listen, restsms::StoreProcessRaw(*store), *client);
  }).detach();

  auto log_lines = std::make_shared<Channel<std::string>>(kLogChannelRoom);
  logfilter::SetOutput(logfilter::newTee(store, log_lines));

  std::thread([listen, client] { restsms::discoverAtStart(listen, client.get()); }).detach();

  const Status ui = gui::run(*store, *client, log_lines, InterfaceOptions(root));
  (void)store->Close();
  if (!ui.ok()) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    EndProcess(2);
  }
  EndProcess(0);
}

}  // namespace ruvo::entry
