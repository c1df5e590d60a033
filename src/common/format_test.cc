/*
 * Checks Sprintf's verbs, Quote's escaping of controls, invalid bytes and direction marks, and
 * that Errorf's %w keeps the wrapped error's text, cause and code.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace ruvo {
namespace {

TEST(SprintfTest, Verbs) {
  const std::vector<std::string> levels = {"info", "debug", "off"};
  EXPECT_EQ(Sprintf("%s -- illegal value %v, must be one of %+v", "logLevel", "verbose", levels),
            "logLevel -- illegal value verbose, must be one of [info debug off]");
  EXPECT_EQ(Sprintf("subcommand = %q\n", ""), "subcommand = \"\"\n");
  EXPECT_EQ(Sprintf("%d tries, %d%%", 6, -1), "6 tries, -1%");
  // %T reports the type name that the FormatArg was built with; int64_t is signed, so it reads
  // int.
  EXPECT_EQ(Sprintf("expected a %T", FormatArg(int64_t{1})), "expected a int");
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("%v", true), "true");
}

TEST(SprintfTest, QuoteEscapes) {
  EXPECT_EQ(Quote("a\"b\\c\n\t\x01\x7f"), "\"a\\\"b\\\\c\\n\\t\\x01\\x7f\"");
  // é is valid UTF-8 and stays as it is; the lone 0xff byte cannot start a sequence and becomes
  // \xff.
  EXPECT_EQ(Quote("é\xff"), "\"é\\xff\"");
  EXPECT_EQ(Quote("\u202e"), "\"\\u202e\"");
}

TEST(ErrorfTest, WrapKeepsCauseAndCode) {
  const Error inner("connection refused", ErrorCode::kSystem);
  const Error outer = Errorf("Submit failure after %d tries: %w", 6, inner);
  EXPECT_EQ(outer.message(), "Submit failure after 6 tries: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  EXPECT_TRUE(outer.Is(ErrorCode::kSystem));
  EXPECT_FALSE(Errorf("plain %s", "x").Is(ErrorCode::kSystem));
}

}  // namespace
}  // namespace ruvo
