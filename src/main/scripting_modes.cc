/*
 * Runs the command-line modes `send`, `export`, `outbox`, `search` and `status`, and serves the
 * same requests on the interface's side of the control socket. Each Run function first hands its
 * request to a ruvo already running on the database through AskRunningRuvo, and does the work
 * itself only when nothing serves it. Reads then open the store read-only and read the outbox file
 * without taking it over. InterfaceControl::Start fills one shared State, and every request on the
 * socket reaches Serve with it. Exit statuses are 0 for success, 1 for an error, 2 for search and
 * open failures, kExitUnconfirmed when the phone may have sent, and kExitSkipped when damaged
 * pieces were passed over.
 */
#include "main/scripting_modes.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>

#include "common/format.h"
#include "contacts/address_book.h"
#include "control/control_client.h"
#include "control/socket_path.h"
#include "logfilter/log.h"
#include "logfilter/log_fan_out.h"
#include "logfilter/logger.h"
#include "main/number_settings.h"
#include "main/scripting.h"
#include "outbox/outbox.h"
#include "restsms/discovery.h"
#include "server/message.h"
#include "service/remote_search.h"

namespace ruvo::entry {

// Constant once the socket serves.
struct InterfaceControl::State {
  // Search and status read the database at this path, and searches read the outbox file beside it
  // when `outbox` is null.
  std::string db_path;
  std::shared_ptr<server::MessageStore> store;
  std::shared_ptr<restsms::PhoneClient> client;
  gui::ShowSentFunc show_sent;
  // Null means this interface has no outbox: queued sends fail, unconfirmed sends are not kept,
  // the listing is empty and pending messages come from the file.
  outbox::Outbox* outbox = nullptr;
  // Null refuses every screen command (attach, heads, lines and the rest) with an error.
  service::ScreenRequests* screens = nullptr;
  // When null, a screen's search runs without `known_as`, so it cannot match messages by contact
  // name.
  std::shared_ptr<const ConversationNames> search_names;
};

namespace {

using logfilter::Log;

// With `avahi` set, a local send passes this to RetryFindRestSms as the phone is looked for.
constexpr int kRediscoveryTries = 12;
// How long the end of a send waits for its log lines to be stored.
constexpr std::chrono::seconds kLogFlushTimeout{5};

// Stored log lines go to a client in pieces of about this size.
constexpr size_t kLogPiece = size_t{64} * 1024;

// `send`'s status when the phone may have sent the message without saying so.
constexpr int kExitUnconfirmed = 3;

// What a send that the phone may have made tells the user, and the error
// that says so through the control socket.
Error UnconfirmedError(const Error& cause) {
  // kNoReply matters here: AskRunningRuvo maps that code from the socket to kExitUnconfirmed, so a
  // send served by the interface exits with the same status as a local one.
  return Error(Sprintf("%s (the phone may have sent it: it is in the outbox as unconfirmed)",
                       cause.message()),
               ErrorCode::kNoReply);
}

// Keeps an unconfirmed send in the outbox at `path` when no interface holds
// it.
Status KeepUnconfirmed(const std::string& path, const std::string& number, const std::string& text,
                       const Error& cause) {
  // A fresh Outbox is opened on the file for each call; a failed load is returned before anything
  // is added, and the new entry's number is dropped.
  outbox::OutboxOptions options;
  options.path = path;
  std::unique_ptr<outbox::Outbox> box = outbox::Outbox::Open(std::move(options));
  if (!box->load_status().ok()) return box->load_status();
  Result<uint64_t> added =
      box->AddUnconfirmed(number, text, cause.message(), std::chrono::system_clock::now());
  if (!added.ok()) return added.error();
  return OkStatus();
}

// The outbox as `ruvo outbox` prints it: a line per message, or a JSON
// object per line.
std::string OutboxListing(const std::vector<outbox::Entry>& entries, bool json) {
  // Rfc3339Local takes milliseconds since the epoch, so each time point is converted first.
  const auto millis = [](outbox::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  };
  std::string out;
  for (const outbox::Entry& e : entries) {
    if (!json) {
      std::string state = outbox::StateWords(e);
      // The reason is shown only for unconfirmed entries, e.g. "+15550001  unconfirmed (timeout)"
      // when StateWords gives "unconfirmed".
      if (e.state == outbox::State::kUnconfirmed && !e.reason.empty())
        state += " (" + e.reason + ")";
      out +=
          Sprintf("%s  %s  since %s  %q\n", e.number, state, Rfc3339Local(millis(e.since)), e.text);
      continue;
    }
    // Each entry becomes one object with keys number, text, state, reason, since, written and
    // nextTry, strings escaped by AppendJsonString.
    out += "{\"number\":";
    server::AppendJsonString(out, e.number);
    out += ",\"text\":";
    server::AppendJsonString(out, e.text);
    out += ",\"state\":";
    server::AppendJsonString(out, outbox::StateName(e.state));
    out += ",\"reason\":";
    server::AppendJsonString(out, e.reason);
    out += ",\"since\":\"" + Rfc3339Local(millis(e.since)) + "\"";
    out += ",\"written\":\"" + Rfc3339Local(millis(e.written)) + "\"";
    out += ",\"nextTry\":";
    // Only queued entries have a next try; every other state writes JSON null.
    out += e.state == outbox::State::kQueued ? "\"" + Rfc3339Local(millis(e.next_try)) + "\""
                                             : std::string("null");
    out += "}\n";
  }
  return out;
}

// The sink reports success only when fwrite took every byte, so a closed pipe shows up as false to
// whoever writes through it.
bool WriteOut(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

int Fail(const Error& error, int status = 1) {
  // Standard output is flushed first so that, when both streams go to one file, the error line
  // comes after what was already printed.
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::fflush(stderr);
  return status;
}

// Writes one line about a piece passed over to standard error.
void WriteSkipped(std::string_view line) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  std::fflush(stderr);
}

// Opens the database as `logs` does: its failure ends the run with status 2.
std::shared_ptr<server::MessageStore> OpenStore(const std::string& db_path) {
  // Local `send` uses this writable open, which creates the database if it is missing, unlike
  // OpenStoreToRead.
  auto opened = server::OpenMessageStore(db_path);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else runs yet
  if (!opened.ok()) std::exit(Fail(opened.error(), 2));
  return std::move(*opened);
}

// Opens the database for a command that only reads; nullptr when there is
// none yet. A failure ends the run with status 2, as OpenStore's does.
std::shared_ptr<server::MessageStore> OpenStoreToRead(const std::string& db_path) {
  auto opened = server::OpenMessageStoreReadOnly(db_path);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else runs yet
  if (!opened.ok()) std::exit(Fail(opened.error(), 2));
  return std::move(*opened);
}

// The region and the address book's names, for an export. An address book
// that cannot be read is reported to `report` and the export goes on without
// names. The book is read for each export: an export reads every record
// anyway, and so it names what the files hold now.
Result<ExportOptions> ExportOptionsFromSettings(
    const std::function<void(std::string_view line)>& report) {
  // A region that cannot be read fails the whole export, while a bad address book only loses the
  // names.
  Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers();
  if (!numbers.ok()) return numbers.error();
  ExportOptions options;
  options.numbers = *numbers;
  const std::vector<std::string> files = ConfiguredContactFiles();
  if (files.empty()) return options;
  Result<contacts::AddressBook> book = contacts::LoadAddressBook(files, numbers->region());
  if (!book.ok()) {
    report("Error: " + book.error().message());
    return options;
  }
  // The book sits in a shared_ptr so that each copy of `options` and of `name_for` shares one
  // book.
  auto shared = std::make_shared<const contacts::AddressBook>(std::move(*book));
  options.name_for = [shared](std::string_view number) {
    // A number not in the book gets an empty name.
    return shared->NameFor(number).value_or("");
  };
  return options;
}

// Returns nullopt when no interface serves the database; otherwise the exit status of the remote
// run.
std::optional<int> TryInterface(const std::string& db_path, const control::Request& request) {
  return AskRunningRuvo(db_path, request, WriteOut);
}

std::string ReadAll(std::FILE* in) {
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  return text;
}

int RunSend(const flagwise::CommandConfig& root, const flagwise::CommandConfig& send) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kSend;
  request.number = send.String("number");
  // A lone "-" never reaches us (the command line drops it), so no words
  // at all means standard input too.
  const auto words = send.args.find("text");
  // Words given on the command line win; only an unset `text` argument reads standard input.
  if (words != send.args.end() && words->second->IsSet()) {
    request.text = JoinWords(send.Strings("text"));
  } else {
    // Line breaks are kept, but not the one that ends the input (every
    // line-based tool writes it).
    request.text = ReadAll(stdin);
    // Only one line break goes: input "hi\n\n" is sent as "hi\n".
    if (!request.text.empty() && request.text.back() == '\n') request.text.pop_back();
  }
  request.queue = send.Bool("queue");
  // The running interface is asked before the region is read, so a served send uses the
  // interface's settings and never needs local ones.
  if (auto answered = TryInterface(db_path, request)) return *answered;
  // A number read for the wrong region goes to someone else: better none.
  Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers();
  if (!numbers.ok()) return Fail(numbers.error());
  // A queue lives only in a running interface's outbox, so a local run refuses rather than sending
  // at once.
  if (request.queue) {
    return Fail(Error("send --queue: no ruvo interface runs on this database; nothing was sent"));
  }

