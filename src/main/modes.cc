#include "main/modes.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "common/channel.h"
#include "common/utf8.h"
#include "config/config.h"
#include "contacts/address_book.h"
#include "gui/app.h"
#include "gui/draft_state.h"
#include "logfilter/log.h"
#include "logfilter/log_fan_out.h"
#include "logfilter/logger.h"
#include "main/entry.h"
#include "main/scripting_modes.h"
#include "outbox/outbox.h"
#include "restsms/discovery.h"
#include "restsms/incoming.h"
#include "restsms/listen_address.h"
#include "restsms/phone_client.h"
#include "restsms/store_binding.h"
#include "server/message_store.h"
#include "terminal/cell.h"

namespace ruvo::entry {
namespace {

using logfilter::Log;

// Room of the status channel between the log and the status line.
constexpr size_t kLogChannelRoom = 12;
// Browses the rediscovery task makes at most.
constexpr int kRediscoveryTries = 12;
// How long the end of the run waits for the log lines still queued to be
// stored (each batch is one commit; only a disk that hangs takes this long).
constexpr std::chrono::seconds kLogFlushTimeout{5};

void WriteOut(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

// The store's open failure ends the run before anything else starts.
[[noreturn]] void FailOpen(const Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::fflush(stderr);
  std::exit(2);  // NOLINT(concurrency-mt-unsafe): nothing else runs yet
}

// Ends the interactive mode. Background tasks still run and share the store,
// the client and the log, so the process ends without running destructors.
[[noreturn]] void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// `text` as the interface draws it: each control character (line breaks
// and ESC among them), bidirectional control and invalid byte becomes a
// visible U+FFFD, so no escape sequence reaches the terminal.
std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t length = 0;
    char32_t c = DecodeUtf8(text, length);
    const bool invalid = c == terminal::kReplacementChar && length == 1;
    if (invalid || terminal::IsUnsafeChar(c)) c = terminal::kReplacementChar;
    AppendUtf8(c, out);
    text.remove_prefix(length);
  }
  return out;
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
Status StartListener(const std::string& listen, const std::shared_ptr<server::MessageStore>& store,
                     const std::shared_ptr<restsms::PhoneClient>& client) {
  auto server = restsms::StartIncoming(listen, restsms::StoreProcessRaw(*store), *client);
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
  // Printing only reads: the database is neither created nor initialised
  // (no database yet is an empty log).
  auto store = logs.Bool("clear") ? server::OpenMessageStore(root.String("dbPath"))
                                  : server::OpenMessageStoreReadOnly(root.String("dbPath"));
  if (!store.ok()) FailOpen(store.error());
  if (*store == nullptr) return 0;
  server::MessageStore& s = **store;
  if (logs.Bool("clear")) {
    if (Status cleared = s.ClearLogs(); !cleared.ok()) {
      Log("Error: %s", cleared.error());
      return 1;
    }
    WriteOut("Logs cleared.\n");
    return 0;
  }
  // Stored lines hold outside text (a phone's reply, a sender's number): on
  // a terminal their control characters and escape sequences are shown as
  // the interface shows them, never acted on. A pipe gets the bytes as
  // stored.
  const bool on_terminal = ::isatty(STDOUT_FILENO) == 1;
  for (const std::string& line : s.LogMessages()) {
    std::string_view text = line;
    // Every stored line already ends in its line break.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (on_terminal) {
      WriteOut(VisibleText(text));
    } else {
      WriteOut(text);
    }
    WriteOut("\n");
  }
  return 0;
}

int RunScan() {
  std::fflush(stdout);
  return restsms::ScanUntilFound(std::cout);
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
  const std::string conf = config::UserConfigPath("ruvo");
  if (conf.empty()) return "";
  return conf.substr(0, conf.rfind('/') + 1) + "contacts.vcf";
}

// Names for numbers from the configured vCard files, else from the default
// file when it exists; none (numbers only) without a file. The files are read
// on a thread of their own, so that a large address book never delays the
// first frame: the names appear once it has been read. A file that cannot be
// read is logged ("Error: contacts FILE: reason") and the program runs on
// without names. The thread holds no lock and no resource the rest of the
// program waits for, so nothing waits for it at the end either.
std::shared_ptr<gui::NameSupply> ContactNames(std::vector<std::string> paths, std::string region) {
  auto supply = std::make_shared<gui::NameSupply>();
  std::thread([supply, paths = std::move(paths), region = std::move(region)]() mutable {
    if (paths.empty()) {
      const std::string fallback = DefaultContactsPath();
      if (fallback.empty() || ::access(fallback.c_str(), F_OK) != 0) return;
      paths.push_back(fallback);
    }
    for (std::string& path : paths) path = ExpandHome(path);
    Result<contacts::AddressBook> loaded = contacts::LoadAddressBook(paths, region);
    if (!loaded.ok()) {
      Log("Error: %s", loaded.error().message());
      return;
    }
    auto book = std::make_shared<const contacts::AddressBook>(std::move(*loaded));
    // The list asks on every redraw: remember each number's answer. Only the
    // event-loop task calls it.
    auto names = std::make_shared<contacts::NameCache>(*book);
    supply->Set([book, names](std::string_view number) { return names->NameFor(number); });
  }).detach();
  return supply;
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
  options.index_path = server::IndexPathFor(root.String("dbPath"));
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    options.names = ContactNames(top->Strings("contacts"), top->String("region"));
    if (Result<notify::Mode> mode = notify::ParseMode(top->String("notify")); mode.ok())
      options.notify = *mode;
  }
  return options;
}

}  // namespace

