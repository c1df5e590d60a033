#include "common/file.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace ruvo {
namespace {

// The read is sized from the file's length; files longer than a first
// guess, files whose length the system does not know (/proc) and the limit
// all give exactly what the file holds, up to the limit.
TEST(ReadFileUpToTest, GivesTheFileUpToTheLimit) {
  testing::TempDir dir;
  const std::string big(20000, 'x');
  const std::string path = dir.Write("big", big);
  struct Case {
    size_t limit;
    size_t expected;
  };
  for (const Case& c :
       {Case{1 << 20, 20000}, Case{20000, 20000}, Case{19999, 19999}, Case{10, 10}, Case{0, 0}}) {
    Result<std::string> read = ReadFileUpTo(path, c.limit);
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(*read, big.substr(0, c.expected)) << "limit " << c.limit;
  }
  EXPECT_EQ(*ReadFileUpTo(dir.Write("empty", ""), 100), "");
  Result<std::string> status = ReadFileUpTo("/proc/self/status", 1 << 20);
  ASSERT_TRUE(status.ok());
  EXPECT_NE(status->find("Name:"), std::string::npos);

  Result<std::string> missing = ReadFileUpTo(dir.File("missing"), 100);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ErrorCode::kNotFound);
  EXPECT_EQ(missing.error().message(),
            "open " + dir.File("missing") + ": No such file or directory");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "no such file or directory");
  EXPECT_TRUE(missing.error().cause()->Is(ErrorCode::kNotFound));

  // A directory opens but cannot be read: the failing call is named.
  Result<std::string> folder = ReadFileUpTo(dir.path(), 100);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "read " + dir.path() + ": Is a directory");
  EXPECT_EQ(folder.error().code(), ErrorCode::kSystem);
  EXPECT_EQ(folder.error().cause()->message(), "is a directory");
}

}  // namespace
}  // namespace ruvo
