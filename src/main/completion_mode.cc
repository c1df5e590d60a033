#include "main/completion_mode.h"

#include <cstdio>
#include <sstream>

#include "config/config.h"
#include "flagwise/completion.h"
#include "main/scripting_modes.h"

namespace ruvo::entry {
namespace {

// A number fits what was typed when it begins with it, or when the digits
// typed stand anywhere in its digits: "555" finds "+15551234567".
bool NumberFits(std::string_view number, std::string_view typed) {
  if (number.starts_with(typed)) return true;
  std::string digits;
  for (char c : number) {
    if (c >= '0' && c <= '9') digits += c;
  }
  std::string typed_digits;
  for (char c : typed) {
    if (c >= '0' && c <= '9') {
      typed_digits += c;
    } else if (c != '+' && c != ' ' && c != '-') {
      return false;
    }
  }
  return digits.find(typed_digits) != std::string::npos;
}

}  // namespace

int RunCompletion(flagwise::CommandConfig& root, std::vector<std::string> words) {
  if (words.empty()) words.emplace_back();
  // The finished words and the configuration file give --dbPath as the line
  // would when run; their errors do not matter here.
  (void)root.ParseCollect(std::vector<std::string>(words.begin(), words.end() - 1));
  (void)config::LoadConfig(root);

  const std::string db_path = root.String("dbPath");
  auto values = [&db_path](const flagwise::CommandConfig& /*command*/, const flagwise::Arg& arg,
                           std::string_view prefix) {
    flagwise::Completion found;
    if (arg.name == "dbPath") {
      found.paths = true;
    } else if (arg.name == "number") {
      std::istringstream lines(StoredNumberLines(db_path));
      for (std::string number; std::getline(lines, number);) {
        if (!number.empty() && NumberFits(number, prefix)) {
          found.candidates.push_back({number, ""});
        }
      }
    }
    return found;
  };
  const std::string answer = flagwise::CompletionLines(flagwise::CompleteWords(root, words, values));
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace ruvo::entry