  std::shared_ptr<server::MessageStore> store = OpenStore(db_path);
  // As in the interface, the log goes to the database, not to the terminal,
  // and through the same queue, so that no log call waits for a commit.
  const std::shared_ptr<logfilter::LogFanOut> log = logfilter::MakeLogFanOut(store, nullptr);
  logfilter::SetOutput(log);
  std::shared_ptr<restsms::PhoneClient> client =
      restsms::MakePhoneClient(root.String("restSmsUrl"), root.String("token"));
  client->SetNumberReader(*numbers);
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    // The retry hook lets the client look for the phone again through discovery when it is lost.
    client->SetRetry([](restsms::PhoneClient& c) { return restsms::LocateRestSms(&c); });
    // The interface looks for the phone as it starts; so does a send.
    (void)client->RetryFindRestSms(kRediscoveryTries);
  }
  // The null pointer skips the sent time, which only the interface needs to show the message.
  const Status sent = SendAndRecord(*client, *store, request.number, request.text, nullptr);
  // The log is stopped before the store closes, because its queued lines are written into that
  // store.
  log->Stop(kLogFlushTimeout);
  (void)store->Close();
  // A maybe-sent failure always exits with kExitUnconfirmed, whether or not the outbox could keep
  // it; other failures exit with 1.
  if (!sent.ok() && restsms::MayHaveBeenSent(sent.error())) {
    const Status kept =
        KeepUnconfirmed(outbox::OutboxPathFor(db_path), request.number, request.text, sent.error());
    if (!kept.ok()) {
      return Fail(Errorf("%s (the phone may have sent it; it could not be kept: %s)",
                         sent.error().message(), kept.error().message()),
                  kExitUnconfirmed);
    }
    return Fail(UnconfirmedError(sent.error()), kExitUnconfirmed);
  }
  if (!sent.ok()) return Fail(sent.error());
  return 0;
}

