#include "userstate/unread_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace ruvo::userstate {
namespace {

TEST(UnreadStateTest, RoundTripAndDamagedLines) {
  const UnreadCounts counts = {{"5551234567", 3}, {"+1 555\n%x", 12}, {"\xc3\xa9", 1}};
  const std::string text = FormatUnreadCounts(counts);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
  EXPECT_EQ(ParseUnreadCounts(text), counts);

  // Damaged lines are skipped, the good ones kept.
  const UnreadCounts parsed = ParseUnreadCounts(
      "0 zero\nx 1\n5\n 7 a\n2 bad%zz\n2 bad%4\n-1 neg\n4 ok\n99999999999999999999 big\n3 tail");
  EXPECT_EQ(parsed, (UnreadCounts{{"ok", 4}, {"big", kMaxUnreadCount}, {"tail", 3}}));
  // Zero counts are not written.
  EXPECT_EQ(FormatUnreadCounts({{"a", 0}}), "");
}

TEST(UnreadStateTest, SaveReplacesTheFileAndLoadReadsIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("ruvo-unread-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = dir / "ruvo.db.state";
  EXPECT_TRUE(LoadUnreadCounts(path)->empty());  // no file yet: no counts

  ASSERT_TRUE(SaveUnreadCounts(path, {{"5550001", 2}}).ok());
  ASSERT_TRUE(SaveUnreadCounts(path, {{"5550002", 5}}).ok());
  Result<UnreadCounts> loaded = LoadUnreadCounts(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, (UnreadCounts{{"5550002", 5}}));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A directory that cannot be written: an error, the old file intact.
  if (::geteuid() != 0) {
    ::chmod(dir.c_str(), 0500);
    EXPECT_FALSE(SaveUnreadCounts(path, {{"x", 1}}).ok());
    ::chmod(dir.c_str(), 0700);
    EXPECT_EQ(*LoadUnreadCounts(path), (UnreadCounts{{"5550002", 5}}));
  }
  EXPECT_FALSE(SaveUnreadCounts((dir / "missing/dir/f").string(), {{"x", 1}}).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ruvo::userstate
