/*
 * Completes a command line by replaying the finished words through a walk that mirrors the
 * parser's, then offering what fits the word under the cursor. CompleteWords feeds each finished
 * word, split into combined short flags and at "=", to Step, which advances a WalkState: the
 * current subcommand, the next positional index, whether "--" was seen, and whether the next word
 * is an option's value. The last word is then matched against option names, fixed or source-given
 * values, subcommands or positionals. CompletionLines turns the result into the lines the shell
 * scripts read.
 */
#include "flagwise/completion.h"

#include <algorithm>

namespace ruvo::flagwise {
namespace {

// Where the walk over the finished words left off.
struct WalkState {
  // Set to the root by CompleteWords before any Step, so Step may dereference it.
  const CommandConfig* command = nullptr;
  // Index into the command's positional arguments.
  size_t positional = 0;
  // Once set, every word counts as positional, even one starting with "-".
  bool after_double_dash = false;
  // The option whose value the word under the cursor is.
  const Arg* value_of = nullptr;
  // A word the parser would refuse: nothing can follow it.
  bool stuck = false;
};

// A one-character name is looked up among short flags, a longer one in args; a positional of that
// name gives null, since only flags count.
const Arg* FindOption(const CommandConfig& command, std::string_view name) {
  const auto& map = name.size() == 1 ? command.flags_short : command.args;
  const auto it = map.find(name);
  return it == map.end() || !it->second->is_flag ? nullptr : it->second.get();
}

// The positional argument at `index`, or null past the last one.
const Arg* PositionalAt(const CommandConfig& command, size_t index) {
  if (index >= command.arg_names.size()) return nullptr;
  // arg_names keeps declaration order, so index 0 is the first positional declared.
  const auto it = command.args.find(command.arg_names[index]);
  return it == command.args.end() ? nullptr : it->second.get();
}

const CommandConfig* ExactSubcommand(const CommandConfig& command, std::string_view name) {
  const auto it = command.commands.find(name);
  return it == command.commands.end() ? nullptr : it->second.get();
}

// Steps over one finished token as Parse's walk does.
void Step(WalkState& state, std::string_view token) {
  // The word is the pending option's value and is consumed whatever it says, even "--".
  if (state.value_of != nullptr) {
    state.value_of = nullptr;
    return;
  }
  const CommandConfig& command = *state.command;
  if (token == "--" && !state.after_double_dash) {
    state.after_double_dash = true;
    return;
  }
  if (!token.starts_with("-") || state.after_double_dash) {
    const Arg* positional = PositionalAt(command, state.positional);
    const CommandConfig* exact = ExactSubcommand(command, token);
    // A positional wins when it is mandatory or the word names no subcommand exactly, so "send"
    // with its mandatory number never reads a subcommand there; a variadic positional keeps its
    // index and takes every later word.
    if (positional != nullptr && (positional->is_mandatory || exact == nullptr)) {
      if (!positional->is_variadic) ++state.positional;
      return;
    }
    const CommandConfig* next = exact;
    // Without an exact name MatchCommand decides; when it finds none the parser would refuse the
    // word and the walk stops.
    if (next == nullptr) next = command.MatchCommand(token).get();
    if (next == nullptr) {
      state.stuck = true;
      return;
    }
    state.command = next;
    state.positional = 0;
    return;
  }
  std::string_view name = token;
  while (name.starts_with('-')) name.remove_prefix(1);
  // "--no-avahi" looks up "avahi" and, being a negation, never takes a value.
  const bool negated = name.size() >= 3 && name.starts_with("no-");
  if (negated) name.remove_prefix(3);
  const Arg* option = FindOption(command, name);
  // An unknown option is passed over without stopping the walk; only a known non-bool option makes
  // the next word its value.
  if (option != nullptr && option->type != kTypeBool && !negated) state.value_of = option;
}

// The fixed values of `arg` that start with `prefix`, each behind `lead`.
void AddFixedValues(const Arg& arg, std::string_view prefix, std::string_view lead,
                    Completion& out) {
  // Fixed values that are empty are never offered.
  if (!arg.options) return;
  for (size_t i = 0; i < ListSize(*arg.options); ++i) {
    const std::string value = PlainText(ListElement(*arg.options, i));
    if (!value.empty() && value.starts_with(prefix)) {
      out.candidates.push_back({std::string(lead) + value, ""});
    }
  }
}

void AddSourceValues(const CommandConfig& command, const Arg& arg, std::string_view prefix,
                     std::string_view lead, const CompletionValueSource& values, Completion& out) {
  if (!values) return;
  Completion found = values(command, arg, prefix);
  // A source's request for path completion survives even when other candidates exist.
  out.paths = out.paths || found.paths;
  for (CompletionCandidate& candidate : found.candidates) {
    // Puts the lead, such as "--format=", back in front so the shell replaces the whole word.
    candidate.value.insert(0, lead);
    out.candidates.push_back(std::move(candidate));
  }
}

void AddValues(const CommandConfig& command, const Arg& arg, std::string_view prefix,
               std::string_view lead, const CompletionValueSource& values, Completion& out) {
  // Declared fixed values replace the source entirely for this argument.
  if (arg.options) {
    AddFixedValues(arg, prefix, lead, out);
  } else {
    AddSourceValues(command, arg, prefix, lead, values, out);
  }
}

void AddOptionNames(const CommandConfig& command, std::string_view prefix, Completion& out) {
  for (const auto& [key, arg] : command.args) {
    if (!arg->is_flag) continue;
    // An option with only a short name is offered as "-x"; one with a long name only as "--name".
    const std::string name = arg->name.empty() ? "-" + arg->short_name : "--" + arg->name;
    if (name.starts_with(prefix)) out.candidates.push_back({name, arg->description});
  }
}

}  // namespace

Completion CompleteWords(const CommandConfig& root, const std::vector<std::string>& words,
                         const CompletionValueSource& values) {
  Completion out;
  WalkState state;
  state.command = &root;
  // The last word is the one under the cursor; only those before it are replayed, and an empty
  // list replays none.
  const size_t finished = words.empty() ? 0 : words.size() - 1;
  for (size_t i = 0; i < finished && !state.stuck; ++i) {
    // bash hands "--format=csv" over as three words; "=" joins, it is no token.
    if (words[i] == "=") continue;
    // A dashed piece such as "--logLevel=debug" is stepped as "--logLevel" then "debug", so the
    // part after "=" is consumed as the option's value.
    for (std::string& piece : DetectSplitCombined(words[i])) {
      if (!piece.starts_with('-')) {
        Step(state, piece);
        continue;
      }
      std::string_view rest = piece;
      while (!state.stuck) {
        const size_t eq = rest.find('=');
        // Empty pieces, as in "--x=" or "a==b", are skipped.
        if (!rest.substr(0, eq).empty()) Step(state, rest.substr(0, eq));
        if (eq == std::string_view::npos) break;
        rest.remove_prefix(eq + 1);
      }
    }
  }
  if (state.stuck) return out;

  const CommandConfig& command = *state.command;
  const std::string_view word = words.empty() ? std::string_view() : words.back();
  if (state.value_of != nullptr) {
    // After bash's lone "=" nothing of the value is typed yet, so every value matches.
    AddValues(command, *state.value_of, word == "=" ? "" : word, "", values, out);
    return out;
  }
  // After "--" a dashed word is a positional, so option names are not offered.
  if (word.starts_with('-') && !state.after_double_dash) {
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) {
      AddOptionNames(command, word, out);
      return out;
    }
    std::string_view name = word.substr(0, eq);
    while (name.starts_with('-')) name.remove_prefix(1);
    const Arg* option = FindOption(command, name);
    // For "--logLevel=t" the name is "logLevel", the prefix "t", and each candidate keeps
    // "--logLevel=" in front, giving "--logLevel=trace"; a bool or unknown option gets nothing.
    if (option != nullptr && option->type != kTypeBool) {
      AddValues(command, *option, word.substr(eq + 1), word.substr(0, eq + 1), values, out);
    }
    return out;
  }
  const Arg* positional = PositionalAt(command, state.positional);
  // Subcommands are hidden only by a mandatory positional; an optional one lets subcommands and
  // its values be offered together.
  if (positional == nullptr || !positional->is_mandatory) {
    for (const auto& [name, sub] : command.commands) {
      if (name.starts_with(word)) out.candidates.push_back({name, sub->description});
    }
  }
  if (positional != nullptr) AddValues(command, *positional, word, "", values, out);
  return out;
}

std::string CompletionLines(const Completion& completion) {
  // ":path" only when no candidate came; any candidate beats file completion.
  if (completion.paths && completion.candidates.empty()) return ":path\n";
  std::string out;
  for (const CompletionCandidate& candidate : completion.candidates) {
    // A line break or tab inside a value would split or shift the answer.
    if (candidate.value.find_first_of("\n\t") != std::string::npos) continue;
    out += candidate.value;
    if (!candidate.description.empty()) {
      // Descriptions are kept with tabs and line breaks turned into spaces, while values holding
      // them were dropped above.
      std::string description = candidate.description;
      std::replace_if(
          description.begin(), description.end(), [](char c) { return c == '\n' || c == '\t'; },
          ' ');
      out += '\t';
      out += description;
    }
    out += '\n';
  }
  return out;
}

}  // namespace ruvo::flagwise