int RunOutbox(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kOutbox;
  request.json = command.Bool("json");
  // With no interface, the outbox file is read directly.
  if (auto answered = TryInterface(db_path, request)) return *answered;
  // Read only: a damaged file is left where it is for the interface to set
  // aside.
  const std::string path = outbox::OutboxPathFor(db_path);
  Result<std::string> bytes = outbox::RealFiles().Read(path);
  if (!bytes.ok()) {
    // A missing file is an empty outbox: nothing is printed and the status is 0.
    if (bytes.error().code() == ErrorCode::kNotFound) return 0;
    return Fail(Errorf("outbox %s: %w", path, bytes.error()));
  }
  Result<outbox::OutboxContents> contents = outbox::DecodeOutbox(*bytes);
  if (!contents.ok()) return Fail(Errorf("outbox %s is damaged (%w)", path, contents.error()));
  WriteOut(OutboxListing(contents->entries, request.json));
  return 0;
}

// The outbox's messages as a search sees them: dated when they were written.
std::vector<search::PendingMessage> PendingOf(const std::vector<outbox::Entry>& entries) {
  std::vector<search::PendingMessage> pending;
  pending.reserve(entries.size());
  // Each entry's time is its `written` time in milliseconds, not `since`.
  for (const outbox::Entry& e : entries) {
    pending.push_back(
        {e.number, e.text,
         std::chrono::duration_cast<std::chrono::milliseconds>(e.written.time_since_epoch())
             .count()});
  }
  return pending;
}

