/*
 * Applies a parsed TOML document to a flagwise command tree by overwriting argument defaults, and
 * picks which candidate configuration file to read. ApplyConfigText parses the text and hands the
 * root table to ApplyConfigTable, which walks its keys through the mutually recursive
 * ApplyConfigKey. A table descends into a subcommand or, only at the top level, into a settings
 * table from a process-wide map. Any other value is converted, checked against the argument's
 * options and stored as its default. LoadConfigFrom tries candidate paths in order through a
 * reader and applies the first file that exists, so settings tables must be declared before
 * loading.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include <toml++/toml.h>

#include "common/file.h"
#include "common/format.h"

namespace ruvo::config {
namespace {

using flagwise::Arg;
using flagwise::CommandConfig;
using flagwise::Value;

// Joins the non-empty parts with single slashes. For {"/", "etc", "ruvo", "config"} the first part
// is kept as "/" (nothing precedes it to strip against), "etc" adds no slash because out already
// ends in one, and the result is "/etc/ruvo/config".
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    while (!out.empty() && part.starts_with("/")) part.remove_prefix(1);
    out += part;
  }
  return out;
}

// Gives the TOML type name used in the "unrecognized type" error texts, such as "array" for both
// an inline array and an array of tables.
std::string TomlTypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "int64";
    case toml::node_type::floating_point: return "float64";
    case toml::node_type::boolean: return "bool";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    default: return "unknown";
  }
}

// Declared ahead because ApplyConfigTable and ApplyConfigKey call each other.
Status ApplyConfigKey(CommandConfig& command, std::string_view key, const toml::node& node,
                      bool top_level = false);

// The map is allocated once and never deleted, so it outlives static destruction. std::less<> lets
// find take a string_view without building a string.
std::map<std::string, std::shared_ptr<CommandConfig>, std::less<>>& SettingsTables() {
  static auto* tables = new std::map<std::string, std::shared_ptr<CommandConfig>, std::less<>>();
  return *tables;
}

// Applies keys in the table's iteration order and stops at the first failure; earlier keys stay
// applied. Nested calls leave top_level false, so only keys of the document's root table can reach
// settings tables.
Status ApplyConfigTable(CommandConfig& command, const toml::table& table, bool top_level = false) {
  for (const auto& [key, node] : table) {
    if (Status s = ApplyConfigKey(command, key.str(), node, top_level); !s.ok()) return s;
  }
  return OkStatus();
}

// Applies one key of a table to `command`: a table selects a subcommand,
// anything else names an argument whose default it replaces.
Status ApplyConfigKey(CommandConfig& command, std::string_view key, const toml::node& node,
                      bool top_level) {
  // A subcommand of the exact name wins. A settings table is tried only at top level and only when
  // no subcommand matches, which is why [logs.look] fails.
  if (const toml::table* table = node.as_table()) {
    const auto sub = command.commands.find(key);
    if (sub == command.commands.end()) {
      if (top_level) {
        const auto settings = SettingsTables().find(key);
        if (settings != SettingsTables().end()) return ApplyConfigTable(*settings->second, *table);
      }
      return Error(Sprintf("didn't find subcommand %s in %s", key, command.name));
    }
    return ApplyConfigTable(*sub->second, *table);
  }

  const auto found = command.args.find(key);
  if (found == command.args.end()) {
    // Top-level settings that are no option live in the settings table "".
    const auto settings = top_level ? SettingsTables().find("") : SettingsTables().end();
    if (settings != SettingsTables().end() && settings->second->args.contains(key)) {
      return ApplyConfigKey(*settings->second, key, node);
    }
    return Error(Sprintf("unknown arg/flag %s", key));
  }
  Arg& arg = *found->second;

  // The value takes its TOML type, not the argument's declared type: listen = 9192 stores an int64
  // on a text option. Only Duration arguments parse their text, and only "[]string" arguments take
  // arrays.
  Value value;
  if (const auto* i = node.as_integer()) {
    value = int64_t{i->get()};
  } else if (const auto* f = node.as_floating_point()) {
    value = f->get();
  } else if (const auto* b = node.as_boolean()) {
    value = b->get();
  } else if (const auto* s = node.as_string()) {
    if (arg.type == flagwise::kTypeDuration) {
      Result<flagwise::Duration> d = flagwise::ParseDuration(s->get());
      if (!d.ok()) {
        return Errorf("%s must be a Duration but could not be parse %s as one: %w", key, s->get(),
                      d.error());
      }
      value = *d;
    } else {
      value = s->get();
    }
  } else if (const auto* array = node.as_array(); array != nullptr && arg.type == "[]string") {
    // Only a setting declared as a list of texts takes an array, of texts.
    std::vector<std::string> texts;
    for (const toml::node& element : *array) {
      const auto* text = element.as_string();
      // One non-text element refuses the whole array, and the error names the array's type:
      // contacts = ["/a.vcf", 2] reports "array".
      if (text == nullptr)
        return Error(Sprintf("unrecognized type %s for %s", TomlTypeName(node), key));
      texts.push_back(text->get());
    }
    value = std::move(texts);
  } else {
    return Error(Sprintf("unrecognized type %s for %s", TomlTypeName(node), key));
  }

  // A present options value must be a list, and the new value must match one element by SameValue.
  // A text list therefore refuses logLevel = 3.
  if (arg.options.has_value()) {
    if (!flagwise::IsList(*arg.options)) {
      return Error(Sprintf("internal error: %s options must be an array, was %s", key,
                           flagwise::QualifiedTypeName(*arg.options)));
    }
    bool allowed = false;
    for (size_t i = 0; i < flagwise::ListSize(*arg.options) && !allowed; ++i) {
      allowed = flagwise::SameValue(flagwise::ListElement(*arg.options, i), value);
    }
    if (!allowed) {
      return Error(Sprintf("%s must be one of %v, and %v was not", key,
                           flagwise::PlainText(*arg.options), flagwise::PlainText(value)));
    }
  }

  // Only the default changes, so a value already parsed from the command line keeps priority.
  arg.default_value = value;
  arg.default_from_file = true;
  if (arg.is_mandatory && !arg.IsSet()) {
    // A mandatory argument counts as given once the file supplies it; a
    // value the argument's type cannot take is simply not recorded.
    (void)arg.Set(flagwise::PlainText(value));
  }
  return OkStatus();
}

}  // namespace

// The name is copied first because the same call moves the pointer into the map. A later table of
// the same name replaces the earlier one.
void DeclareSettingsTable(std::shared_ptr<CommandConfig> table) {
  const std::string name = table->name;
  SettingsTables().insert_or_assign(name, std::move(table));
}

std::shared_ptr<CommandConfig> SettingsTable(std::string_view name) {
  const auto it = SettingsTables().find(name);
  return it == SettingsTables().end() ? nullptr : it->second;
}

void ResetSettingsTablesForTesting() { SettingsTables().clear(); }

Result<std::optional<std::string>> ReadConfigFile(const std::string& path) {
  // One byte more than allowed, to tell a file of the largest size from a larger one.
  Result<std::string> file = ReadFileUpTo(path, kMaxConfigBytes + 1);
  // A missing file yields an empty optional rather than an error, so LoadConfigFrom moves on to
  // the next candidate.
  if (!file.ok()) {
    const Error& e = file.error();
    if (e.code() == ErrorCode::kNotFound) return std::optional<std::string>();
    // "open PATH: permission denied": the call that failed begins the
    // message, the reason is in the program's own wording.
    const std::string_view call = std::string_view(e.message()).substr(0, e.message().find(' '));
    // Every other read failure becomes kSystem, with the path placed after the failing call's
    // name.
    return Error(Sprintf("%s %s: %s", call, path, e.cause()->message()), ErrorCode::kSystem);
  }
  // With the read capped at kMaxConfigBytes + 1, a larger size means the file exceeds the limit.
  // Exactly kMaxConfigBytes (16 MiB, 16777216 bytes) passes.
  if (file->size() > kMaxConfigBytes) return Error(Sprintf("read %s: file too large", path));
  return std::optional<std::string>(std::move(*file));
}

std::string SystemConfigPath(std::string_view name) {
  return JoinPath({"/", "etc", name, "config"});
}

// XDG_CONFIG_HOME counts only when set and non-empty. An empty result is a skipped candidate.
std::string UserConfigPath(std::string_view name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return JoinPath({xdg, name, "config"});
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return JoinPath({home, ".config", name, "config"});
  return "";
}

// A parse failure returns before any key is applied. Its message carries the parser's description
// and the line and column where the error begins.
Status ApplyConfigText(CommandConfig& command, std::string_view contents) {
  toml::table table;
  try {
    table = toml::parse(contents);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return Error(Sprintf("%s (line %d, column %d)", std::string(e.description()),
                         static_cast<int64_t>(where.line), static_cast<int64_t>(where.column)));
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return ApplyConfigTable(command, table, /*top_level=*/true);
}

// Stops at the first candidate that exists, whether applying it succeeds or not. A read error
// other than a missing file ends the search at once.
Status LoadConfigFrom(CommandConfig& command, const std::vector<std::string>& candidates,
                      const FileReader& reader) {
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    Result<std::optional<std::string>> contents = reader(path);
    if (!contents.ok()) return contents.error();
    if (!contents->has_value()) continue;
    return ApplyConfigText(command, **contents);
  }
  return OkStatus();
}

// The explicit path is read only when neither the system-wide nor the per-user file exists.
Status LoadConfig(CommandConfig& root, const std::string& path) {
  return LoadConfigFrom(root, {SystemConfigPath(root.name), UserConfigPath(root.name), path},
                        ReadConfigFile);
}

}  // namespace ruvo::config
