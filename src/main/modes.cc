#include "main/modes.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/channel.h"
#include "common/mutex.h"
#include "common/system_error.h"
#include "common/utf8.h"
#include "common/writer.h"
#include "config/config.h"
#include "contacts/address_book.h"
#include "contacts/address_book_watcher.h"
#include "contacts/name_search.h"
#include "control/protocol.h"
#include "gui/app.h"
#include "logfilter/log.h"
#include "logfilter/log_fan_out.h"
#include "logfilter/logger.h"
#include "main/conversation_names.h"
#include "main/entry.h"
#include "main/number_settings.h"
#include "main/scripting_modes.h"
#include "outbox/outbox.h"
#include "restsms/discovery.h"
#include "restsms/incoming.h"
#include "restsms/listen_address.h"
#include "restsms/phone_client.h"
#include "restsms/store_binding.h"
#include "search/search.h"
#include "server/message_store.h"
#include "service/hub.h"
#include "service/remote.h"
#include "service/remote_search.h"
#include "service/screen_requests.h"
#include "terminal/cell.h"
#include "terminal/terminal_screen.h"
#include "userstate/draft_state.h"
#include "userstate/shown_state.h"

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
                     const restsms::PushEvents& pushes) {
  auto server = restsms::StartIncoming(listen, restsms::StoreProcessRaw(*store), pushes);
  if (!server.ok()) {
    return restsms::ListenError(listen, server.error());
  }
  // Never stopped: its connection threads share the store and the push
  // events, which live until the process ends.
  (void)server->release();
  return OkStatus();
}

}  // namespace

int RunLogs(const flagwise::CommandConfig& root, const flagwise::CommandConfig& logs) {
  // Stored lines hold outside text (a phone's reply, a sender's number): on
  // a terminal their control characters and escape sequences are shown as
  // the interface shows them, never acted on. A pipe gets the bytes as
  // stored.
  const bool on_terminal = ::isatty(STDOUT_FILENO) == 1;
  const auto print = [on_terminal](std::string_view text) {
    // Every stored line already ends in its line break.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (on_terminal) {
      WriteOut(VisibleText(text));
    } else {
      WriteOut(text);
    }
    WriteOut("\n");
  };
  // The ruvo that runs on the database holds it: it answers.
  control::Request request;
  request.command = control::Command::kLogs;
  request.clear = logs.Bool("clear");
  std::string pending;
  const std::optional<int> answered =
      AskRunningRuvo(root.String("dbPath"), request, [&](std::string_view bytes) {
        pending.append(bytes);
        size_t start = 0;
        for (size_t end = pending.find('\n'); end != std::string::npos;
             end = pending.find('\n', start)) {
          print(std::string_view(pending).substr(start, end + 1 - start));
          start = end + 1;
        }
        pending.erase(0, start);
        return true;
      });
  if (answered) {
    if (!pending.empty()) print(pending);
    if (*answered == 0 && request.clear) WriteOut("Logs cleared.\n");
    return *answered;
  }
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
  for (const std::string& line : s.LogMessages()) print(line);
  return 0;
}

int RunScan() {
  std::fflush(stdout);
  return restsms::ScanUntilFound(std::cout);
}

