#include "logfilter/level.h"

#include <array>
#include <utility>

namespace ruvo::logfilter {

Level StringToLevel(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Level>, 8> kWords = {{
      {"trace", Level::Trace},
      {"debug", Level::Debug},
      {"info", Level::Info},
      {"warning", Level::Warning},
      {"warn", Level::Warning},
      {"error", Level::Error},
      {"fatal", Level::Fatal},
      {"off", Level::Off},
  }};
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [name, level] : kWords) {
    if (lower == name) return level;
  }
  return Level::Undefined;
}

std::string LevelToString(Level level) {
  switch (level) {
    case Level::Trace: return "Trace";
    case Level::Debug: return "Debug";
    case Level::Info: return "Info";
    case Level::Warning: return "Warning";
    case Level::Error: return "Error";
    case Level::Fatal: return "Fatal";
    case Level::Off: return "Off";
    default: return "Undefined";
  }
}

}  // namespace ruvo::logfilter
