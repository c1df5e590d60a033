#include "main/scripting_modes.h"

#include <sys/stat.h>

#include <cstdio>
#include <iostream>
#include <iterator>

#include "control/control_client.h"
#include "control/socket_path.h"
#include "logfilter/log.h"
#include "logfilter/logger.h"
#include "main/scripting.h"
#include "restsms/discovery.h"

namespace ruvo::entry {

// Constant once the socket serves.
struct InterfaceControl::State {
  std::string db_path;
  std::shared_ptr<server::MessageStore> store;
  std::shared_ptr<restsms::PhoneClient> client;
  gui::ShowSentFunc show_sent;
};

namespace {

using logfilter::Log;

constexpr int kRediscoveryTries = 12;

bool WriteOut(std::string_view bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

int Fail(const Error& error, int status = 1) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", error.message().c_str());
  std::fflush(stderr);
  return status;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Opens the database as `logs` does: its failure ends the run with status 2.
std::shared_ptr<server::MessageStore> OpenStore(const std::string& db_path) {
  auto opened = server::OpenMessageStore(db_path);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing else runs yet
  if (!opened.ok()) std::exit(Fail(opened.error(), 2));
  return std::move(*opened);
}

// Asks the interface running on `db_path`, if any. nullopt: none runs.
std::optional<int> TryInterface(const std::string& db_path, const control::Request& request) {
  auto path = control::SocketPathFor(control::SocketDirectory(), db_path);
  if (!path.ok()) return std::nullopt;  // no such directory: no interface either
  auto called = control::CallControl(*path, request, WriteOut);
  if (!called.ok()) return Fail(called.error());
  if (!called->served) return std::nullopt;
  return 0;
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
  if (words != send.args.end() && words->second->IsSet()) {
    request.text = JoinWords(send.Strings("text"));
  } else {
    // Line breaks are kept, but not the one that ends the input (every
    // line-based tool writes it).
    request.text = ReadAll(stdin);
    if (!request.text.empty() && request.text.back() == '\n') request.text.pop_back();
  }
  if (auto answered = TryInterface(db_path, request)) return *answered;

  std::shared_ptr<server::MessageStore> store = OpenStore(db_path);
  // As in the interface, the log goes to the database, not to the terminal.
  logfilter::SetOutput(store);
  std::shared_ptr<restsms::PhoneClient> client =
      restsms::MakePhoneClient(root.String("restSmsUrl"), root.String("token"));
  if (root.Bool("avahi")) {
    Log("Trace: setting Retry");
    client->retry = [](restsms::PhoneClient& c) { return restsms::LocateRestSms(&c); };
    // The interface looks for the phone as it starts; so does a send.
    (void)client->RetryFindRestSms(kRediscoveryTries);
  }
  const Status sent = SendAndRecord(*client, *store, request.number, request.text, nullptr);
  (void)store->Close();
  if (!sent.ok()) return Fail(sent.error());
  return 0;
}

int RunExport(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kExport;
  request.format = command.String("format");
  if (request.format.empty()) request.format = "jsonl";
  const auto numbers = command.args.find("number");
  if (numbers != command.args.end() && numbers->second->IsSet()) {
    request.numbers = command.Strings("number");
  }
  if (auto answered = TryInterface(db_path, request)) return *answered;

  const ExportFormat format = *ParseExportFormat(request.format);
  if (!FileExists(db_path)) {
    // Nothing stored yet; the export does not create the database.
    if (format == ExportFormat::kCsv) WriteOut("number,direction,time,text\r\n");
    return 0;
  }
  std::shared_ptr<server::MessageStore> store = OpenStore(db_path);
  const Status written = WriteExport(*store, format, request.numbers, WriteOut);
  if (!written.ok()) return Fail(written.error());
  return 0;
}

int RunStatus(const flagwise::CommandConfig& root, const flagwise::CommandConfig& command) {
  const std::string db_path = root.String("dbPath");
  control::Request request;
  request.command = control::Command::kStatus;
  request.json = command.Bool("json");
  if (auto answered = TryInterface(db_path, request)) return *answered;

  StatusReport report;
  if (FileExists(db_path)) {
    std::shared_ptr<server::MessageStore> store = OpenStore(db_path);
    auto read = ReadStatus(*store, db_path);
    if (!read.ok()) return Fail(read.error());
    report = *read;
  } else {
    report.unread = UnreadMessages(db_path);
  }
  WriteOut(request.json ? StatusJson(report) : StatusLine(report));
  return 0;
}

// One request on the interface's side, on a control socket thread.
Status Serve(InterfaceControl::State& state, const control::Request& request,
             const control::ControlServer::Output& out) {
  switch (request.command) {
    case control::Command::kSend: {
      std::chrono::system_clock::time_point at;
      if (Status sent =
              SendAndRecord(*state.client, *state.store, request.number, request.text, &at);
          !sent.ok()) {
        return sent;
      }
      if (state.show_sent) state.show_sent(request.number, at, server::ScrubUtf8(request.text));
      return OkStatus();
    }
    case control::Command::kExport: {
      const auto format = ParseExportFormat(request.format);
      if (!format) return Error("bad request: unknown format");
      return WriteExport(*state.store, *format, request.numbers, out);
    }
    case control::Command::kStatus: {
      auto report = ReadStatus(*state.store, state.db_path);
      if (!report.ok()) return report.error();
      (void)out(request.json ? StatusJson(*report) : StatusLine(*report));
      return OkStatus();
    }
    case control::Command::kConversations:
      (void)out(ConversationNumberLines(*state.store));
      return OkStatus();
  }
  return Error("bad request: unknown command");
}

}  // namespace

int RunScripting(const flagwise::CommandConfig& root, const flagwise::CommandConfig& selected) {
  if (selected.name == "send") return RunSend(root, selected);
  if (selected.name == "export") return RunExport(root, selected);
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
    if (!called.ok()) return "";
    if (called->served) return lines;
  }
  // An empty file is no database yet: opening it would write one.
  struct stat st {};
  if (::stat(db_path.c_str(), &st) != 0 || st.st_size == 0) return "";
  auto store = server::OpenMessageStore(db_path);
  if (!store.ok()) return "";
  lines = ConversationNumberLines(**store);
  (void)(*store)->Close();
  return lines;
}

std::unique_ptr<InterfaceControl> InterfaceControl::Start(
    const std::string& db_path, std::shared_ptr<server::MessageStore> store,
    std::shared_ptr<restsms::PhoneClient> client, gui::ShowSentFunc show_sent) {
  const std::string dir = control::SocketDirectory();
  if (Status ready = control::PrepareSocketDirectory(dir); !ready.ok()) {
    Log("Warning: %s", ready.error().message());
    return nullptr;
  }
  auto path = control::SocketPathFor(dir, db_path);
  if (!path.ok()) {
    Log("Warning: control socket: %s", path.error().message());
    return nullptr;
  }
  auto state = std::make_shared<State>();
  state->db_path = db_path;
  state->store = std::move(store);
  state->client = std::move(client);
  state->show_sent = std::move(show_sent);
  auto server = control::ControlServer::Start(
      *path, [state](const control::Request& request, const control::ControlServer::Output& out) {
        return Serve(*state, request, out);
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
  if (server_) server_->Stop();
}

}  // namespace ruvo::entry
