// flagwise: the program's command-line parser.
//
// A program declares a tree of commands. Each `CommandConfig` holds options
// (flags with a long and/or a short name) and positional arguments, each an
// `Arg` declared with a compact text:
//
//   flagwise::Program program(flagwise::NewCommand("ruvo", "desktop SMS"));
//   auto root = program.root;
//   root->Add("--listen", "0.0.0.0:9192", "interface and port");  // string option
//   root->Add("--avahi", "-a", "Enable discovery");               // bool, short -a
//   root->Add("--logLevel", std::vector<std::string>{"info", "off"}, "level");
//   root->Add("!name...", "", "one or more names");            // mandatory, variadic
//   auto logs = root->AddCommand("logs", "dump all log messages");
//   program.Parse(argc, argv);
//   std::string listen = root->String("listen");
//
// `Parse` selects subcommands (also by unambiguous abbreviation), converts
// and checks every value, collects every error and reports them together
// through the program's `handle_errors` hook (by default: print them, exit
// 1). When the
// environment holds FLAGWISE_USAGE_JSON (any value, even empty) it writes the
// command as JSON and exits 0 instead. Getters read the command-line value,
// else the default (which the configuration loader may have replaced), else
// the getter's zero; they never fail.
//
// Thread safety: none. The tree and the hooks are meant for the main flow
// during start-up; do not touch them from several threads. There is no
// process-wide state: the program object is passed to what needs it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "flagwise/value.h"

namespace ruvo::flagwise {

// One option or positional argument.
// Shown in place of a secret argument's texts.
inline constexpr std::string_view kRedacted = "REDACTED";

struct Arg {
  // Long name of an option, or the name of a positional argument; empty for
  // an option declared with a short name only.
  std::string name;
  // May be longer than one character.
  std::string short_name;
  bool is_variadic = false;
  bool is_mandatory = false;
  // Allowed values (a list), or none.
  std::optional<ruvo::flagwise::Value> options;
  // Never none; its type fixes `type`.
  ruvo::flagwise::Value default_value = std::string();
  // What the command line gave: a plain boolean for a boolean argument, a
  // list for every other type. None while nothing was given.
  std::optional<ruvo::flagwise::Value> value;
  std::string description;
  // True for an option, false for a positional argument.
  bool is_flag = false;
  // "bool", "int", "float64", "string" or "Duration".
  std::string type = std::string(kTypeString);
  // A secret such as an authorization token: the usage text and the JSON
  // form show its non-empty texts as kRedacted, never the secret itself.
  // Not part of the JSON form.
  bool is_secret = false;

  // What the usage text and the JSON form show for `value` of this argument.
  ruvo::flagwise::Value Shown(const ruvo::flagwise::Value& value) const;

  // True when the command line gave a value.
  bool IsSet() const { return value.has_value(); }
  // True when a configuration file replaced `default_value`.
  bool default_from_file = false;

  // Converts `text` by `type`, checks it against `options` and stores it in
  // `value` (appending for a variadic argument). Returns the user-facing
  // error: "%s -- bad argument %v, expected a %T", "%s -- illegal value %v,
  // must be one of %+v" or "%s -- non-variadic argument added more than once".
  Status Set(std::string_view text);
};

// An extra argument of `Add`: a text, boolean, integer, float, duration or
// a list of one of them.
class Extra {
 public:
  Extra(const char* text) : value_(std::string(text ? text : "")) {}  // NOLINT: implicit by design
  Extra(std::string_view text) : value_(std::string(text)) {}         // NOLINT
  Extra(const std::string& text) : value_(text) {}                    // NOLINT
  Extra(bool b) : value_(b) {}                                        // NOLINT
  Extra(int n) : value_(int64_t{n}) {}                                // NOLINT
  Extra(int64_t n) : value_(n) {}                                     // NOLINT
  Extra(double x) : value_(x) {}                                      // NOLINT
  Extra(Duration d) : value_(d) {}                                    // NOLINT
  Extra(std::vector<std::string> list) : value_(std::move(list)) {}   // NOLINT
  Extra(std::vector<int64_t> list) : value_(std::move(list)) {}       // NOLINT
  Extra(std::vector<double> list) : value_(std::move(list)) {}        // NOLINT
  Extra(std::vector<bool> list) : value_(std::move(list)) {}          // NOLINT
  Extra(std::vector<Duration> list) : value_(std::move(list)) {}      // NOLINT
  Extra(ruvo::flagwise::Value value) : value_(std::move(value)) {}    // NOLINT

  const ruvo::flagwise::Value& value() const { return value_; }

 private:
  ruvo::flagwise::Value value_;
};

struct ProcessHooks;

// One command of the tree. Fields in the order of the JSON form.
struct CommandConfig {
  CommandConfig(const std::string& name, std::string description);