namespace {

// Names for numbers from the configured vCard files, else from the default
// file when it exists; none (numbers only) without a file. The files are read
// on the address book watcher's thread, so that a large address book never
// delays the first frame, and read again whenever they change: `deliver`
// gets the names each time, and `directory` (when given) the name search. A file that cannot be read is logged ("Error:
// contacts FILE: reason", once until it reads again) and the names read
// before stay. The watcher lives as long as the process (which ends without
// destructors), so nothing waits for it at the end.
void LoadContactNames(std::string region, std::function<void(gui::DisplayNameFunc)> deliver,
                      std::shared_ptr<gui::ContactDirectory> directory = nullptr,
                      std::shared_ptr<ConversationNames> search_names = nullptr) {
  std::vector<std::string> files = ConfiguredContactFiles();
  if (files.empty()) return;
  auto watcher = contacts::AddressBookWatcher::Start(
      std::move(files), std::move(region),
      [deliver = std::move(deliver), directory = std::move(directory),
       search_names =
           std::move(search_names)](const std::shared_ptr<const contacts::AddressBook>& book) {
        if (search_names != nullptr) search_names->SetBook(book);
        if (directory != nullptr) {
          auto search = std::make_shared<const contacts::NameSearch>(*book);
          directory->Set([book, search](std::string_view query, size_t limit) {
            std::vector<gui::ContactOffer> offers;
            for (contacts::ContactMatch& m : search->Find(query, limit)) {
              offers.push_back({std::move(m.name), std::move(m.number), std::move(m.type)});
            }
            return offers;
          });
        }
        // The list asks on every redraw: remember each number's answer. Only
        // the event-loop task calls it.
        auto names = std::make_shared<contacts::NameCache>(*book);
        deliver([book, names](std::string_view number) { return names->NameFor(number); });
      },
      [](const Error& error) { Log("Error: %s", error.message()); });
  if (!watcher.ok()) {
    Log("Error: contacts: %s", watcher.error().message());
    return;
  }
  (void)watcher->release();
}

// The names the searches know conversations by, numbers read for the
// configured region (the default one when it is not known: the interface
// says so elsewhere).
std::shared_ptr<ConversationNames> MakeConversationNames() {
  Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers();
  return std::make_shared<ConversationNames>(numbers.ok() ? *numbers
                                                          : phone_numbers::NumberReader{});
}

// The interface's options from the [interface] settings of the
// configuration file.
// `search_names` (when given) follows the address book for the searches.
gui::RunOptions InterfaceOptions(const flagwise::CommandConfig& root,
                                 std::shared_ptr<ConversationNames> search_names = nullptr) {
  gui::RunOptions options;
  if (std::shared_ptr<flagwise::CommandConfig> ui = config::SettingsTable("interface")) {
    options.settings.unread = ui->Bool("unread");
    options.settings.recent_first = ui->String("order") == "recent";
    options.settings.clock24 = ui->Int("clock") == 24;
  }
  options.unread_path = userstate::UnreadPathFor(root.String("dbPath"));
  options.index_path = server::IndexPathFor(root.String("dbPath"));
  // With a region that is not known, the default region's reading stands
  // in (the phone client's set-up logs the error).
  if (Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers(); numbers.ok()) {
    options.numbers = *numbers;
  }
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    options.names = std::make_shared<gui::NameSupply>();
    options.contacts = std::make_shared<gui::ContactDirectory>();
    LoadContactNames(
        top->String("region"),
        [supply = options.names](gui::DisplayNameFunc names) { supply->Set(std::move(names)); },
        options.contacts, std::move(search_names));
    if (Result<notify::Mode> mode = notify::ParseMode(top->String("notify")); mode.ok())
      options.notify = *mode;
  }
  return options;
}

}  // namespace

namespace {

// Everything a run that receives needs besides a screen: the store, the
// phone link's tasks, the outbox and its sender, the log pipeline. Lives
// until the process ends (which runs no destructors).
struct Core {
  std::shared_ptr<server::MessageStore> store;
  std::shared_ptr<restsms::PhoneClient> client;
  // Each push the listener has stored, for the screen or the service's hub.
  restsms::PushEvents* pushes = nullptr;
  outbox::Outbox* box = nullptr;
  gui::LocalOutbox* local_outbox = nullptr;
  std::shared_ptr<logfilter::StatusLines> status_lines;
  std::shared_ptr<logfilter::LogFanOut> log;
};

// Log lines to the store and, for a service manager's journal, to standard
// error as well.
class StoreAndStandardError : public Writer {
 public:
  explicit StoreAndStandardError(std::shared_ptr<Writer> store) : store_(std::move(store)) {}
  Result<size_t> Write(std::string_view bytes) override {
    WriteStandardError(bytes);
    return store_->Write(bytes);
  }
  Status WriteBatch(std::span<const std::string> chunks) override {
    for (const std::string& chunk : chunks) WriteStandardError(chunk);
    return store_->WriteBatch(chunks);
  }

