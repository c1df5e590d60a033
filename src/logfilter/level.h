// Log levels: the level word at the start of every logged text, and its
// ordering for the level filter.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace ruvo::logfilter {

// Ordered by severity; the filter compares them as integers.
enum class Level : int {
  kUndefined = 0,  // no level word
  kTrace = 1,
  kDebug = 2,
  kInfo = 3,
  kWarning = 4,
  kError = 5,
  kFatal = 6,
  kOff = 7,
};

// The level a word names, case-insensitively ("warn" is Warning); Undefined
// for any other word.
Level StringToLevel(std::string_view word);

// The printed name ("Trace", ..., "Off"); "Undefined" for anything outside 1..7.
std::string LevelToString(Level level);

}  // namespace ruvo::logfilter
