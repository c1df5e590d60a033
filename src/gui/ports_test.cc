// The real store behind the interface: rows read where they lie, the
// conversation index kept between runs, and the read-everything path for a
// conversation whose stored order is not its stamp order.
#include "gui/ports.h"

#include <gtest/gtest.h>

#include <string>

#include "server/conversation_index.h"
#include "server/message_store.h"
#include "tests/support/temp_dir.h"

namespace ruvo::gui {
namespace {

class MessageStoreConversationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.File("ruvo.db");
    auto opened = server::OpenMessageStore(db_path_);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(*opened);
  }
  void TearDown() override {
    if (store_) (void)store_->Close();
  }
  void Record(const std::string& from, const std::string& text, int64_t ms) {
    ASSERT_TRUE(store_->RecordMessage(false, from, text, server::TimeFromMillis(ms)).ok());
  }

  testing::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<server::MessageStore> store_;
};

TEST_F(MessageStoreConversationsTest, RowsWhereTheyLieAndTheIndexKeptForTheNextRun) {
  constexpr int kRows = 300;
  for (int i = 0; i < kRows; ++i) Record("5550001", "in order " + std::to_string(i), 1000 + i / 4);
  // Long enough to be kept out of the top level's page, and so indexed.
  const std::string padding(800, '.');
  Record("5550002", "stamped later" + padding, 500);
  Record("5550002", "stamped earlier" + padding, 100);  // stored out of stamp order
  const std::string index_path = server::IndexPathFor(db_path_);

  std::vector<server::ConversationHead> heads;
  {
    MessageStoreConversations store(*store_, index_path);
    heads = store.GetConversationHeads();
    ASSERT_EQ(heads.size(), 2u);
    Record("5550001", "after the heads", 9000);  // shown by the interface as an append
    auto lines = store.OpenStoredLines(heads[0]);
    EXPECT_NE(dynamic_cast<const LinesOnDemand*>(lines.get()), nullptr);
    ASSERT_EQ(lines->size(), size_t{kRows});
    for (size_t row : {size_t{0}, size_t{63}, size_t{64}, size_t{kRows - 1}}) {
      EXPECT_EQ(lines->Line(row).msg, "in order " + std::to_string(row));
    }
    auto sorted = store.OpenStoredLines(heads[1]);
    EXPECT_NE(dynamic_cast<const LinesInMemory*>(sorted.get()), nullptr);
    ASSERT_EQ(sorted->size(), 2u);
    EXPECT_EQ(sorted->Line(0).msg, "stamped earlier" + padding);
  }

  // The next run finds both conversations in the index: an unchanged one
  // is not read (a planted label shows), a changed one is.
  server::ConversationIndex index = server::LoadIndex(index_path);
  ASSERT_TRUE(index.conversations.contains("5550001"));
  EXPECT_TRUE(index.conversations.at("5550001").rows_by_key);
  index.conversations.at("5550002").from = "planted";
  ASSERT_TRUE(server::SaveIndex(index_path, index).ok());
  MessageStoreConversations next(*store_, index_path);
  heads = next.GetConversationHeads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].newest, 9000);
  EXPECT_EQ(heads[1].from, "planted");
  EXPECT_EQ(next.OpenStoredLines(heads[0])->size(), size_t{kRows + 1});
}

}  // namespace
}  // namespace ruvo::gui
