// One log line as the filter sees it, and the parsers that read it: the line
// logger's header (date, time, source position) and the level word that
// starts the program's own messages.
//
// Pure functions free of I/O and clocks; safe from any thread. They accept
// any text and never fail: what does not parse is left at its zero value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logfilter/level.h"

namespace ruvo::logfilter {

// A wall-clock date and time exactly as written in a header, without a zone.
// The zero value is 0001/01/01 00:00:00.
struct Timestamp {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int64_t nanosecond = 0;

  bool operator==(const Timestamp&) const = default;
};

struct LogLine {
  logfilter::Timestamp timestamp;
  std::string file;  // source path from the header, with its leading space
  int64_t line = 0;  // source line from the header
  std::string message;
  logfilter::Level level = logfilter::Level::kUndefined;
};

// Reads "YYYY/MM/DD hh:mm:ss[.fraction]"; false when the text does not match
// or names an impossible date or time.
bool ParseTimestamp(std::string_view text, Timestamp* out);

// Splits a line logger line "date time /path/file.cc:12: text" into a LogLine.
// The level stays Undefined; the parsers read it from the message.
LogLine StringToLogLine(std::string_view text);

// What a Parser found: a level (Undefined when there was no level word) and
// the message that remains.
struct Parsed {
  Level level = Level::kUndefined;
  std::string rest;
};

// Reads a leading level word of four or more characters followed by ":"
// ("Info: text" gives Info and "text"); the spaces after the colon are
// dropped. Without a level word the message comes back unchanged.
Parsed StdParser(std::string_view message);

}  // namespace ruvo::logfilter
