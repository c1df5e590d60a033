// The program's entry: the command tree, the dispatch of the modes (help,
// version, scan, logs, interactive) and the start order of the interactive
// mode.
//
// Thread safety: everything here runs on the main thread during start-up.
// RunMain ends the process itself for help, parse errors, scan and the
// failure statuses; otherwise it returns the exit status.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "flagwise/flagwise.h"

namespace ruvo::entry {

// The release this build is; "dev" asks for the version the build recorded.
extern const char* const kVersion;

// The allowed values of --logLevel, in the order the help output shows.
inline const std::vector<std::string> kLogLevels = {"info",  "debug", "trace", "warn",
                                                    "error", "fatal", "off"};

// The send URL used when neither the command line nor a configuration file
// gives one: a phone on the local network, RestSMS's port and path.
inline constexpr const char* kDefaultRestSmsUrl = "http://192.168.1.100:8090/send";

// The version to run with: `built` unless it is exactly "dev" and the build
// recorded another version in `recorded`.
std::string ResolveVersion(std::string_view built, std::string_view recorded);

// This build's version: ResolveVersion of what the build recorded.
std::string BuildVersion();

// "ruvo v0.1.3\n" for "v0.1.3" and for "0.1.3": a leading "v" is not doubled.
std::string VersionLine(std::string_view version);

// Declares the root command `ruvo` with its subcommands and options;
// `db_path` is the default of --dbPath.
std::shared_ptr<flagwise::CommandConfig> DeclareCommands(const std::string& db_path);

// Declares the settings that only a configuration file sets: the table
// [interface] with unread (bool), order ("stored" or "recent") and clock
// (12 or 24). DeclareCommands calls it.
void DeclareSettings();

// The name of the log level to run with: the --logLevel value given on the
// command line, else "error" (also when a configuration file sets one).
std::string LogLevelName(const flagwise::CommandConfig& root);

// True when the user chose the send URL: --restSmsUrl on the command line or
// restSmsUrl in a configuration file. Start-up discovery then leaves the URL
// alone unless -a asked for discovery.
bool SendUrlGiven(const flagwise::CommandConfig& root);

// The whole program; returns the exit status.
int RunMain(int argc, const char* const* argv);

}  // namespace ruvo::entry
