/*
 * Sets up and dispatches one run of ruvo. RunMain declares the setting tables and the command tree
 * and answers shell completion before any parsing. It then parses the arguments, loads the
 * configuration file and sets the filter's default level from --logLevel. Finally it picks one
 * mode by the selected subcommand: help, scan, logs, the scripting commands or serve, and the
 * interactive screen otherwise. The version comes from the build, or from a recorded value when
 * the build calls itself dev.
 */
#include "main/entry.h"

#include <cstdio>
#include <string>

#include "common/format.h"
#include "config/config.h"
#include "logfilter/level.h"
#include "logfilter/logger.h"
#include "main/completion_mode.h"
#include "main/modes.h"
#include "main/scripting_modes.h"
#include "server/paths.h"

// RUVO_VERSION: the release number, and the commit for a build from a checkout.
#include "ruvo_version.h"

namespace ruvo::entry {

#ifndef RUVO_RECORDED_VERSION
// Without a recorded version, the empty string makes ResolveVersion keep the built one.
#define RUVO_RECORDED_VERSION ""
#endif

const char* const kVersion = RUVO_VERSION;

namespace {

using flagwise::CommandConfig;

// Does not flush; the modes flush stdout before they return or hand over.
void WriteOut(std::string_view bytes) { std::fwrite(bytes.data(), 1, bytes.size(), stdout); }

std::string Join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Help: the chosen subcommand's name, then the usage text; the root's ends
// with the version line, so that it says which build this is.
int RunHelp(const flagwise::Program& program, std::string_view version) {
  // The subcommand comes from the help command's argument, so --help alone shows the root's usage.
  const CommandConfig& root = *program.root;
  std::string subcommand;
  if (auto it = root.commands.find("help"); it != root.commands.end()) {
    subcommand = it->second->String("subcommand");
  }
  WriteOut(Sprintf("subcommand = %q\n", subcommand));
  // Only an exact name picks a subcommand here; anything else shows the
  // root's usage.
  const CommandConfig* shown = &root;
  if (!subcommand.empty()) {
    if (auto it = root.commands.find(subcommand); it != root.commands.end()) {
      shown = it->second.get();
    }
  }
  program.PrintUsage(*shown);
  if (shown == &root) WriteOut("\n" + VersionLine(version));
  std::fflush(stdout);
  return 0;
}

}  // namespace

std::string ResolveVersion(std::string_view built, std::string_view recorded) {
  // Only the placeholder "dev" is replaced, and only by a non-empty record; any other built value
  // is returned as it is.
  if (built == "dev" && !recorded.empty()) return std::string(recorded);
  return std::string(built);
}

std::string BuildVersion() { return ResolveVersion(kVersion, RUVO_RECORDED_VERSION); }

std::string VersionLine(std::string_view version) {
  // Strips one leading 'v' so that a version given with or without it prints with exactly one.
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  return Sprintf("ruvo v%s\n", version);
}

std::string LogLevelName(const CommandConfig& root) {
  // Only the command line counts; a configuration file changes the default,
  // not the value.
  const auto level = root.args.find("logLevel");
  // When --logLevel was not given on the command line, "error" is used whatever default the
  // configuration file set.
  if (level != root.args.end() && level->second->IsSet()) return root.String("logLevel");
  return "error";
}

void DeclareSettings() {
  auto ui = flagwise::NewCommand("interface", "how the interface looks");
  ui->Add("--unread", "show the count of unread messages beside each conversation");
  ui->Add("--order", std::vector<std::string>{"stored", "recent"},
          "the order of the conversations: as stored, or the newest first")
      ->default_value = std::string("stored");
  ui->Add("--clock", std::vector<int64_t>{12, 24}, "the clock of the message times")->default_value =
      int64_t{12};
  config::DeclareSettingsTable(ui);

  // Top-level settings that are no command-line option.
  auto top = flagwise::NewCommand("", "settings of the configuration file's top level");
  auto contacts = top->Add("--contacts", "", "vCard files of the address book: one path or a list");
  // The declared type is derived from the empty-list default rather than from the string passed to
  // Add.
  contacts->default_value = std::vector<std::string>{};
  contacts->type = flagwise::TypeName(contacts->default_value);
  top->Add("--region", "US", "the region (ISO 3166 code) of numbers written without a country code");
  top->Add("--notify", std::vector<std::string>{"desktop", "terminal", "bell", "off"},
           "how a received message is announced outside the screen")
      ->default_value = std::string("desktop");
  top->Add("--autostart",
           "start `ruvo serve` in the background when none runs, and attach the screen to it");
  config::DeclareSettingsTable(top);
}

bool SendUrlGiven(const CommandConfig& root) {
  const auto url = root.args.find("restSmsUrl");
  // True when the URL was given on the command line or its default came from the configuration
  // file; the built-in default alone does not count.
  return url != root.args.end() && (url->second->IsSet() || url->second->default_from_file);
}

std::shared_ptr<CommandConfig> DeclareCommands(const std::string& db_path) {
  DeclareSettings();
  auto root = flagwise::NewCommand(
      "ruvo", "ruvo is a desktop TUI that uses your phone to send and receive SMSes");
  root->AddCommand("scan", "scan for RestSMS");
  root->AddCommand("serve",
                   "receive, send and notify in the background, without a screen; screens "
                   "started later attach to it");
  auto logs = root->AddCommand("logs", "dump all log messages");
  logs->Add("--clear", "Clear all logs");

  root->Add("--listen", "0.0.0.0:9192", "interface and port on which to listen");
  root->Add("--restSmsUrl", kDefaultRestSmsUrl,
            "RestSMS send-SMS URL. Not required if RestSMS is configured to enable Network "
            "Service Discovery -- use `-a` instead");
  root->Add("--avahi", "-a", "Enable Network Service Discovery to find RestSMS");
  root->Add("--token", "", "RestSMS authorization token (if set)")->is_secret = true;
  root->Add("--dbPath", db_path, "specify the message database location");
  root->Add("--help", "Print help");
  root->Add("--version", "Print version");
  root->Add("--logLevel", kLogLevels, "Set the log level");

  // The scripting subcommands.
  auto send = root->AddCommand(
      "send", "send an SMS and record it (exit 3: unconfirmed, the phone may have sent it)");
  send->Add("!number", "", "Phone number of the recipient");
  send->Add("--queue", "Put the message into the running interface's outbox and return at once");
  send->Add("text...", "", "Words of the message, joined by spaces; - or none reads standard input");
  auto export_command = root->AddCommand(
      "export", "print the stored messages, oldest first; exit 3 if damage was skipped");
  export_command->Add("--format", std::vector<std::string>{"jsonl", "csv"},
                      "Output format (jsonl when not given)");
  export_command->Add("number...", "", "Only the conversations of these phone numbers");
  auto search_command = root->AddCommand(
      "search", "print the messages that hold every term, newest first; exit 1 if none does");
  search_command->Add("--json", "Print one JSON object per message, as export does");
  search_command->Add("--number...", "", "Only the conversation of this phone number (repeatable)");
  search_command->Add(
      "!term...", "",
      "Words to find, each anywhere in the text, in any case and with or without accents; a "
      "\"quoted text\" is found as it stands");
  auto status = root->AddCommand(
      "status",
      "print conversations, unread and newest message in one line; exit 3 if damage was skipped");
  status->Add("--json", "Print the same as one JSON object");
  auto outbox_command =
      root->AddCommand("outbox", "list the messages the phone has not accepted yet");
  outbox_command->Add("--json", "Print one JSON object per message");

  // `help` names the subcommands declared before it.
  std::vector<std::string> names;
  // Collected before help is added, so help's description names every other subcommand but not
  // itself, in the order root->commands iterates.
  for (const auto& [name, command] : root->commands) names.push_back(name);
  auto help = root->AddCommand("help", Sprintf("Get help for a subcommand (%v)", Join(names, ", ")));
  help->Add("subcommand", "", "Sub-command to get help for");
  return root;
}

int RunMain(int argc, const char* const* argv) {
  const std::string version = BuildVersion();
  const flagwise::Program program(DeclareCommands(server::DefaultDbPath()));
  const std::shared_ptr<CommandConfig>& root = program.root;
  // Completion runs before Parse, so a half-typed line that would not parse still gets an answer;
  // argv[2] onward are the words after __complete.
  if (argc >= 2 && argv[1] == kCompleteArgument) {
    return RunCompletion(*root, std::vector<std::string>(argv + 2, argv + argc));
  }
  program.Parse(argc, argv);
  // The result cannot matter by design: a broken configuration file neither
  // stops the program nor gets reported (every subcommand still runs), and
  // what the loader applied before the fault stays applied.
  (void)config::LoadConfig(*root);

  // Set after the configuration file is loaded and before any mode starts, so every later line is
  // filtered at the chosen level.
  logfilter::SetDefaultLevel(logfilter::StringToLevel(LogLevelName(*root)));

  const std::shared_ptr<CommandConfig> selected = root->command;
  // Both --help and the help subcommand print usage and return before any other mode.
  if (root->Bool("help") || (selected && selected->name == "help")) return RunHelp(program, version);
  // --version prints without returning, so the run goes on to the selected mode.
  if (root->Bool("version")) WriteOut(VersionLine(version));
  if (selected && selected->name == "scan") return RunScan();
  if (selected && selected->name == "logs") {
    const int status = RunLogs(*root, *selected);
    std::fflush(stdout);
    return status;
  }
  if (selected &&
      (selected->name == "send" || selected->name == "export" || selected->name == "status" ||
       selected->name == "outbox" || selected->name == "search")) {
    const int status = RunScripting(*root, *selected);
    std::fflush(stdout);
    return status;
  }
  // Flushed before serve or the interactive screen takes over, so a version line already written
  // appears first.
  std::fflush(stdout);
  if (selected && selected->name == "serve") return RunServe(*root);
  // Any run not matched above, including one with no subcommand, opens the interactive screen.
  return RunInteractive(*root);
}

}  // namespace ruvo::entry