 private:
  static void WriteStandardError(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
  std::shared_ptr<Writer> store_;
};

// Opens the store and starts the tasks that receive and send. `on_stop`
// runs after the first SIGTERM or SIGINT, once the advertisement has been
// withdrawn. With `log_to_stderr`, log lines also go to standard error.
Core StartCore(const flagwise::CommandConfig& root, std::function<void()> on_stop,
               bool log_to_stderr) {
  Core core;
  auto opened = server::OpenMessageStore(root.String("dbPath"));
  if (!opened.ok()) FailOpen(opened.error());
  core.store = std::move(*opened);

  const std::string listen = root.String("listen");
  if (Status usable = CheckBeforeScreen(listen); !usable.ok()) {
    (void)core.store->Close();
    std::fprintf(stderr, "%s\n", usable.error().message().c_str());
    EndProcess(2);
  }
  // Caught before any task starts, so that no thread ever sees the default
  // action (which would end the process with the terminal still raw).
  restsms::CatchStopSignals();

  core.client = restsms::MakePhoneClient(root.String("restSmsUrl"), root.String("token"));
  if (Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers(); numbers.ok()) {
    core.client->SetNumberReader(*numbers);
  } else {
    Log("Error: %s", numbers.error().message());
  }
  // Typed messages wait here until the phone takes them.
  auto* phone = new outbox::ClientPhone(*core.client);
  outbox::OutboxOptions outbox_options;
  outbox_options.path = outbox::OutboxPathFor(root.String("dbPath"));
  outbox_options.phone = phone;
  outbox_options.record_sent = [store = core.store](const std::string& number,
                                                    const std::string& text,
                                                    std::chrono::system_clock::time_point at) {
    return store->RecordMessage(true, number, text, at);
  };
  core.box = outbox::Outbox::Open(std::move(outbox_options)).release();
  core.local_outbox = new gui::LocalOutbox(*core.box);
  core.client->SetOnFound([box = core.box](const std::string& url) { box->PhoneFound(url); });
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    core.client->SetRetry([](restsms::PhoneClient& c) { return restsms::LocateRestSms(&c); });
    std::thread([client = core.client] {
      (void)client->RetryFindRestSms(kRediscoveryTries);
    }).detach();
  }

  // One way: the listener stores a push, then tells whoever subscribed. The
  // phone is there: what waits in the outbox may go now.
  core.pushes = new restsms::PushEvents();
  (void)core.pushes->Subscribe(
      {.received = [box = core.box](const std::string&, std::chrono::system_clock::time_point,
                                    const std::string&) { box->Nudge(); }});
  const Status listening = StartListener(listen, core.store, *core.pushes);

  core.status_lines = std::make_shared<logfilter::StatusLines>(kLogChannelRoom);
  std::shared_ptr<Writer> sink = core.store;
  if (log_to_stderr) sink = std::make_shared<StoreAndStandardError>(core.store);
  core.log = logfilter::MakeLogFanOut(sink, core.status_lines);
  logfilter::SetOutput(core.log);
  // Logged once the log reaches the status line, so the user sees it.
  if (!listening.ok()) Log("Error: %s", listening.error().message());
  if (!core.box->load_status().ok()) Log("Error: %s", core.box->load_status().error().message());
  core.box->Start();

  // The first SIGTERM or SIGINT withdraws the advertisement, then stops.
  std::thread(restsms::RegisterZeroConfService, listen, std::move(on_stop), restsms::kAdvertiseRetry)
      .detach();

