/*
 * Tests NotifySequence, which wraps a title and body in an OSC 777 notify sequence ended by ESC
 * backslash. Semicolons become commas, and ESC, BEL, lone bytes and C1 controls become U+FFFD, so
 * no field can close the sequence early.
 */
#include "terminal/alert.h"

#include <gtest/gtest.h>

namespace ruvo::terminal {
namespace {

TEST(NotifySequenceTest, NothingInTheFieldsCanEndTheSequenceOrAField) {
  const struct {
    std::string title, body, want;
  } cases[] = {
      {"Jane Doe", "see you at 5", "\x1b]777;notify;Jane Doe;see you at 5\x1b\\"},
      {"a;b", "c;d", "\x1b]777;notify;a,b;c,d\x1b\\"},
      // ESC \ (string terminator), BEL, an 8-bit ST and a C1 control in UTF-8.
      {"x\x1b\\y", "\x07\x9c\xc2\x9c",
       "\x1b]777;notify;x\xEF\xBF\xBD\\y;\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\x1b\\"},
      {"", "\x1b]0;owned\x07", "\x1b]777;notify;;\xEF\xBF\xBD]0,owned\xEF\xBF\xBD\x1b\\"},
      {"J\xC3\xBCrgen", "ok", "\x1b]777;notify;J\xC3\xBCrgen;ok\x1b\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(NotifySequence(c.title, c.body), c.want) << c.body;
}

TEST(NotifySequenceTest, LongFieldsAreCutAtACharacterBoundary) {
  std::string body;
  for (int i = 0; i < 150; ++i) body += "\xC3\xBC";  // 300 bytes
  const std::string seq = NotifySequence("t", body);
  // Drops the fixed prefix for title "t", leaving the body field and its terminator.
  const std::string field = seq.substr(std::string("\x1b]777;notify;t;").size());
  // Each character is two bytes, so the expected cut lands on a character boundary.
  EXPECT_EQ(field, std::string(body.substr(0, kMaxAlertFieldBytes)) + "\x1b\\");
}

}  // namespace
}  // namespace ruvo::terminal
