// The `logs` subcommand of the built program against real database files.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/server.h"
#include "tests/main/run_ruvo.h"

namespace ruvo::testing {
namespace {

class LogsTest : public ::testing::Test {
 protected:
  std::string DbPath() const { return home_.path() + "/cache/ruvo/ruvo.db"; }

  // Opens the default database and writes `lines` into its log.
  void WriteLines(const std::vector<std::string>& lines) {
    auto store = server::newServer(DbPath());
    ASSERT_TRUE(store.ok()) << store.error().message();
    for (const std::string& line : lines) ASSERT_TRUE((*store)->Write(line).ok());
    ASSERT_TRUE((*store)->Close().ok());
  }

  HomeDir home_;
};

TEST_F(LogsTest, PrintsEveryLineFollowedByANewline) {
  WriteLines({"2024/03/03 14:05:09 Info: one\n", "2024/03/03 14:05:10 Error: two\n", ""});
  const RunResult r = RunRuvo(home_.path(), {"lo"});
  EXPECT_EQ(r.out, "2024/03/03 14:05:09 Info: one\n\n2024/03/03 14:05:10 Error: two\n\n\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LogsTest, EmptyAndMissingDatabases) {
  WriteLines({});
  RunResult r = RunRuvo(home_.path(), {"logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  ScratchDir other;
  const std::string missing = other.path() + "/sub/new.db";
  r = RunRuvo(home_.path(), {"--dbPath", missing, "logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(LogsTest, DbPathBeforeTheSubcommand) {
  ScratchDir other;
  const std::string path = other.path() + "/x.db";
  {
    auto store = server::newServer(path);
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)->Write("elsewhere\n").ok());
  }
  const RunResult r = RunRuvo(home_.path(), {"--dbPath", path, "logs"});
  EXPECT_EQ(r.out, "elsewhere\n\n");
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
  auto holder = server::newServer(DbPath());
  ASSERT_TRUE(holder.ok());
  const RunResult r = RunRuvo(home_.path(), {"logs"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "timeout\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_GE(r.elapsed.count(), 900);
  EXPECT_LT(r.elapsed.count(), 10000);
}

TEST_F(LogsTest, DamagedOrForeignFileIsAnErrorNotACrash) {
  std::filesystem::create_directories(home_.path() + "/cache/ruvo");
  const std::string contents[] = {
      std::string(8192, 'x'),                          // foreign bytes
      std::string("short"),                            // too small to be a database
      std::string(4096, '\0') + std::string(4096, 'y'),  // zeroed header
  };
  for (const std::string& bytes : contents) {
    {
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