int RunInteractive(const flagwise::CommandConfig& root) {
  auto opened = server::OpenMessageStore(root.String("dbPath"));
  if (!opened.ok()) FailOpen(opened.error());
  // Shared with the log fan-out, the receive endpoint and the interface for
  // the rest of the process.
  std::shared_ptr<server::MessageStore> store = std::move(*opened);

  const std::string listen = root.String("listen");
  if (Status usable = CheckBeforeScreen(listen); !usable.ok()) {
    (void)store->Close();
    std::fprintf(stderr, "%s\n", usable.error().message().c_str());
    EndProcess(2);
  }
  // Caught before any task starts, so that no thread ever sees the default
  // action (which would end the process with the terminal still raw).
  restsms::CatchStopSignals();

  std::shared_ptr<restsms::PhoneClient> client =
      restsms::MakePhoneClient(root.String("restSmsUrl"), root.String("token"));
  // Typed messages wait here until the phone takes them; like the store and
  // the client it lives until the process ends.
  auto* phone = new outbox::ClientPhone(*client);
  outbox::OutboxOptions outbox_options;
  outbox_options.path = outbox::OutboxPathFor(root.String("dbPath"));
  outbox_options.phone = phone;
  outbox_options.record_sent = [store](const std::string& number, const std::string& text,
                                       std::chrono::system_clock::time_point at) {
    return store->RecordMessage(true, number, text, at);
  };
  outbox::Outbox* box = outbox::Outbox::Open(std::move(outbox_options)).release();
  client->SetOnFound([box](const std::string& url) { box->PhoneFound(url); });
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    client->SetRetry([](restsms::PhoneClient& c) { return restsms::LocateRestSms(&c); });
    std::thread([client] { (void)client->RetryFindRestSms(kRediscoveryTries); }).detach();
  }

  const Status listening = StartListener(listen, store, client);

  auto log_lines = std::make_shared<logfilter::StatusLines>(kLogChannelRoom);
  const std::shared_ptr<logfilter::LogFanOut> log = logfilter::MakeLogFanOut(store, log_lines);
  logfilter::SetOutput(log);
  // Logged once the log reaches the status line, so the user sees it.
  if (!listening.ok()) Log("Error: %s", listening.error().message());
  if (!box->load_status().ok()) Log("Error: %s", box->load_status().error().message());
  box->Start();

  // The first SIGTERM or SIGINT withdraws the advertisement and then ends
  // the interface as Ctrl-C does.
  auto stop = std::make_shared<gui::StopRequest>();
  std::thread(
      restsms::RegisterZeroConfService, listen, [stop] { stop->Request(); },
      restsms::kAdvertiseRetry)
      .detach();

  // A host that answers as "RestSMS" gets every message and the token, so
  // it replaces a send URL the user chose only when -a asked for that.
  if (root.Bool("avahi") || !SendUrlGiven(root)) {
    std::thread([listen, client] { restsms::DiscoverAtStart(listen, client.get()); }).detach();
  } else {
    Log("Info: Listening on %s", listen);
  }

  // Scripts reach the running interface through its control socket, opened
  // once the interface is built so that every send made through it is shown.
  std::unique_ptr<InterfaceControl> control;
  gui::RunOptions options = InterfaceOptions(root);
  options.stop = stop.get();
  options.outbox = box;
  options.drafts_path = gui::DraftsPathFor(root.String("dbPath"));
  options.on_ready = [&](gui::ShowSentFunc show) {
    control = InterfaceControl::Start(root.String("dbPath"), store, client, std::move(show), box);
  };
  const Status ui = gui::RunInterface(*store, *client, log_lines, std::move(options));
  if (control) control->Stop();
  // The process ends without destructors: what was logged up to here is
  // stored before the store closes.
  log->Stop(kLogFlushTimeout);
  // The terminal is given back by now: the message lands on the normal screen.
  (void)store->Close();
  if (!ui.ok()) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    EndProcess(2);
  }
  EndProcess(0);
}

}  // namespace ruvo::entry
