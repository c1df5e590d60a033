// The drafts file: texts of any bytes read back as written, and lines that
// are not drafts are passed over.
#include "userstate/draft_state.h"

#include <gtest/gtest.h>

namespace ruvo::userstate {
namespace {

TEST(DraftFileTest, TextsWithLineBreaksSpacesAndPercentRoundTrip) {
  const Drafts drafts{{"5550001", "two\nlines, 100% sure"}, {"+44 20", "caf\xC3\xA9"}};
  EXPECT_EQ(ParseDrafts(FormatDrafts(drafts)), drafts);
  EXPECT_EQ(ParseDrafts("garbage\n5550001 ok%2\n5550002 fine\n"), (Drafts{{"5550002", "fine"}}));
}

}  // namespace
}  // namespace ruvo::userstate
