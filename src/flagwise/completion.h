// Shell completion from the command tree: what may follow the words typed so
// far, worked out by the same rules as Parse, so the candidates never drift
// from what the parser accepts.
//
// The shells ask the program itself at each Tab (the scripts in completions/
// pass the words on the line); the program answers with CompletionLines of
// CompleteWords.
//
// Pure functions on the tree; the value source is the caller's and runs on
// the calling thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "flagwise/flagwise.h"

namespace ruvo::flagwise {

struct CompletionCandidate {
  std::string value;
  // Shown beside the value by shells that can (zsh, fish); may be empty.
  std::string description;
};

struct Completion {
  std::vector<CompletionCandidate> candidates;
  // The word is a file path: the shell completes it from the file system.
  bool paths = false;
};

// Values for a positional argument or an option's value that the tree itself
// cannot know (file paths, numbers from a database). Called with the command
// the argument belongs to, the argument, and the word typed so far; returns
// the candidates, already filtered by `prefix` as the source sees fit.
using CompletionValueSource =
    std::function<Completion(const CommandConfig& command, const Arg& arg, std::string_view prefix)>;

// What may stand in place of the last of `words` (the words after the program
// name; the last one is the word under the cursor and may be empty): option
// names after a "-", an option's fixed values after the option, subcommands
// and positional values elsewhere. Candidates from the tree start with the
// last word; those from `values` are taken as the source gives them.
Completion CompleteWords(const CommandConfig& root, const std::vector<std::string>& words,
                         const CompletionValueSource& values);

// The answer as the completion scripts read it: one candidate a line,
// "VALUE" or "VALUE<TAB>DESCRIPTION", or the single line ":path" when the
// shell should complete a file path.
std::string CompletionLines(const Completion& completion);

}  // namespace ruvo::flagwise
