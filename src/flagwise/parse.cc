// Reading an argument list into the command tree: subcommand selection,
// tokens, the walk over them, and the checks after it.

#include <cstdlib>

#include "common/format.h"
#include "flagwise/flagwise.h"

namespace ruvo::flagwise {
namespace {

// Also true for an empty text, because find_first_not_of then returns npos.
bool OnlySpaces(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

// Every argument through DetectSplitCombined; option pieces are cut at each
// "=" and keep only their non-blank parts, other pieces stay whole (an empty
// argument included: it ends the walk).
std::vector<std::string> Tokenize(const std::vector<std::string>& arguments, size_t first) {
  std::vector<std::string> tokens;
  for (size_t i = first; i < arguments.size(); ++i) {
    for (std::string& piece : DetectSplitCombined(arguments[i])) {
      // A positional piece keeps any "=": "x=y" stays one token.
      if (!piece.starts_with("-")) {
        tokens.push_back(std::move(piece));
        continue;
      }
      std::string_view rest = piece;
      while (true) {
        const size_t eq = rest.find('=');
        const std::string_view part = rest.substr(0, eq);
        // Empty and all-space parts are dropped, so "--listen=" yields only "--listen" and the
        // walk reports that it needs a value.
        if (!part.empty() && !OnlySpaces(part)) tokens.emplace_back(part);
        if (eq == std::string_view::npos) break;
        rest.remove_prefix(eq + 1);
      }
    }
  }
  return tokens;
}

std::shared_ptr<Arg> FindIn(const std::map<std::string, std::shared_ptr<Arg>, std::less<>>& map,
                            std::string_view key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

}  // namespace

// Only a single-dash argument without "=" is split, and it is split by code point, so "-\xC3\xA9x"
// gives two flags, not three. A lone "-" has nothing after the dash and yields an empty list; an
// empty argument does not start with "-" and is returned whole.
std::vector<std::string> DetectSplitCombined(std::string_view argument) {
  if (argument.find('=') != std::string_view::npos || argument.starts_with("--") ||
      !argument.starts_with("-")) {
    return {std::string(argument)};
  }
  std::vector<std::string> out;
  for (std::string_view c : SplitCodePoints(argument.substr(1))) {
    out.push_back("-" + std::string(c));
  }
  return out;
}

std::shared_ptr<CommandConfig> CommandConfig::MatchCommand(std::string_view text) const {
  // An exact name wins even when the text would also fit other names.
  if (const auto it = commands.find(text); it != commands.end()) return it->second;
  const std::vector<std::string_view> wanted = SplitCodePoints(text);
  std::shared_ptr<CommandConfig> found;
  int fitting = 0;
  for (const auto& [name, command] : commands) {
    bool fits = true;
    // An empty text fits every name, so it selects only when the command has exactly one
    // subcommand.
    if (!wanted.empty()) {
      const std::vector<std::string_view> have = SplitCodePoints(name);
      fits = !have.empty() && have.front() == wanted.front();
      // After the exact first character, the rest of `text` is checked only for presence, not
      // order or count: "snnn" fits "scan", but "scanx" fits nothing.
      for (size_t i = 1; fits && i < wanted.size(); ++i) {
        bool seen = false;
        for (std::string_view c : have) {
          if (c == wanted[i]) {
            seen = true;
            break;
          }
        }
        fits = seen;
      }
    }
    if (fits) {
      ++fitting;
      found = command;
    }
  }
  // When two or more names fit, the abbreviation is ambiguous and gives null.
  return fitting == 1 ? found : nullptr;
}

CommandConfig::Outcome CommandConfig::ParseCollect(const std::vector<std::string>& arguments) {
  // A leading subcommand name hands the rest of the list to that subcommand,
  // which then does every check itself.
  CommandConfig* command = this;
  size_t first = 0;
  // Leading names are followed as deep as they match, and each parent's `command` is linked on the
  // way. The deepest command gets the rest of the list and becomes `checked`.
  while (first < arguments.size()) {
    std::shared_ptr<CommandConfig> sub = command->MatchCommand(arguments[first]);
    if (sub == nullptr) break;
    command->command = sub;
    command = sub.get();
    ++first;
  }

  const std::vector<std::string> tokens = Tokenize(arguments, first);
  Outcome outcome;
  outcome.checked = command;
  std::vector<Error>& errors = outcome.errors;
  // This scan covers every token before the walk, so its errors come first and also reach tokens
  // that the walk never visits.
  for (const std::string& token : tokens) {
    if (token.starts_with("---")) errors.emplace_back(Sprintf("%s -- is not valid syntax", token));
  }

  CommandConfig* current = command;
  size_t position = 0;
  bool after_double_dash = false;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    // An empty token ends the walk; the mandatory checks below still run.
    if (token.empty()) break;
    // Each "--" is skipped, including ones after the first; every later token is then positional.
    if (token == "--") {
      after_double_dash = true;
      continue;
    }

    if (!token.starts_with("-") || after_double_dash) {
      const auto exact = current->commands.find(token);
      const bool is_subcommand = exact != current->commands.end();
      std::shared_ptr<Arg> arg;
      if (position < current->arg_names.size())
        arg = FindIn(current->args, current->arg_names[position]);
      // An optional argument yields to a token that exactly names a subcommand; a mandatory one
      // takes the token anyway. A variadic argument never advances `position`, so it absorbs every
      // later positional token.
      if (arg != nullptr && (arg->is_mandatory || !is_subcommand)) {
        if (Status s = arg->Set(token); !s.ok()) {
          errors.push_back(s.error());
        } else if (!arg->is_variadic) {
          ++position;
        }
      } else if (arg != nullptr) {
        current->command = exact->second;
        current = exact->second.get();
        position = 0;
      } else if (std::shared_ptr<CommandConfig> sub = current->MatchCommand(token)) {
        current->command = sub;
        current = sub.get();
        position = 0;
      } else {
        // Breaking here leaves every later token unexamined.
        errors.emplace_back(Sprintf("got more parameters than defined arguments: %v", token));
        break;
      }
      continue;
    }

    // An option token.
    std::string_view name = token;
    while (name.starts_with("-")) name.remove_prefix(1);
    bool negated = false;
    // For "--no-" the name becomes empty, finds nothing, and is reported as an unknown flag.
    if (name.size() >= 3 && name.starts_with("no-")) {
      negated = true;
      name.remove_prefix(3);
    }
    // A one-character name is looked up only among short names, so "--a" means the short a and a
    // one-character long name cannot be reached. Longer names are looked up only among long names.
    std::shared_ptr<Arg> arg = SplitCodePoints(name).size() == 1 ? FindIn(current->flags_short, name)
                                                                 : FindIn(current->args, name);
    if (arg == nullptr) {
      errors.emplace_back(Sprintf("%s -- unknown flag", token));
      continue;
    }
    // A boolean option never consumes the next token; "--no-x" stores false.
    if (arg->type == kTypeBool) {
      if (Status s = arg->Set(negated ? "false" : "true"); !s.ok()) errors.push_back(s.error());
      continue;
    }
    if (negated) {
      errors.emplace_back(Sprintf("%s -- non-bool flag", arg->name));
      continue;
    }
    if (i + 1 >= tokens.size()) {
      errors.emplace_back(Sprintf("%s -- flag needs a value", arg->name));
      continue;
    }
    const std::string& next = tokens[i + 1];
    // A next token starting with "-" is left for the next step, as with "--listen=-1". An empty
    // next token is taken as the value, before it could end the walk.
    if (!next.empty() && next.starts_with("-")) {
      if (!arg->IsSet()) errors.emplace_back(Sprintf("%s -- flag requires argument", arg->name));
      continue;
    }
    // Only a successful Set consumes the value. A refused one is walked again as a positional
    // token, which usually adds a second error.
    if (Status s = arg->Set(next); s.ok()) {
      ++i;
    } else {
      errors.push_back(s.error());
    }
  }

  // Only the command chosen by the leading names is checked, not subcommands entered during the
  // walk. The errors come in key order.
  for (const auto& [key, arg] : command->args) {
    if (arg->is_mandatory && !arg->IsSet()) {
      errors.emplace_back(Sprintf("%s -- missing mandatory option: %s / %s", command->name,
                                  arg->name, arg->short_name));
    }
  }
  return outcome;
}

void CommandConfig::Parse(const std::vector<std::string>& arguments, const ProcessHooks& hooks) {
  Outcome outcome = ParseCollect(arguments);
  // The JSON switch outranks errors: it writes the checked command and exits 0 without calling
  // handle_errors. With capturing hooks `exit` returns, hence the return.
  if (std::getenv(kUsageJsonVariable) != nullptr) {
    hooks.write_stdout(ToJson(*outcome.checked));
    hooks.exit(0);
    return;
  }
  // With capturing hooks, handle_errors returns and Parse ends normally.
  if (!outcome.errors.empty()) hooks.handle_errors(1, outcome.errors);
}

}  // namespace ruvo::flagwise
