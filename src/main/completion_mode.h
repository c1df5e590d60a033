// Shell completion: the scripts in completions/ run `ruvo __complete WORDS...`
// at each Tab, and this answers with what may stand in place of the last
// word, one candidate a line (flagwise::CompletionLines).
//
// Thread safety: runs on the main thread in place of every other mode.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "flagwise/flagwise.h"

namespace ruvo::entry {

// The first argument that asks for completion instead of a run. Not part of
// the command tree, so it appears in no usage text.
inline constexpr std::string_view kCompleteArgument = "__complete";

// Prints the candidates for `words` (the words after the program name on the
// line being completed, the last one under the cursor) and returns 0.
// Numbers come from the conversations in the database the line names.
int RunCompletion(flagwise::CommandConfig& root, std::vector<std::string> words);

}  // namespace ruvo::entry
