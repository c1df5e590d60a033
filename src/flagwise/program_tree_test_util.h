// Test support: the program's command tree as the entry declares it, with a
// fixed database path so that outputs do not depend on the environment.
// Not for production code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flagwise/flagwise.h"

namespace ruvo::flagwise::testing {

// Returns a fresh tree on each call, so a test can parse into it or alter an Arg without touching
// other tests; the fixed default db_path keeps usage and JSON output the same on every machine.
inline std::shared_ptr<CommandConfig> BuildProgramTree(
    const std::string& db_path = "/home/user/.ruvo/ruvo.db") {
  auto root =
      NewCommand("ruvo", "ruvo is a desktop TUI that uses your phone to send and receive SMSes");
  root->AddCommand("scan", "scan for RestSMS");
  auto logs = root->AddCommand("logs", "dump all log messages");
  logs->Add("--clear", "Clear all logs");
  root->Add("--listen", "0.0.0.0:9192", "interface and port on which to listen");
  root->Add("--restSmsUrl", "http://192.168.1.2:8090/send",
            "RestSMS send-SMS URL. Not required if RestSMS is configured to enable Network Service "
            "Discovery -- use `-a` instead");
  // The usage test expects --avahi to come out as a bool flag with short name "a".
  root->Add("--avahi", "-a", "Enable Network Service Discovery to find RestSMS");
  root->Add("--token", "", "RestSMS authorization token (if set)");
  root->Add("--dbPath", db_path, "specify the message database location");
  root->Add("--help", "Print help");
  root->Add("--version", "Print version");
  root->Add("--logLevel",
            std::vector<std::string>{"info", "debug", "trace", "warn", "error", "fatal", "off"},
            "Set the log level");
  // Joins the subcommand names present so far with ", " in the map's key order, giving "logs,
  // scan"; help is added after the loop, so it does not list itself.
  std::string names;
  for (const auto& [name, sub] : root->commands) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  auto help = root->AddCommand("help", "Get help for a subcommand (" + names + ")");
  help->Add("subcommand", "Sub-command to get help for");
  return root;
}

}  // namespace ruvo::flagwise::testing
