// The `logs` subcommand of the built program against real database files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "server/message_store.h"
#include "tests/main/run_ruvo.h"
#include "tests/support/tmux.h"

namespace ruvo::testing {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  // The default database under this test's own home, which every run without --dbPath reads.
  std::string DbPath() const { return home_.path() + "/cache/ruvo/ruvo.db"; }

  // Opens the default database and writes `lines` into its log.
  void WriteLines(const std::vector<std::string>& lines) {
    // The store is closed before returning because an open store blocks the program:
    // LockedDatabaseTimesOut shows a held store makes `logs` time out. A failed ASSERT here
    // returns only from this helper.
    auto store = server::OpenMessageStore(DbPath());
    ASSERT_TRUE(store.ok()) << store.error().message();
    for (const std::string& line : lines) ASSERT_TRUE((*store)->Write(line).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  HomeDir home_;
};

// Each stored line with exactly one line break; into a pipe every other byte
// as stored, escape sequences and invalid UTF-8 included.
TEST_F(LogsTest, PrintsEveryLineWithOneLineBreak) {
  WriteLines({"2024/03/03 14:05:09 Info: one\n", "2024/03/03 14:05:10 Error: two\n", "", "no break",
              "Error: \x1b]0;pwned\x07 \x1b[31mred\x1b[0m \xff\n"});
  // "lo" is accepted as `logs`. The expected output shows the rule: a stored line that ends in a
  // break keeps exactly one, the empty line becomes a bare break, and "no break" gets one added.
  const RunResult r = RunRuvo(home_.path(), {"lo"});
  EXPECT_EQ(r.out,
            "2024/03/03 14:05:09 Info: one\n2024/03/03 14:05:10 Error: two\n\nno break\n"
            "Error: \x1b]0;pwned\x07 \x1b[31mred\x1b[0m \xff\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// On a terminal, a stored title change and colour change are shown, not
// obeyed: the pane keeps its title and its colours.
TEST_F(LogsTest, EscapeSequencesAreShownOnATerminal) {
  WriteLines({"Error: Send failed: \x1b]2;pwned-title\x07\x1b[41mredbg\x1b[0m end\n",
              "Info: from +1555\x1b[2J\x9b"
              "31m\xe2\x80\xae"
              "abc\n",
              "Info: last\n"});
  ScratchDir scratch("ruvo-logs-tty");
  // A 100 by 10 pane, tall enough for all three stored lines.
  TmuxTerminal terminal(scratch.path(), 100, 10);
  ASSERT_TRUE(
      terminal.Start({"unshare", "-n", BuildProgram("ruvo"), "logs"}, ProgramEnv(home_.path())));
  const std::optional<int> status = terminal.WaitForExit(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value()) << terminal.Screen();
  EXPECT_EQ(*status, 0) << terminal.stderr_text();
  const std::string screen = terminal.Screen();
  // Each stored control byte or sequence start shows up as the same three-byte mark, so the text
  // around it stays readable but the terminal never acts on it.
  EXPECT_NE(
      screen.find("Error: Send failed: \xef\xbf\xbd]2;pwned-title\xef\xbf\xbd\xef\xbf\xbd[41mredbg"
                  "\xef\xbf\xbd[0m end\n"),
      std::string::npos)
      << screen;
  EXPECT_NE(screen.find("Info: from +1555\xef\xbf\xbd[2J\xef\xbf\xbd"
                        "31m\xef\xbf\xbd"
                        "abc\n"),
            std::string::npos)
      << screen;
  // One line each: "last" follows right after the second line.
  EXPECT_NE(screen.find("abc\nInfo: last\n"), std::string::npos) << screen;
  // The stored title sequence must not have retitled the pane.
  EXPECT_NE(terminal.PaneFormat("#{pane_title}"), "pwned-title");
  const std::string colours = terminal.Screen(true);
  // Neither form of a red-background colour may reach the pane's attributes.
  EXPECT_EQ(colours.find("\x1b[41m"), std::string::npos) << colours;
  EXPECT_EQ(colours.find(";41m"), std::string::npos) << colours;
}

TEST_F(LogsTest, EmptyAndMissingDatabases) {
  // Writing no lines still creates the database file, so this checks an empty log rather than a
  // missing file.
  WriteLines({});
  RunResult r = RunRuvo(home_.path(), {"logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  ScratchDir other;
  const std::string missing = other.path() + "/sub/new.db";
  // A path whose directory does not exist yet reads as an empty log, not an error.
  r = RunRuvo(home_.path(), {"--dbPath", missing, "logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LogsTest, DbPathBeforeTheSubcommand) {
  ScratchDir other;
  const std::string path = other.path() + "/x.db";
  {
    auto store = server::OpenMessageStore(path);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Write("elsewhere\n").ok());
  }
  const RunResult r = RunRuvo(home_.path(), {"--dbPath", path, "logs"});
  EXPECT_EQ(r.out, "elsewhere\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LogsTest, ClearEmptiesTheLog) {
  WriteLines({"a\n", "b\n"});
  RunResult r = RunRuvo(home_.path(), {"logs", "--clear"});
  EXPECT_EQ(r.out, "Logs cleared.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = RunRuvo(home_.path(), {"logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LogsTest, LockedDatabaseTimesOut) {
  WriteLines({"a\n"});
  // `holder` stays open through the run. The program waits at least 900 ms, gives up well under 10
  // s, and exits with status 2 and "timeout".
  auto holder = server::OpenMessageStore(DbPath());
  ASSERT_TRUE(holder.ok());
  const RunResult r = RunRuvo(home_.path(), {"logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "timeout\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(r.elapsed.count(), 900);
  EXPECT_LT(r.elapsed.count(), 10000);
}

TEST_F(LogsTest, DamagedOrForeignFileIsAnErrorNotACrash) {
  // Each case overwrites the default database with bytes that are not a usable database. Each must
  // give status 2 and one error line, with no sanitizer report.
  std::filesystem::create_directories(home_.path() + "/cache/ruvo");
  const std::string contents[] = {
      std::string(8192, 'x'),                            // foreign bytes
      std::string("short"),                              // too small to be a database
      std::string(4096, '\0') + std::string(4096, 'y'),  // zeroed header
  };
  for (const std::string& bytes : contents) {
    {
      // The truncation makes each case replace the last one, and the scope closes the file before
      // the program runs.
      std::ofstream f(DbPath(), std::ios::binary | std::ios::trunc);
      f << bytes;
    }
    const RunResult r = RunRuvo(home_.path(), {"logs"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 2) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n');
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace ruvo::testing