// The outbox file read without taking it over; none when it cannot be read.
std::vector<search::PendingMessage> PendingInFile(const std::string& db_path) {
  Result<std::string> bytes = outbox::RealFiles().Read(outbox::OutboxPathFor(db_path));
  // Unlike `ruvo outbox`, any read or decode failure just leaves the search without pending
  // messages.
  if (!bytes.ok()) return {};
  Result<outbox::OutboxContents> contents = outbox::DecodeOutbox(*bytes);
  if (!contents.ok()) return {};
  return PendingOf(contents->entries);
}

int RunSearch(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kSearch;
  request.text = JoinWords(command.Strings("term"));
  request.json = command.Bool("json");
  const auto numbers = command.args.find("number");
  if (numbers != command.args.end() && numbers->second->IsSet()) {
    request.numbers = command.Strings("number");
  }
  // Like grep: 1 when nothing matched, 2 for an error.
  uint64_t bytes = 0;
  // The interface reports only success, so bytes are counted here to tell a match from none.
  const auto out = [&bytes](std::string_view b) {
    bytes += b.size();
    return WriteOut(b);
  };
  if (auto answered = AskRunningRuvo(db_path, request, out)) {
    // Any failure of a served search becomes 2, as grep reports errors.
    if (*answered != 0) return 2;
    return bytes > 0 ? 0 : 1;
  }
  Result<ExportOptions> options = ExportOptionsFromSettings(WriteSkipped);
  if (!options.ok()) return Fail(options.error(), 2);
  std::shared_ptr<server::MessageStore> store = OpenStoreToRead(db_path);
  std::vector<search::PendingMessage> pending = PendingInFile(db_path);
  // With no database yet, the search reports no match (1).
  if (store == nullptr) return 1;
  Result<uint64_t> found = WriteSearch(*store, db_path, request.text, request.numbers,
                                       std::move(pending), request.json, WriteOut, *options);
  if (!found.ok()) return Fail(found.error(), 2);
  return *found > 0 ? 0 : 1;
}

int RunExport(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kExport;
  request.format = command.String("format");
  // An empty format means JSON Lines, both for the interface and locally.
  if (request.format.empty()) request.format = "jsonl";
  const auto numbers = command.args.find("number");
  if (numbers != command.args.end() && numbers->second->IsSet()) {
    request.numbers = command.Strings("number");
  }
  if (auto answered = TryInterface(db_path, request)) return *answered;

  const ExportFormat format = *ParseExportFormat(request.format);
  Result<ExportOptions> options = ExportOptionsFromSettings(WriteSkipped);
  if (!options.ok()) return Fail(options.error());
  std::shared_ptr<server::MessageStore> store = OpenStoreToRead(db_path);
  // With no database, CSV still gets its header line, so the output is always a valid CSV file.
  if (store == nullptr) {
    // Nothing stored yet; the export does not create the database.
    if (format == ExportFormat::kCsv) WriteOut(kCsvHeader);
    return 0;
  }
  size_t skipped = 0;
  const Status written = WriteExport(
      *store, format, request.numbers, WriteOut,
      [&](const server::Damage& d) {
        // Each damaged piece is reported on standard error, and the run ends with kExitSkipped
        // instead of 0.
        ++skipped;
        WriteSkipped(DamageLine(d));
      },
      *options);
  if (!written.ok()) return Fail(written.error());
  return skipped > 0 ? kExitSkipped : 0;
}

