/*
 * Checks the log filter through the module and function by function. ModuleTest cases log through
 * Log into the module's logger, whose output SetUp swaps for a Capture after resetting the filter
 * list, and then compare what arrived. The Logger, StdFormat, ReplaceAll and FormatLogCall tests
 * call those functions directly and compare strings.
 */
#include "logfilter/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <regex>

#include "logfilter/line_logger.h"
#include "logfilter/log.h"

namespace ruvo::logfilter {
namespace {

// Keeps each Write as its own string and reports the whole input as written. The mutex lets a
// logger write while the test reads.
class Capture : public Writer {
 public:
  Result<size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
    return bytes.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Puts the module back the way initialisation leaves it, with a capturing
// output, and restores standard error afterwards.
class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StdFilterReset();
    previous_ = SetOutput(capture_);
  }
  void TearDown() override {
    SetOutput(previous_);
    StdFilterReset();
  }
  // The lines that reached the output, without their "date time " header.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    static const std::regex kHeader(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    for (const std::string& line : capture_->lines()) {
      EXPECT_TRUE(std::regex_search(line, kHeader)) << line;
      // The 20 characters are the header "YYYY/MM/DD hh:mm:ss ": 10 for the date, a space, 8 for
      // the time and a space.
      out.push_back(line.substr(20));
    }
    return out;
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<Writer> previous_;
};

TEST_F(ModuleTest, LevelTable) {
  struct Case {
    const char* level;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"error", {"Error: e\n", "Fatal: f\n"}},
      {"warn", {"Warning: w\n", "Error: e\n", "Fatal: f\n"}},
      {"warning", {"Warning: w\n", "Error: e\n", "Fatal: f\n"}},
      {"info", {"Info: i\n", "Warning: w\n", "Error: e\n", "Fatal: f\n"}},
      {"trace",
       {"Trace: t\n", "Debug: d\n", "Info: i\n", "Warning: w\n", "Error: e\n", "Fatal: f\n"}},
      {"off", {}},
  };
  // Each case repeats the fixture's SetUp and TearDown and takes a fresh Capture, so every level
  // starts from the reset filter list with no captured lines.
  for (const Case& c : cases) {
    SetUp();
    SetDefaultLevel(StringToLevel(c.level));
    // The last text has no level word, so its level stays Undefined and no level that is set keeps
    // it; "off" keeps nothing at all.
    for (const char* text : {"Trace: t", "Debug: d", "Info: i", "Warning: w", "Error: e", "Fatal: f",
                             "a library's own line"}) {
      Log("%s", text);
    }
    EXPECT_EQ(Messages(), c.kept) << c.level;
    TearDown();
    capture_ = std::make_shared<Capture>();
  }
}

TEST_F(ModuleTest, BeforeTheLevelIsSetEveryLineIsKept) {
  // After a reset the default entry is inclusive at Undefined, so it also takes lines without a
  // level word, which print as "Undefined".
  Log("no level word");
  Log("Trace: %s", "t");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Undefined: no level word\n", "Trace: t\n"}));
}

TEST_F(ModuleTest, RewritesTheLevelWord) {
  SetDefaultLevel(Level::kTrace);
  // The parser accepts any case and "Warn", trims the spaces after the colon, consumes only the
  // first level word and adds a newline only when the message lacks one.
  Log("info: lower case");
  Log("Warn:    padded");
  Log("Trace: received: From: %s, At: %s, Msg: %s", "+1555", "now", "hi");
  Log("Error: ends in a newline already\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Info: lower case\n", "Warning: padded\n",
                                                  "Trace: received: From: +1555, At: now, Msg: hi\n",
                                                  "Error: ends in a newline already\n"}));
}

TEST_F(ModuleTest, SpecificEntriesWin) {
  const std::string here = SourceLocation::current().file_name();
  SetDefaultLevel(Level::kError);
  // This file logs from Debug up; an exclusive entry for a longer match drops
  // its Warning lines and below.
  AddFilter({"logfilter/", true, Level::kDebug});
  // Info is below the default's Error but at least the Debug of the longer "logfilter/" entry, so
  // that entry keeps it.
  Log("Info: kept by the specific entry");
  Log("Trace: below the specific entry; the default does not take it either");
  AddFilter({"logger_test", false, Level::kWarning});
  // "logger_test" (11 characters) is longer than "logfilter/" (10) and takes Info, which is at
  // most Warning, so its exclusive decision drops the line.
  Log("Info: dropped by the exclusive entry");
  Log("Error: kept: the exclusive entry does not take it, the inclusive one does");
  EXPECT_EQ(FindFilter("logger_test")->inclusive, false);
  EXPECT_FALSE(FindFilter("nothing").has_value());
  EXPECT_EQ(Messages(),
            (std::vector<std::string>{"Info: kept by the specific entry\n",
                                      "Error: kept: the exclusive entry does not take it, the "
                                      "inclusive one does\n"}));
  ASSERT_NE(here.find("logfilter/"), std::string::npos);
}

TEST_F(ModuleTest, ResetLeavesOnlyTheDefault) {
  AddFilter({"x", true, Level::kOff});
  SetDefaultLevel(Level::kOff);
  StdFilterReset();
  EXPECT_FALSE(FindFilter("x").has_value());
  EXPECT_EQ(Default().lvl, Level::kUndefined);
  EXPECT_TRUE(Default().inclusive);
}

