/*
 * Checks level words and names, the header parser and StdParser against tables of cases, each
 * expectation streaming its input so a failing row names itself. The cases pin the edge behaviour:
 * odd headers leave fields at their zero values instead of failing.
 */
#include "logfilter/log_line.h"

#include <gtest/gtest.h>

namespace ruvo::logfilter {
namespace {

TEST(LevelTest, WordsAndNames) {
  struct Case {
    const char* word;
    Level level;
  };
  // Level words match in any letter case and "warn" is accepted, but nothing is trimmed: "info "
  // with its space gives Undefined.
  const Case cases[] = {
      {"trace", Level::kTrace},     {"Debug", Level::kDebug},     {"INFO", Level::kInfo},
      {"warning", Level::kWarning}, {"warn", Level::kWarning},    {"Error", Level::kError},
      {"fatal", Level::kFatal},     {"off", Level::kOff},         {"verbose", Level::kUndefined},
      {"", Level::kUndefined},      {"info ", Level::kUndefined},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToLevel(c.word), c.level) << c.word;

  const char* names[] = {"Undefined", "Trace", "Debug", "Info", "Warning", "Error", "Fatal", "Off"};
  // Names follow the enum's numeric values 0..7; any value outside, such as 8 or -1, is named
  // "Undefined".
  for (int i = 0; i <= 7; ++i) EXPECT_EQ(LevelToString(static_cast<Level>(i)), names[i]);
  EXPECT_EQ(LevelToString(static_cast<Level>(8)), "Undefined");
  EXPECT_EQ(LevelToString(static_cast<Level>(-1)), "Undefined");
}

TEST(StringToLogLineTest, ReadsTheLineLoggerHeader) {
  const LogLine line =
      StringToLogLine("2024/03/03 14:05:09 /src/restsms/incoming.cc:42: Info: hi: there\n");
  EXPECT_EQ(line.timestamp, (Timestamp{2024, 3, 3, 14, 5, 9, 0}));
  EXPECT_EQ(line.file, " /src/restsms/incoming.cc");
  EXPECT_EQ(line.line, 42);
  // Only the first ": " after the line number ends the header; the message keeps its later colons
  // and its newline, and the level is left for the parsers.
  EXPECT_EQ(line.message, "Info: hi: there\n");
  EXPECT_EQ(line.level, Level::kUndefined);
}

TEST(StringToLogLineTest, FractionOfASecond) {
  // Six fraction digits, 123456, scale to 123456000 nanoseconds.
  EXPECT_EQ(StringToLogLine("2024/12/31 23:59:59.123456 /a.cc:1: x").timestamp,
            (Timestamp{2024, 12, 31, 23, 59, 59, 123456000}));
}

TEST(StringToLogLineTest, OddInputNeverFails) {
  const Timestamp zero;
  struct Case {
    const char* text;
    Timestamp time;
    const char* file;
    int64_t line;
    const char* message;
  };
  // With one space the timestamp takes the whole text and rest is empty, so "two pieces" and "a:
  // b" end with an empty message; with no space, as in "nospace", the whole text is the message.
  const Case cases[] = {
      {"", zero, "", 0, ""},
      {"nospace", zero, "", 0, "nospace"},
      {"two pieces", zero, "", 0, ""},
      {"a: b", zero, "", 0, ""},
      // Not a date: the header is skipped all the same.
      {"2024/13/01 10:00:00 /f.cc:3: m", zero, " /f.cc", 3, "m"},
      {"2023/02/29 10:00:00 /f.cc:3: m", zero, " /f.cc", 3, "m"},
      {"2024/02/29 24:00:00 /f.cc:3: m", zero, " /f.cc", 3, "m"},
      {"2024/02/29 10:00:00. /f.cc:3: m", zero, " /f.cc", 3, "m"},
      {"2024/02/29 10:00:00 /f.cc:3: m", {2024, 2, 29, 10, 0, 0, 0}, " /f.cc", 3, "m"},
      // No source position after the time.
      {"2024/02/29 10:00:00 just text", {2024, 2, 29, 10, 0, 0, 0}, "", 0, "just text"},
      {"2024/02/29 10:00:00", {2024, 2, 29, 10, 0, 0, 0}, "", 0, ""},
      // Line numbers that are not numbers, or too big.
      {"2024/02/29 10:00:00 /f.cc:x: m", {2024, 2, 29, 10, 0, 0, 0}, " /f.cc", 0, "m"},
      {"2024/02/29 10:00:00 /f.cc:99999999999999999999: m",
       {2024, 2, 29, 10, 0, 0, 0},
       " /f.cc",
       0,
       "m"},
      {"2024/02/29 10:00:00 nocolon: m", {2024, 2, 29, 10, 0, 0, 0}, " nocolon", 0, "m"},
      {"2024/02/29 10:00:00 /f.cc:7: ", {2024, 2, 29, 10, 0, 0, 0}, " /f.cc", 7, ""},
  };
  // Each impossible date (month 13, 2023/02/29, hour 24, a bare ".") keeps the zero Timestamp, yet
  // file, line and message are still read.
  for (const Case& c : cases) {
    const LogLine line = StringToLogLine(c.text);
    EXPECT_EQ(line.timestamp, c.time) << c.text;
    EXPECT_EQ(line.file, c.file) << c.text;
    EXPECT_EQ(line.line, c.line) << c.text;
    EXPECT_EQ(line.message, c.message) << c.text;
  }
}

TEST(StdParserTest, LevelWords) {
  struct Case {
    const char* message;
    Level level;
    const char* rest;
  };
  // Every space after the colon is dropped and none is required ("Error:no space"); a space before
  // the colon makes the word "Info ", which is no level.
  const Case cases[] = {
      {"Info: received message from +1555\n", Level::kInfo, "received message from +1555\n"},
      {"info: lower case", Level::kInfo, "lower case"},
      {"Warn: short form", Level::kWarning, "short form"},
      {"Trace: received: From: +1, At: t, Msg: m", Level::kTrace,
       "received: From: +1, At: t, Msg: m"},
      {"Error:     many spaces", Level::kError, "many spaces"},
      {"Error:no space", Level::kError, "no space"},
      // Words of three letters or fewer are never level words.
      {"Off: three letters", Level::kUndefined, "Off: three letters"},
      {"no level word here", Level::kUndefined, "no level word here"},
      {"Verbose: unknown word", Level::kUndefined, "Verbose: unknown word"},
      {"Info : space before colon", Level::kUndefined, "Info : space before colon"},
      {"", Level::kUndefined, ""},
  };
  for (const Case& c : cases) {
    const Parsed parsed = StdParser(c.message);
    EXPECT_EQ(parsed.level, c.level) << c.message;
    EXPECT_EQ(parsed.rest, c.rest) << c.message;
  }
}

}  // namespace
}  // namespace ruvo::logfilter