int RunStatus(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kStatus;
  request.json = command.Bool("json");
  if (auto answered = TryInterface(db_path, request)) return *answered;
  Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers();
  if (!numbers.ok()) return Fail(numbers.error());

  StatusReport report;
  size_t skipped = 0;
  // A missing database gives a report whose only field read is the unread count from
  // UnreadMessages.
  if (std::shared_ptr<server::MessageStore> store = OpenStoreToRead(db_path)) {
    auto read = ReadStatus(
        *store, db_path,
        [&](const server::Damage& d) {
          ++skipped;
          WriteSkipped(DamageLine(d));
        },
        *numbers);
    if (!read.ok()) return Fail(read.error());
    report = *read;
  } else {
    report.unread = UnreadMessages(db_path);
  }
  WriteOut(request.json ? StatusJson(report) : StatusLine(report));
  return skipped > 0 ? kExitSkipped : 0;
}

// One request on the interface's side, on a control socket thread.
Status Serve(InterfaceControl::State& state, const control::Request& request,
             const control::ControlServer::Output& out,
             const control::ControlServer::Output& skipped,
             const control::ControlServer::Output& out_now) {
  // Damage lines go to the client's skipped stream; a failed write there is ignored so the request
  // goes on.
  const DamageSink report = [&skipped](const server::Damage& d) { (void)skipped(DamageLine(d)); };
  switch (request.command) {
    case control::Command::kSend: {
      // A queued send is added to the outbox with its text scrubbed to valid UTF-8 and is not sent
      // here.
      if (request.queue) {
        if (state.outbox == nullptr) return Error("send --queue: this ruvo has no outbox");
        Result<uint64_t> queued = state.outbox->Add(request.number, server::ScrubUtf8(request.text));
        if (!queued.ok()) return queued.error();
        return OkStatus();
      }
      std::chrono::system_clock::time_point at;
      if (Status sent =
              SendAndRecord(*state.client, *state.store, request.number, request.text, &at);
          !sent.ok()) {
        // Without an outbox, or when the phone surely did not send, the send's own error is
        // returned.
        if (state.outbox == nullptr || !restsms::MayHaveBeenSent(sent.error())) return sent;
        // Beside the typed ones, on the screen too.
        Result<uint64_t> kept =
            state.outbox->AddUnconfirmed(request.number, server::ScrubUtf8(request.text),
                                         sent.error().message(), std::chrono::system_clock::now());
        // If the outbox cannot keep it, the client gets the original error rather than the
        // unconfirmed one.
        if (!kept.ok()) return sent;
        return UnconfirmedError(sent.error());
      }
      // Only a confirmed send is shown on the screen, with the time SendAndRecord gave in `at`.
      if (state.show_sent) state.show_sent(request.number, at, server::ScrubUtf8(request.text));
      return OkStatus();
    }
    case control::Command::kExport: {
      const auto format = ParseExportFormat(request.format);
      if (!format) return Error("bad request: unknown format");
      Result<ExportOptions> options =
          ExportOptionsFromSettings([&skipped](std::string_view line) { (void)skipped(line); });
      if (!options.ok()) return options.error();
      return WriteExport(*state.store, *format, request.numbers, out, report, *options);
    }
    case control::Command::kSearch: {
      // A live outbox gives its current snapshot; otherwise the file beside the database is read.
      std::vector<search::PendingMessage> pending = state.outbox != nullptr
                                                        ? PendingOf(state.outbox->Snapshot())
                                                        : PendingInFile(state.db_path);
      Result<ExportOptions> options =
          ExportOptionsFromSettings([&skipped](std::string_view line) { (void)skipped(line); });
      if (!options.ok()) return options.error();
      Result<uint64_t> found =
          WriteSearch(*state.store, state.db_path, request.text, request.numbers, std::move(pending),
                      request.json, out, *options);
      if (!found.ok()) return found.error();
      return OkStatus();
    }
    case control::Command::kFound: {
      // An attached screen's "/": the messages themselves, a batch a frame,
      // until the screen hangs up.
      search::SearchRequest found;
      found.query = search::ParseQuery(request.text);
      found.numbers = request.numbers;
      found.pending = state.outbox != nullptr ? PendingOf(state.outbox->Snapshot())
                                              : PendingInFile(state.db_path);
      if (state.search_names != nullptr) {
        // `state` is captured by reference; it is kept alive by the shared_ptr that the server's
        // handler captures in Start.
        found.known_as = [&state](std::string_view key, bool with_e164) {
          return state.search_names->KnownAs(key, with_e164);
        };
      }
      Result<uint64_t> n = search::SearchMessages(*state.store, state.db_path, found, {},
                                                  [&out](std::span<const search::Found> batch) {
                                                    // Each batch is encoded as one frame and written
                                                    // through `out` as it is found.
                                                    return out(service::EncodeFoundBatch(batch));
                                                  });
      if (!n.ok()) return n.error();
      return OkStatus();
    }
    case control::Command::kOutbox: {
      std::vector<outbox::Entry> entries;
      // With no outbox, the listing is empty and still succeeds.
      if (state.outbox != nullptr) entries = state.outbox->Snapshot();
      (void)out(OutboxListing(entries, request.json));
      return OkStatus();
    }
    case control::Command::kStatus: {
      Result<phone_numbers::NumberReader> numbers = ConfiguredNumbers();
      if (!numbers.ok()) return numbers.error();
      auto read = ReadStatus(*state.store, state.db_path, report, *numbers);
      if (!read.ok()) return read.error();
      (void)out(request.json ? StatusJson(*read) : StatusLine(*read));
      return OkStatus();
    }
    case control::Command::kConversations:
      (void)out(ConversationNumberLines(*state.store));
      return OkStatus();
    case control::Command::kLogs: {
      // `--clear` removes the stored log lines and sends nothing back.
      if (request.clear) return state.store->ClearLogs();
      std::string lines;
      for (const std::string& line : state.store->LogMessages()) {
        lines += line;
        // Lines are gathered until a piece reaches kLogPiece: 100-byte lines go out after 656 of
        // them (65600 bytes).
        if (lines.size() >= kLogPiece) {
          // A failed write means the client went away, so the listing stops quietly with success.
          if (!out(lines)) return OkStatus();
          lines.clear();
        }
      }
      if (!lines.empty()) (void)out(lines);
      return OkStatus();
    }
    case control::Command::kAttach:
    case control::Command::kHeads:
    case control::Command::kLines:
    case control::Command::kOutboxAct:
    case control::Command::kShowing:
    case control::Command::kMarkRead:
    case control::Command::kDeleteConversation:
      if (state.screens == nullptr) {
        return Error(
            "ruvo runs on this database with a screen of its own, not as a service: quit it, "
            "or use that one");
      }
      // Screen commands are handed to the screen side with `out_now` as well as `out`.
      return state.screens->Serve(request, out, out_now);
  }
  // Reached only for a command value outside the cases above.
  return Error("bad request: unknown command");
}

}  // namespace

