#include "main/modes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "config/config.h"
#include "contacts/address_book.h"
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

// `path` with a leading "~/" standing for the home directory.
std::string ExpandHome(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (path.starts_with("~/") && home != nullptr && *home != '\0') return home + path.substr(1);
  return path;
}

// The address book's default file: contacts.vcf beside the per-user
// configuration file; "" when there is no per-user directory.
std::string DefaultContactsPath() {
  const std::string conf = config::getXdgConf("ruvo");
  if (conf.empty()) return "";
  return conf.substr(0, conf.rfind('/') + 1) + "contacts.vcf";
}

// Names for numbers from the configured vCard files, else from the default
// file when it exists; empty (numbers only) without a file. A file that
// cannot be read is logged ("Error: contacts FILE: reason") and the program
// runs on without names.
gui::DisplayNameFunc ContactNames(std::vector<std::string> paths, const std::string& region) {
  if (paths.empty()) {
    const std::string fallback = DefaultContactsPath();
    if (fallback.empty() || ::access(fallback.c_str(), F_OK) != 0) return {};
    paths.push_back(fallback);
  }
  for (std::string& path : paths) path = ExpandHome(path);
  Result<contacts::AddressBook> loaded = contacts::LoadAddressBook(paths, region);
  if (!loaded.ok()) {
    Log("Error: %s", loaded.error().message());
    return {};
  }
  auto book = std::make_shared<const contacts::AddressBook>(std::move(*loaded));
  // The list asks on every redraw: remember each number's answer. Only the
  // event-loop task calls it.
  auto names = std::make_shared<contacts::NameCache>(*book);
  return [book, names](std::string_view number) { return names->NameFor(number); };
}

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
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    options.display_name = ContactNames(top->Strings("contacts"), top->String("region"));
    if (Result<notify::Mode> mode = notify::ParseMode(top->String("notify")); mode.ok()) options.notify = *mode;
  }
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
