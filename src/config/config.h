// The configuration-file loader: a TOML file sets the defaults of the
// options declared with the command-line parser.
//
// At most one file is read: the first that exists of the system-wide file
// (/etc/<root name>/config), the per-user file ($XDG_CONFIG_HOME/<root
// name>/config, or $HOME/.config/<root name>/config when XDG_CONFIG_HOME is
// unset or empty) and an explicit path. A top-level key names an argument of
// the root command, a table names a subcommand (exact name) whose keys name
// its arguments. Values replace `default_value` only, so a value given on the
// command line still wins. The first failing key stops the loading; keys
// applied before it stay applied.
//
// Settings tables: a program may also declare tables of settings that only
// a configuration file sets (no command-line option, no usage text). Each is
// a CommandConfig of its own, outside the command tree, whose arguments the
// table's keys name exactly as a subcommand's keys name its arguments (same
// value conversion, option checks and error texts). A top-level TOML table
// whose name is no subcommand but a declared settings table applies to it;
// a top-level key that names no option of the root but an argument of the
// settings table named "" applies to that table. An argument whose Type is
// "[]string" (a list of texts as its default) also takes an array of texts,
// as well as a single text.
//
// Thread safety: none; run once during start-up, like the parser.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "flagwise/flagwise.h"

namespace ruvo::config {

// Declares (or replaces) the settings table named table->name.
void DeclareSettingsTable(std::shared_ptr<flagwise::CommandConfig> table);
// The declared settings table of that name, or nullptr.
std::shared_ptr<flagwise::CommandConfig> SettingsTable(std::string_view name);
// Forgets every declared settings table.
void ResetSettingsTablesForTesting();

// Reads a whole file: its contents, std::nullopt when it does not exist, or
// the error of opening or reading it ("open PATH: permission denied").
using FileReader = std::function<Result<std::optional<std::string>>(const std::string& path)>;

// The reader used by LoadConfig: the real file system. Files larger than
// kMaxConfigBytes are refused rather than read into memory.
Result<std::optional<std::string>> ReadConfigFile(const std::string& path);
inline constexpr size_t kMaxConfigBytes = 16 << 20;

// Loads the configuration for the program whose root command is `root`
// from the first existing of SystemConfigPath, UserConfigPath (both by the
// root's name) and `path` (skipped when empty). No file: nothing changes and
// no error.
Status LoadConfig(flagwise::CommandConfig& root, const std::string& path = "");

// The same over explicit candidates and reader: empty candidates are skipped,
// a missing file moves on to the next, any other failure to read is returned
// without trying the later ones.
Status LoadConfigFrom(flagwise::CommandConfig& command, const std::vector<std::string>& candidates,
                      const FileReader& reader);

// The first two candidate paths for a command name. UserConfigPath gives the
// empty text (no candidate) when neither XDG_CONFIG_HOME nor HOME is set.
std::string SystemConfigPath(std::string_view name);
std::string UserConfigPath(std::string_view name);

// Parses `contents` as TOML and applies its keys to `command` (in ascending
// key order within each table). A syntax error applies nothing.
Status ApplyConfigText(flagwise::CommandConfig& command, std::string_view contents);

}  // namespace ruvo::config
