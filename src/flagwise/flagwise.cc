/*
 * Builds command trees from compact declarations and reads parsed values back out of them.
 * CommandConfig::Add turns a declaration such as "!number", "text..." or "--logLevel" plus up to
 * three extras into an Arg, registered under its long or short name and, for positionals, in
 * declaration order. Arg::Set converts and checks each word the parser hands it and stores it, as
 * a list unless it is a bool; the typed getters read the stored value or fall back to the default.
 * ProcessHooks gives Program its error, output and exit paths, by default stderr, stdout and
 * std::exit.
 */
#include "flagwise/flagwise.h"

#include <cstdio>
#include <cstdlib>

#include "common/format.h"

namespace ruvo::flagwise {
namespace {

// Every space is dropped, so "my cmd" is named "mycmd".
std::string WithoutSpaces(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != ' ') out += c;
  }
  return out;
}

// The text of an extra that should be a description; anything else leaves
// the description empty.
std::string TextOf(const Extra& extra) {
  if (const auto* s = std::get_if<std::string>(&extra.value())) return *s;
  return "";
}

std::string WithoutLeadingDashes(std::string_view text) {
  while (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return std::string(text);
}

void DefaultExit(int status) {
  std::fflush(stdout);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): usage and parse errors end the run at start-up
  std::exit(status);
}

// Each error goes on its own line of stderr before the run ends with `status`.
void DefaultHandleErrors(int status, const std::vector<Error>& errors) {
  for (const Error& e : errors) {
    std::fwrite(e.message().data(), 1, e.message().size(), stderr);
    std::fputc('\n', stderr);
  }
  std::fflush(stderr);
  DefaultExit(status);
}

void DefaultWriteStdout(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

template <typename T>
std::vector<T> LookupList(const Arg* arg) {
  // An unknown name gives an empty list.
  if (arg == nullptr) return {};
  // A stored value wins over the default; a single value becomes a one-element list, and a value
  // of another type gives an empty list, not the default.
  if (arg->value.has_value()) {
    if (const auto* list = std::get_if<std::vector<T>>(&*arg->value)) return *list;
    if (const auto* single = std::get_if<T>(&*arg->value)) return {*single};
    return {};
  }
  // Nothing stored: the default, single or list.
  if (const auto* d = std::get_if<T>(&arg->default_value)) return {*d};
  if (const auto* list = std::get_if<std::vector<T>>(&arg->default_value)) return *list;
  return {};
}

template <typename T>
T LookupOne(const Arg* arg) {
  // The first element, or T{} when there is none, so an unknown name reads as 0 or "".
  std::vector<T> list = LookupList<T>(arg);
  return list.empty() ? T{} : list.front();
}

}  // namespace

ProcessHooks::ProcessHooks()
    : handle_errors(DefaultHandleErrors), write_stdout(DefaultWriteStdout), exit(DefaultExit) {}

void Program::Parse(int argc, const char* const* argv) const {
  std::vector<std::string> arguments;
  // argv[0] is skipped; a null entry becomes an empty word.
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
  root->Parse(arguments, hooks);
}

void Program::PrintUsage(const CommandConfig& command) const {
  hooks.write_stdout(UsageText(command));
}

std::shared_ptr<CommandConfig> NewCommand(std::string_view name, std::string_view description) {
  return std::make_shared<CommandConfig>(std::string(name), std::string(description));
}

CommandConfig::CommandConfig(const std::string& name, std::string description)
    : name(WithoutSpaces(name)), description(std::move(description)) {}

std::shared_ptr<CommandConfig> CommandConfig::AddCommand(std::string_view name,
                                                         std::string_view description) {
  auto sub = std::make_shared<CommandConfig>(std::string(name), std::string(description));
  // A second subcommand of the same name replaces the first in the map.
  commands[sub->name] = sub;
  return sub;
}

std::shared_ptr<Arg> CommandConfig::Add(std::string_view declaration, std::vector<Extra> extras) {
  auto arg = std::make_shared<Arg>();
  // An empty declaration gives an Arg registered nowhere.
  if (declaration.empty()) return arg;

  std::string_view rest = declaration;
  // Markers are read in order: leading "!", trailing "...", then leading dashes, so "!text..." is
  // a mandatory variadic positional named "text".
  if (rest.front() == '!') {
    arg->is_mandatory = true;
    rest.remove_prefix(1);
  }
  if (rest.ends_with("...")) {
    arg->is_variadic = true;
    while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  }
  if (rest.starts_with("-")) {
    arg->is_flag = true;
    // Options start as bools; an X extra may give a default of another type.
    arg->default_value = false;
    if (rest.starts_with("--")) {
      arg->name = std::string(rest.substr(2));
    } else {
      arg->short_name = std::string(rest.substr(1));
    }
  } else {
    arg->name = std::string(rest);
    arg->default_value = std::string();
  }

  // X of the two- and three-extra forms: a list gives the allowed values,
  // anything else the default.
  auto apply_x = [&arg](const ruvo::flagwise::Value& x) {
    // A list becomes the allowed values and the default becomes ZeroOfElement of it, not one of
    // its entries.
    if (IsList(x)) {
      arg->options = x;
      arg->default_value = ZeroOfElement(x);
    } else {
      arg->default_value = x;
    }
  };
  switch (extras.size()) {
    case 1: arg->description = TextOf(extras[0]); break;
    // Two extras: a text of exactly two code points starting with "-", such as "-a", is a short
    // name; anything else is X, so "/tmp/x.db" becomes the default.
    case 2: {
      const auto* text = std::get_if<std::string>(&extras[0].value());
      std::vector<std::string_view> chars;
      if (text != nullptr) chars = SplitCodePoints(*text);
      if (chars.size() == 2 && chars[0] == "-") {
        arg->short_name = WithoutLeadingDashes(chars[1]);
      } else {
        apply_x(extras[0].value());
      }
      arg->description = TextOf(extras[1]);
      break;
    }
    // Three extras are short name, X and description, in that order.
    case 3:
      if (const auto* text = std::get_if<std::string>(&extras[0].value())) {
        arg->short_name = WithoutLeadingDashes(*text);
      }
      apply_x(extras[1].value());
      arg->description = TextOf(extras[2]);
      break;
    default: break;
  }

  // args holds the long name, or the short one when there is no long name; arg_names lists
  // positionals only, in declaration order.
  if (!arg->short_name.empty()) flags_short[arg->short_name] = arg;
  if (!arg->name.empty()) {
    args[arg->name] = arg;
    if (!arg->is_flag) arg_names.push_back(arg->name);
  } else {
    args[arg->short_name] = arg;
  }
  // The type comes from the final default, so Set converts every word to that type.
  arg->type = TypeName(arg->default_value);
  return arg;
}