// A registered secret never reaches a line, whoever logs it, until its last
// registration is removed; one that holds another is replaced whole.
TEST_F(ModuleTest, SecretsAreRedactedFromEveryLine) {
  AddSecret("s3cret");
  AddSecret("s3cret");
  AddSecret("xs3cretx");
  AddSecret("");
  // "xs3cretx" becomes one REDACTED rather than x, REDACTED, x, and two adjacent copies are both
  // replaced.
  Log("Info: a s3cret, xs3cretx and s3crets3cret");
  RemoveSecret("xs3cretx");
  RemoveSecret("s3cret");
  // One of the two "s3cret" registrations remains, so it is still redacted here.
  Log("Info: b s3cret");
  RemoveSecret("s3cret");
  Log("Info: c s3cret");
  const auto lines = capture_->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].ends_with("Info: a REDACTED, REDACTED and REDACTEDREDACTED\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("Info: b REDACTED\n")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("Info: c s3cret\n")) << lines[2];
}

TEST(ReplaceAllTest, LeftToRightWithoutOverlaps) {
  // Matches go left to right without overlapping: in "aaa" the first two letters match and the
  // third is left. An empty pattern changes nothing.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "X"), "Xa");
  EXPECT_EQ(ReplaceAll("", "a", "X"), "");
  EXPECT_EQ(ReplaceAll("abc", "", "X"), "abc");
  EXPECT_EQ(ReplaceAll("a+b a+b", "a+b", "REDACTED"), "REDACTED REDACTED");
}

TEST(LoggerTest, WriteParsesFiltersFormats) {
  auto out = std::make_shared<Capture>();
  Logger logger;
  logger.SetOutput(out);
  logger.SetFlags(kDate | kTime | kMicroseconds | kShortFile);
  logger.SetPrefix("ruvo: ");
  logger.SetFilterFunc([](const LogLine& line) { return line.level >= Level::kInfo; });

  // The ".5" fraction prints as 500000 microseconds, the path is shortened to "y.cc" and the
  // prefix comes first.
  auto written = logger.Write("2024/03/03 14:05:09.5 /src/x/y.cc:7: Info: hello\n");
  ASSERT_TRUE(written.ok());
  // Debug is below the filter function's Info, so Write returns kEndOfFile and the capture gets no
  // second line.
  auto dropped = logger.Write("2024/03/03 14:05:09 /src/x/y.cc:7: Debug: hidden\n");
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().Is(ErrorCode::kEndOfFile));
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_EQ(out->lines()[0], "ruvo: 2024/03/03 14:05:09.500000 y.cc:7: Info: hello\n");
  EXPECT_EQ(*written, out->lines()[0].size());

  // Without a filter function every line goes out; parsers run in order and
  // the first that finds a level wins.
  logger.SetFilterFunc(nullptr);
  logger.SetFlags(0);
  logger.SetPrefix("");
  // The first parser finds no level and is skipped. The second always finds one, so StdParser is
  // never reached and the whole message, level word included, becomes the text.
  logger.SetParsers({[](std::string_view) { return Parsed{}; },
                     [](std::string_view m) {
                       return Parsed{Level::kFatal, "<" + std::string(m) + ">"};
                     },
                     StdParser});
  ASSERT_TRUE(logger.Write("2024/03/03 14:05:09 /a.cc:1: Info: x").ok());
  // With no flags and no prefix only the level word and the message remain. No newline is added,
  // because the input had none.
  EXPECT_EQ(out->lines()[1], "Fatal: <Info: x>");
}

TEST(StdFormatTest, HeaderOptions) {
  LogLine line;
  line.timestamp = {2024, 3, 3, 14, 5, 9, 123456789};
  line.file = " /home/u/ruvo/src/a/b.cc";
  line.line = 12;
  line.level = Level::kWarning;
  line.message = "m\n";
  struct Case {
    int flag;
    const char* want;
  };
  const Case cases[] = {
      {0, "Warning: m\n"},
      {kDate, "2024/03/03 Warning: m\n"},
      {kDate | kTime, "2024/03/03 14:05:09 Warning: m\n"},
      {kMicroseconds, "14:05:09.123456 Warning: m\n"},
      {kLongFile, " /home/u/ruvo/src/a/b.cc:12: Warning: m\n"},
      {kShortFile, "b.cc:12: Warning: m\n"},
      {kLongFile | kShortFile, "b.cc:12: Warning: m\n"},
  };
  // The long form keeps the leading space that a parsed file name carries.
  for (const Case& c : cases) EXPECT_EQ(StdFormat("", line, c.flag), c.want) << c.flag;
  EXPECT_EQ(StdFormat("p ", LogLine{}, kDate | kTime), "p 0001/01/01 00:00:00 Undefined: ");
}

TEST(FormatLogCallTest, OneLineWithHeader) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 2 is March.
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_EQ(FormatLogCall("", kDate | kTime | kLongFile, t, 0, "/src/f.cc", 33, "Info: x"),
            "2024/03/03 04:05:09 /src/f.cc:33: Info: x\n");
  // A message that already ends in a newline gets no second one; an empty message still gets the
  // header and a newline.
  EXPECT_EQ(FormatLogCall("", kDate | kTime | kLongFile, t, 0, "/src/f.cc", 33, "Info: x\n"),
            "2024/03/03 04:05:09 /src/f.cc:33: Info: x\n");
  EXPECT_EQ(FormatLogCall("", kDate | kTime | kLongFile, t, 0, "/src/f.cc", 33, ""),
            "2024/03/03 04:05:09 /src/f.cc:33: \n");
  // What the line logger writes, the filter reads back.
  const LogLine line = StringToLogLine(
      FormatLogCall("", kDate | kTime | kLongFile, t, 0, "/src/f.cc", 33, "Info: x"));
  EXPECT_EQ(line.timestamp, (Timestamp{2024, 3, 3, 4, 5, 9, 0}));
  EXPECT_EQ(line.file, " /src/f.cc");
  EXPECT_EQ(line.line, 33);
  EXPECT_EQ(line.message, "Info: x\n");
}

}  // namespace
}  // namespace ruvo::logfilter