std::optional<int> AskRunningRuvo(const std::string& db_path, const control::Request& request,
                                  const std::function<bool(std::string_view bytes)>& out) {
  auto path = control::SocketPathFor(control::SocketDirectory(), db_path);
  // Without a socket directory no interface can run, so the caller works locally.
  if (!path.ok()) return std::nullopt;  // no such directory: no interface either
  auto called = control::CallControl(*path, request, out, WriteSkipped);
  if (!called.ok()) {
    // kNoReply means the interface may have sent, so the exit status is kExitUnconfirmed; every
    // other call error is 1.
    return Fail(called.error(), called.error().code() == ErrorCode::kNoReply ? kExitUnconfirmed : 1);
  }
  // No server answered on the socket, so the caller does the work itself.
  if (!called->served) return std::nullopt;
  return called->skipped > 0 ? kExitSkipped : 0;
}

int RunScripting(const flagwise::CommandConfig& root, const flagwise::CommandConfig& selected) {
  // Every name other than the four above runs `status`.
  if (selected.name == "send") return RunSend(root, selected);
  if (selected.name == "export") return RunExport(root, selected);
  if (selected.name == "outbox") return RunOutbox(root, selected);
  if (selected.name == "search") return RunSearch(root, selected);
  return RunStatus(root, selected);
}