ruvo::flagwise::Value Arg::Shown(const ruvo::flagwise::Value& value) const {
  // Only non-empty texts are masked, so an unset secret still shows as empty.
  if (!is_secret) return value;
  if (const auto* text = std::get_if<std::string>(&value)) {
    return text->empty() ? value : ruvo::flagwise::Value(std::string(kRedacted));
  }
  if (const auto* texts = std::get_if<std::vector<std::string>>(&value)) {
    std::vector<std::string> shown;
    for (const auto& t : *texts) shown.push_back(t.empty() ? t : std::string(kRedacted));
    return shown;
  }
  return value;
}

Status Arg::Set(std::string_view text) {
  Result<ruvo::flagwise::Value> converted = ConvertText(type, text);
  if (!converted.ok()) {
    return Error(Sprintf("%s -- bad argument %v, expected a %s", name, text,
                         QualifiedTypeName(default_value)));
  }
  if (options.has_value()) {
    bool allowed = false;
    // A non-list options value is treated as a one-entry list.
    const size_t n = IsList(*options) ? ListSize(*options) : 1;
    for (size_t i = 0; i < n && !allowed; ++i) {
      allowed = SameValue(ListElement(*options, i), *converted);
    }
    if (!allowed) {
      return Error(Sprintf("%s -- illegal value %v, must be one of %+v", name, PlainText(*converted),
                           PlainText(*options)));
    }
  }
  const bool is_bool = std::holds_alternative<bool>(*converted);
  // A second or later word is accepted only by a variadic argument.
  if (value.has_value()) {
    if (!is_variadic) {
      return Error(Sprintf("%s -- non-variadic argument added more than once", name));
    }
    // A repeated variadic boolean keeps the last value given.
    if (is_bool || !AppendToList(*value, *converted)) {
      // When AppendToList refuses, the stored value restarts as a one-element list holding the new
      // word.
      value = is_bool ? *converted : AsList(*converted);
    }
    return OkStatus();
  }
  // Non-bool values are always stored as lists, which Strings and the other list getters read
  // whole and String reads by first element.
  value = is_bool ? *converted : AsList(*converted);
  return OkStatus();
}

const Arg* CommandConfig::FindArg(std::string_view name) const {
  const auto it = args.find(name);
  return it == args.end() ? nullptr : it->second.get();
}

std::string CommandConfig::String(std::string_view name) const {
  return LookupOne<std::string>(FindArg(name));
}

bool CommandConfig::Bool(std::string_view name) const {
  const Arg* arg = FindArg(name);
  if (arg == nullptr) return false;
  if (arg->value.has_value()) {
    // A stored value that is not a bool reads as false, without falling back to the default.
    const auto* b = std::get_if<bool>(&*arg->value);
    return b != nullptr && *b;
  }
  const auto* d = std::get_if<bool>(&arg->default_value);
  return d != nullptr && *d;
}

int64_t CommandConfig::Int(std::string_view name) const { return LookupOne<int64_t>(FindArg(name)); }

double CommandConfig::Float(std::string_view name) const { return LookupOne<double>(FindArg(name)); }

ruvo::flagwise::Duration CommandConfig::Duration(std::string_view name) const {
  return LookupOne<ruvo::flagwise::Duration>(FindArg(name));
}

std::vector<std::string> CommandConfig::Strings(std::string_view name) const {
  return LookupList<std::string>(FindArg(name));
}

std::vector<int64_t> CommandConfig::Ints(std::string_view name) const {
  return LookupList<int64_t>(FindArg(name));
}

std::vector<double> CommandConfig::Floats(std::string_view name) const {
  return LookupList<double>(FindArg(name));
}

std::vector<ruvo::flagwise::Duration> CommandConfig::Durations(std::string_view name) const {
  return LookupList<ruvo::flagwise::Duration>(FindArg(name));
}

}  // namespace ruvo::flagwise