  // Spaces removed.
  std::string name;
  // Subcommands by name.
  std::map<std::string, std::shared_ptr<CommandConfig>, std::less<>> commands;
  // The subcommand that parsing selected, or null.
  std::shared_ptr<CommandConfig> command;
  // Every option and positional argument by long name (by short name for an
  // option that has only a short one).
  std::map<std::string, std::shared_ptr<Arg>, std::less<>> args;
  // Positional argument names in declaration order.
  std::vector<std::string> arg_names;
  std::string description;

  // Creates a subcommand (spaces removed from the name), files it under its
  // name (replacing an earlier one of the same name) and returns it.
  std::shared_ptr<CommandConfig> AddCommand(std::string_view name, std::string_view description);

  // Declares an option or positional argument from a declaration text and up
  // to three extras:
  //   "!" prefix: mandatory;  "..." suffix: variadic;
  //   "--long" / "-s": option with default false;  "name": positional, default "".
  //   (description) | (X, description) | (short, X, description), where X is
  //   "-s" (two extras only: the short name), a list (the allowed values; the
  //   default becomes the list's empty element), or the default.
  // An empty declaration registers nothing and returns a detached Arg.
  std::shared_ptr<Arg> Add(std::string_view declaration, std::vector<Extra> extras);
  template <typename... Extras>
  std::shared_ptr<Arg> Add(std::string_view declaration, const Extras&... extras) {
    return Add(declaration, std::vector<Extra>{Extra(extras)...});
  }

  // Parses `arguments` (without the program name). On errors, or when
  // FLAGWISE_USAGE_JSON is present, ends the process through `hooks`; with
  // capturing hooks it returns afterwards.
  void Parse(const std::vector<std::string>& arguments, const ProcessHooks& hooks);

  // What parsing found, without touching the environment or the hooks.
  struct Outcome {
    // The command whose checks ran: this one, or the subcommand chosen by
    // the first argument (its JSON form is the one the switch writes).
    CommandConfig* checked = nullptr;
    std::vector<Error> errors;
  };
  Outcome ParseCollect(const std::vector<std::string>& arguments);

  // The subcommand that `text` selects: the exact name, or the only name
  // that `text` fits (same first character, every further character of
  // `text` somewhere in the name). Null when none or several fit.
  std::shared_ptr<CommandConfig> MatchCommand(std::string_view text) const;

  // Typed getters by exact argument name: command-line value, else default,
  // else zero. A value of another type counts as absent.
  std::string String(std::string_view name) const;
  bool Bool(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  double Float(std::string_view name) const;
  ruvo::flagwise::Duration Duration(std::string_view name) const;
  std::vector<std::string> Strings(std::string_view name) const;
  std::vector<int64_t> Ints(std::string_view name) const;
  std::vector<double> Floats(std::string_view name) const;
  std::vector<ruvo::flagwise::Duration> Durations(std::string_view name) const;

  // Short names to options (filled by Add); not part of the JSON form.
  std::map<std::string, std::shared_ptr<Arg>, std::less<>> flags_short;

 private:
  const Arg* FindArg(std::string_view name) const;
};

// Splits a combined short-flag argument: "-abc" gives "-a", "-b", "-c". An
// argument that contains "=", begins with "--" or does not begin with "-"
// stays whole; a lone "-" gives nothing.
std::vector<std::string> DetectSplitCombined(std::string_view argument);

// The usage text of `command`, and the column filler it uses: deletes every
// "[]" and "time." and appends spaces up to `width` bytes.
std::string UsageText(const CommandConfig& command);
std::string PadOut(int width, std::string_view text);

// The JSON form of `command`, compact, without a trailing newline.
std::string ToJson(const CommandConfig& command);

// The environment variable that switches `Parse` to writing JSON.
inline constexpr const char* kUsageJsonVariable = "FLAGWISE_USAGE_JSON";

// Creates a command, spaces removed from the name: a program's root or a
// table of settings.
std::shared_ptr<CommandConfig> NewCommand(std::string_view name, std::string_view description);

// What parsing and the usage text do with the process. The defaults use the
// standard streams and end the process; tests put capturing ones in place.
struct ProcessHooks {
  ProcessHooks();

  // Reports parse errors and ends the process. Default: each error's text
  // and a newline to standard error, then the default `exit`.
  std::function<void(int status, const std::vector<Error>& errors)> handle_errors;
  // Writes to standard output (the usage text, the JSON form).
  std::function<void(std::string_view bytes)> write_stdout;
  // Ends the process. Default: flushes standard output and calls std::exit.
  std::function<void(int status)> exit;
};

// A program's command line: the root of its tree and the hooks its parsing
// uses. The entry makes one and passes it, or its root, to what needs them
// (the configuration loader, help).
struct Program {
  explicit Program(std::shared_ptr<CommandConfig> root) : root(std::move(root)) {}

  // Parses the process arguments after the program name.
  void Parse(int argc, const char* const* argv) const;
  // Writes the usage text of `command` (the root or one of its
  // subcommands) through the hooks.
  void PrintUsage(const CommandConfig& command) const;

  std::shared_ptr<CommandConfig> root;
  ProcessHooks hooks;
};

}  // namespace ruvo::flagwise