std::string StoredNumberLines(const std::string& db_path) {
  std::string lines;
  control::Request request;
  request.command = control::Command::kConversations;
  if (auto path = control::SocketPathFor(control::SocketDirectory(), db_path); path.ok()) {
    auto called = control::CallControl(*path, request, [&lines](std::string_view bytes) {
      lines.append(bytes);
      return true;
    });
    // A call that fails gives no lines at all, without falling back to the database.
    if (!called.ok()) return "";
    if (called->served) return lines;
  }
  // An empty file is no database yet: opening it would write one.
  struct stat st {};
  // A missing or zero-length file gives no lines, as opening it would write a new database.
  if (::stat(db_path.c_str(), &st) != 0 || st.st_size == 0) return "";
  auto store = server::OpenMessageStore(db_path);
  if (!store.ok()) return "";
  lines = ConversationNumberLines(**store);
  (void)(*store)->Close();
  return lines;
}

std::unique_ptr<InterfaceControl> InterfaceControl::Start(
    const std::string& db_path, std::shared_ptr<server::MessageStore> store,
    std::shared_ptr<restsms::PhoneClient> client, gui::ShowSentFunc show_sent,
    outbox::Outbox* outbox, service::ScreenRequests* screens,
    std::shared_ptr<const ConversationNames> search_names) {
  const std::string dir = control::SocketDirectory();
  // Each failure here only logs a warning and returns nullptr, so the interface goes on without a
  // control socket.
  if (Status ready = control::PrepareSocketDirectory(dir); !ready.ok()) {
    Log("Warning: %s", ready.error().message());
    return nullptr;
  }
  auto path = control::SocketPathFor(dir, db_path);
  if (!path.ok()) {
    Log("Warning: control socket: %s", path.error().message());
    return nullptr;
  }
  // The state is shared by the server's handler and by the returned object, and is not changed
  // after the server starts.
  auto state = std::make_shared<State>();
  state->db_path = db_path;
  state->store = std::move(store);
  state->client = std::move(client);
  state->show_sent = std::move(show_sent);
  state->outbox = outbox;
  state->screens = screens;
  state->search_names = std::move(search_names);
  auto server = control::ControlServer::Start(
      *path, [state](const control::Request& request, const control::ControlServer::Output& out,
                     const control::ControlServer::Output& skipped,
                     const control::ControlServer::Output& out_now) {
        return Serve(*state, request, out, skipped, out_now);
      });
  if (!server.ok()) {
    Log("Warning: %s", server.error().message());
    return nullptr;
  }
  auto control = std::make_unique<InterfaceControl>();
  control->state_ = std::move(state);
  control->server_ = std::move(*server);
  return control;
}

void InterfaceControl::Stop() {
  // Only the server is stopped; the state stays alive for as long as the handler and this object
  // hold it.
  if (server_) server_->Stop();
}

}  // namespace ruvo::entry
