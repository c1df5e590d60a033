/*
 * Translates between level words and Level values in both directions. Parsing lowercases ASCII
 * letters and then matches against a fixed word table. Printing maps each defined level to its
 * capitalized name.
 */
#include "logfilter/level.h"

#include <array>
#include <utility>

namespace ruvo::logfilter {

Level StringToLevel(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kWords = {{
      {"trace", Level::kTrace},
      {"debug", Level::kDebug},
      {"info", Level::kInfo},
      {"warning", Level::kWarning},
      {"warn", Level::kWarning},
      {"error", Level::kError},
      {"fatal", Level::kFatal},
      {"off", Level::kOff},
  }};
  // Only ASCII letters are lowered: "WARN" becomes "warn", which maps to kWarning.
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, level] : kWords) {
    if (lower == name) return level;
  }
  return Level::kUndefined;
}

std::string LevelToString(Level level) {
  switch (level) {
    case Level::kTrace: return "Trace";
    case Level::kDebug: return "Debug";
    case Level::kInfo: return "Info";
    case Level::kWarning: return "Warning";
    case Level::kError: return "Error";
    case Level::kFatal: return "Fatal";
    case Level::kOff: return "Off";
    default: return "Undefined";
  }
}

}  // namespace ruvo::logfilter