  // A host that answers as "RestSMS" gets every message and the token, so
  // it replaces a send URL the user chose only when -a asked for that.
  if (root.Bool("avahi") || !SendUrlGiven(root)) {
    std::thread([listen, client = core.client] {
      restsms::DiscoverAtStart(listen, client.get());
    }).detach();
  } else {
    Log("Info: Listening on %s", listen);
  }
  return core;
}

// The version line without its line break, for the hello.
std::string ProgramLine() {
  std::string line = VersionLine(BuildVersion());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// How long a screen that started the service waits for it to answer.
constexpr std::chrono::seconds kAutostartWait{10};

// Starts `ruvo serve` on the same database in the background, detached from
// this terminal and its session; its output goes to the log store.
Status StartServiceInBackground(const flagwise::CommandConfig& root) {
  std::vector<std::string> args = {"/proc/self/exe", "--dbPath", root.String("dbPath"), "--listen",
                                   root.String("listen")};
  const auto given = [&](const char* name) {
    const auto it = root.args.find(name);
    return it != root.args.end() && it->second->IsSet();
  };
  if (given("restSmsUrl")) {
    args.push_back("--restSmsUrl");
    args.push_back(root.String("restSmsUrl"));
  }
  if (root.Bool("avahi")) args.push_back("--avahi");
  if (given("logLevel")) {
    args.push_back("--logLevel");
    args.push_back(root.String("logLevel"));
  }
  args.push_back("serve");
  // The token is never put on a command line, which every user may read:
  // the service takes it from the configuration file, as every run does.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return SystemError("fork", errno);
  if (child == 0) {
    // Only async-signal-safe calls until exec.
    ::setsid();
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) {
      ::dup2(null_fd, STDIN_FILENO);
      ::dup2(null_fd, STDOUT_FILENO);
      ::dup2(null_fd, STDERR_FILENO);
    }
    if (::fork() != 0) ::_exit(0);  // the service is nobody's child
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return OkStatus();
}

// The screen of a background service: everything comes from the service.
[[noreturn]] void RunAttached(const flagwise::CommandConfig& root,
                              std::unique_ptr<service::AttachedService> attached) {
  // The screen logs nowhere but its status line: the service keeps the log.
  auto status_lines = std::make_shared<logfilter::StatusLines>(kLogChannelRoom);
  const std::shared_ptr<logfilter::LogFanOut> log = logfilter::MakeLogFanOut(nullptr, status_lines);
  logfilter::SetOutput(log);
  restsms::CatchStopSignals();
  auto stop = std::make_shared<gui::StopRequest>();
  std::thread([stop] {
    restsms::AwaitStopSignal();
    stop->Request();
  }).detach();

  gui::RunOptions options = InterfaceOptions(root);
  options.notify = notify::Mode::kOff;  // the service raises them
  options.unread_path.clear();
  options.stop = stop.get();
  options.outbox = &attached->outbox();
  options.pushes = &attached->pushes();
  options.service = &attached->link();
  options.drafts_path = userstate::DraftsPathFor(root.String("dbPath"));
  options.shown_path = userstate::ShownPathFor(root.String("dbPath"));
  // "/" searches through the service, which holds the store and the outbox.
  options.search = service::RemoteSearch(attached->requests());
  options.on_built = [&](const std::shared_ptr<gui::Interface>& ui) {
    attached->Start(ui, status_lines);
  };
  const Status ui = gui::RunInterfaceOn(attached->conversations(), attached->sender(), status_lines,
                                        std::move(options));
  log->Stop(kLogFlushTimeout);
  if (!ui.ok()) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    EndProcess(2);
  }
  EndProcess(0);
}

// What the screen will show first, for attaching to read beside its
// handshake.
service::FirstView FirstViewOf(const flagwise::CommandConfig& root) {
  service::FirstView first;
  if (Result<std::string> shown =
          userstate::LoadShown(userstate::ShownPathFor(root.String("dbPath")));
      shown.ok()) {
    first.shown_key = std::move(*shown);
  }
  if (std::shared_ptr<flagwise::CommandConfig> ui = config::SettingsTable("interface")) {
    first.recent_first = ui->String("order") == "recent";
  }
  if (std::optional<terminal::Size> size = terminal::TerminalSizeOf(STDOUT_FILENO)) {
    first.rows = static_cast<size_t>(size->height);
  }
  return first;
}

// Attaches to the service on the database, if one runs (starting it first
// when the configuration asks for that). Ends the process when one runs but
// cannot take this screen; nullptr when none runs.
std::unique_ptr<service::AttachedService> AttachToService(const flagwise::CommandConfig& root) {
  const std::string db_path = root.String("dbPath");
  const service::FirstView first = FirstViewOf(root);
  auto attached = service::AttachedService::Attach(db_path, first);
  if (attached.ok()) return std::move(*attached);
  if (attached.error().code() != ErrorCode::kNotFound) {
    std::fprintf(stderr, "%s\n", attached.error().message().c_str());
    EndProcess(2);
  }
  const std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("");
  if (!top || !top->Bool("autostart")) return nullptr;
  if (Status started = StartServiceInBackground(root); !started.ok()) {
    std::fprintf(stderr, "starting the ruvo service: %s\n", started.error().message().c_str());
    EndProcess(2);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAutostartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    attached = service::AttachedService::Attach(db_path, first);
    if (attached.ok()) return std::move(*attached);
    if (attached.error().code() != ErrorCode::kNotFound) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fprintf(stderr, "starting the ruvo service: %s\n",
               attached.ok() ? "" : attached.error().message().c_str());
  EndProcess(2);
}

}  // namespace

int RunInteractive(const flagwise::CommandConfig& root) {
  if (std::unique_ptr<service::AttachedService> attached = AttachToService(root)) {
    RunAttached(root, std::move(attached));
  }
  // The first SIGTERM or SIGINT withdraws the advertisement and then ends
  // the interface as Ctrl-C does.
  auto stop = std::make_shared<gui::StopRequest>();
  Core core = StartCore(
      root, [stop] { stop->Request(); }, /*log_to_stderr=*/false);

  // Scripts reach the running interface through its control socket, opened
  // once the interface is built so that every send made through it is shown.
  std::unique_ptr<InterfaceControl> control;
  // The searches ("/" and those of the control socket) find conversations
  // by their contacts' names too.
  auto search_names = MakeConversationNames();
  gui::RunOptions options = InterfaceOptions(root, search_names);
  options.stop = stop.get();
  options.outbox = core.local_outbox;
  options.pushes = core.pushes;
  options.drafts_path = userstate::DraftsPathFor(root.String("dbPath"));
  // "/" searches the store here, and the outbox's messages with it.
  options.search = [store = core.store, db_path = root.String("dbPath"), box = core.box,
                    search_names](const std::string& typed, const std::stop_token& stop,
                                  const std::function<bool(std::span<const search::Found>)>& found) {
    search::SearchRequest request;
    request.query = search::ParseQuery(typed);
    request.known_as = [&search_names](std::string_view key, bool with_e164) {
      return search_names->KnownAs(key, with_e164);
    };
    if (box != nullptr) {
      for (const outbox::Entry& e : box->Snapshot()) {
        request.pending.push_back(
            {e.number, e.text,
             std::chrono::duration_cast<std::chrono::milliseconds>(e.written.time_since_epoch())
                 .count()});
      }
    }
    Result<uint64_t> n = search::SearchMessages(*store, db_path, request, stop, found);
    return n.ok() ? OkStatus() : Status(n.error());
  };
  options.shown_path = userstate::ShownPathFor(root.String("dbPath"));
  options.on_ready = [&](gui::ShowSentFunc show) {
    control = InterfaceControl::Start(root.String("dbPath"), core.store, core.client,
                                      std::move(show), core.box, nullptr, search_names);
  };
  const Status ui =
      gui::RunInterface(*core.store, *core.client, core.status_lines, std::move(options));
  if (control) control->Stop();
  // The process ends without destructors: what was logged up to here is
  // stored before the store closes.
  core.log->Stop(kLogFlushTimeout);
  // The terminal is given back by now: the message lands on the normal screen.
  (void)core.store->Close();
  if (!ui.ok()) {
    std::fprintf(stderr, "%s\n", ui.error().message().c_str());
    EndProcess(2);
  }
  EndProcess(0);
}

int RunServe(const flagwise::CommandConfig& root) {
  // One service per database: say so rather than wait for its lock.
  auto running = service::AttachedService::Attach(root.String("dbPath"));
  if (running.ok()) {
    std::fprintf(stderr, "a ruvo service already runs on this database\n");
    EndProcess(2);
  }
  if (running.error().code() != ErrorCode::kNotFound) {
    std::fprintf(stderr, "%s\n", running.error().message().c_str());
    EndProcess(2);
  }

  // Stop at the first SIGTERM or SIGINT, once the goodbye has gone out.
  Mutex mu;
  CondVar stopped;
  bool stop_requested = false;
  Core core = StartCore(
      root,
      [&] {
        MutexLock lock(mu);
        stop_requested = true;
        stopped.NotifyAll();
      },
      /*log_to_stderr=*/true);

  const std::string db_path = root.String("dbPath");
  service::Hub::Options hub_options;
  hub_options.program = ProgramLine();
  hub_options.outbox = core.box;
  if (std::shared_ptr<flagwise::CommandConfig> ui = config::SettingsTable("interface")) {
    hub_options.count_unread = ui->Bool("unread");
  }
  hub_options.unread_path = userstate::UnreadPathFor(db_path);
  if (Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers(); numbers.ok()) {
    hub_options.numbers = *numbers;
  }
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    if (Result<notify::Mode> mode = notify::ParseMode(top->String("notify")); mode.ok())
      hub_options.notify = *mode;
  }
  auto* hub = new service::Hub(std::move(hub_options));
  // The screens' searches find conversations by their contacts' names too.
  auto search_names = MakeConversationNames();
  if (std::shared_ptr<flagwise::CommandConfig> top = config::SettingsTable("")) {
    // The notifications' names come from the same address book as a screen's.
    LoadContactNames(
        top->String("region"),
        [hub](gui::DisplayNameFunc names) { hub->SetNames(std::move(names)); }, nullptr,
        search_names);
  }

