#include "userstate/shown_state.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace ruvo::userstate {
namespace {

TEST(ShownStateTest, KeptKeyComesBackAndDamageReadsAsNone) {
  testing::TempDir dir;
  const std::string path = ShownPathFor(dir.File("ruvo.db"));
  EXPECT_EQ(path, dir.File("ruvo.db.shown"));
  EXPECT_EQ(*LoadShown(path), "");  // no file yet
  ASSERT_TRUE(SaveShown(path, "5551234567").ok());
  EXPECT_EQ(*LoadShown(path), "5551234567");
  for (const char* damaged : {"555\x1b[2J\n", "a\nb\n"}) {
    dir.Write("ruvo.db.shown", damaged);
    EXPECT_EQ(*LoadShown(path), "") << damaged;
  }
  dir.Write("ruvo.db.shown", std::string(300, '5'));
  EXPECT_EQ(*LoadShown(path), "");
}

}  // namespace
}  // namespace ruvo::userstate