  // The hub hands each stored push to every screen and raises its
  // notification.
  (void)core.pushes->Subscribe(
      {.received = [hub](const std::string& from, std::chrono::system_clock::time_point at,
                         const std::string& text) { hub->Received(from, at, text); },
       .handled = [hub](const Status& outcome) { hub->PushHandled(outcome); }});
  (void)core.box->Subscribe([hub](const outbox::Event& e) { hub->OutboxChanged(e); });
  std::thread([hub, lines = core.status_lines] {
    while (std::optional<logfilter::StatusLine> line = lines->Receive()) hub->StatusLine(*line);
  }).detach();

  auto* screens =
      new service::ScreenRequests(*core.store, server::IndexPathFor(db_path), *hub, core.box);
  std::unique_ptr<InterfaceControl> control = InterfaceControl::Start(
      db_path, core.store, core.client,
      [hub](const std::string& to, std::chrono::system_clock::time_point at,
            const std::string& text) { hub->Sent(to, at, text); },
      core.box, screens, search_names);
  Log("Info: ruvo service on %s", db_path);

  {
    MutexLock lock(mu);
    while (!stop_requested) stopped.Wait(mu);
  }
  hub->Stop();
  if (control) control->Stop();
  core.box->Stop();
  screens->SaveIndex();
  core.log->Stop(kLogFlushTimeout);
  (void)core.store->Close();
  EndProcess(0);
}

}  // namespace ruvo::entry
