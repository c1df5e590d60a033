// The conversation index: its file, and the reads that use it (list heads
// from unchanged buckets, row layouts walked once, rows read where they lie).
#include "server/conversation_index.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "server/message_store.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

ConversationIndex SampleIndex() {
  ConversationIndex index;
  index.conversations["5550000001"] = {7, 3, "+15550000001", -5, true, 1, 3, 900, 7, 3};
  index.conversations[std::string("odd\0key\n", 8)] = {0, 0, "", 0, false, 0, 0, 0, 0, 0};
  return index;
}

TEST(ConversationIndexTest, FileRoundTripsAndRefusesDamage) {
  const ConversationIndex index = SampleIndex();
  const std::string bytes = EncodeIndex(index);
  Result<ConversationIndex> back = DecodeIndex(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->conversations, index.conversations);

  std::string flipped = bytes;
  flipped[flipped.size() / 2] ^= 1;
  for (const std::string& damaged :
       {std::string(), std::string("ruvo conversation index 2\n"), bytes.substr(0, bytes.size() - 1),
        flipped, bytes + "x", "ruvo conversation index 1\n" + bytes.substr(26)}) {
    Result<ConversationIndex> read = DecodeIndex(damaged);
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().message().starts_with("index: ")) << read.error().message();
  }
}

TEST(ConversationIndexTest, MissingOrDamagedFileLoadsEmptyAndSaveReplacesIt) {
  testing::TempDir dir;
  const std::string path = IndexPathFor(dir.File("ruvo.db"));
  EXPECT_EQ(path, dir.File("ruvo.db.index"));
  EXPECT_TRUE(LoadIndex(path).conversations.empty());
  std::ofstream(path) << "garbage";
  EXPECT_TRUE(LoadIndex(path).conversations.empty());

  ConversationIndex index = SampleIndex();
  index.changed = true;
  ASSERT_TRUE(SaveIndex(path, index).ok());
  EXPECT_FALSE(index.changed);
  EXPECT_EQ(LoadIndex(path).conversations, index.conversations);
  EXPECT_FALSE(std::ifstream(path + ".tmp").good());
}

class IndexedStoreTest : public testing::StoreTest {
 protected:
  // Long texts, so that a few records take a bucket out of its parent's page.
  void Record(const std::string& from, const std::string& text, int64_t ms, bool sent = false) {
    ASSERT_TRUE(
        store_->RecordMessage(sent, from, text + std::string(600, '.'), TimeFromMillis(ms)).ok());
  }
  void Put(std::string_view key, uint64_t seq, const std::string& value) {
    ASSERT_TRUE(store_->db()
                    .Update([&](kvstore::Tx& tx) -> Status {
                      auto b = tx.CreateBucketIfNotExists(key);
                      if (!b.ok()) return b.error();
                      return (*b)->Put(RecordKey(seq), value);
                    })
                    .ok());
  }
};

// A bucket that did not change since the index saw it is not read: a
// planted label shows through. One that changed, or is new, is read and
// its entry brought up to date; entries of deleted conversations go.
TEST_F(IndexedStoreTest, HeadsOfUnchangedBucketsComeFromTheIndex) {
  for (int i = 0; i < 5; ++i) {
    Record("+15550000001", "a", 100 + i);
    Record("5550000002", "b", 200 + i);
  }
  Record("5550000003", "gone soon", 1);
  ConversationIndex index;
  std::vector<ConversationHead> heads = store_->ConversationHeads(index);
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(index.changed);
  ASSERT_EQ(index.conversations.size(), 3u);
  EXPECT_EQ(index.conversations.at("5550000003").root, 0u);  // the one-record bucket is inline
  EXPECT_EQ(index.conversations.at("5550000001").from, "+15550000001");
  EXPECT_EQ(index.conversations.at("5550000001").newest, 104);
  EXPECT_EQ(RememberedHeads(index), heads);
  // Read again with nothing changed: nothing to save.
  index.changed = false;
  EXPECT_EQ(store_->ConversationHeads(index), heads);
  EXPECT_FALSE(index.changed);

  index.changed = false;
  index.conversations["5550000001"].from = "planted";
  index.conversations["5550000009"].from = "no such conversation";
  Record("5550000002", "b", 900);
  ASSERT_TRUE(store_->Delete("5550000003").ok());
  heads = store_->ConversationHeads(index);
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(heads[0].from, "planted");
  EXPECT_EQ(heads[1].newest, 900);
  EXPECT_EQ(heads[1].sequence, 6u);
  EXPECT_TRUE(index.changed);
  EXPECT_EQ(index.conversations.at("5550000002").newest, 900);
  EXPECT_FALSE(index.conversations.contains("5550000009"));
  // Without an index, nothing planted.
  EXPECT_EQ(store_->ConversationHeads()[0].from, "+15550000001");
}

// The list kept in the index is offered only when it is known to be whole:
// read from a file or checked against the store, every entry with its head.
TEST_F(IndexedStoreTest, RememberedHeadsOnlyFromACompleteIndex) {
  Record("5550000001", "a", 100);
  ConversationIndex index;
  EXPECT_FALSE(RememberedHeads(index));  // never checked
  const std::vector<ConversationHead> heads = store_->ConversationHeads(index);
  ASSERT_TRUE(RememberedHeads(index));
  EXPECT_EQ(*RememberedHeads(index), heads);

  testing::TempDir dir;
  const std::string path = dir.File("ruvo.db.index");
  ASSERT_TRUE(SaveIndex(path, index).ok());
  EXPECT_EQ(RememberedHeads(LoadIndex(path)), heads);

  // A row walk of a conversation the list never read leaves an entry
  // without its head.
  for (int i = 0; i < 5; ++i) Record("5550000002", "b", 200 + i);
  store_->RowLayout("5550000002", index);
  EXPECT_FALSE(RememberedHeads(index));
  store_->ConversationHeads(index);
  ASSERT_TRUE(RememberedHeads(index));
  EXPECT_EQ(RememberedHeads(index)->size(), 2u);
}

TEST_F(IndexedStoreTest, RowLayoutIsWalkedOnceAndExtendedByLaterRecords) {
  for (int i = 0; i < 6; ++i) Record("5550000001", "m" + std::to_string(i), 100 + i / 2, i % 2 == 0);
  ConversationIndex index;
  ConversationShape layout = store_->RowLayout("5550000001", index);
  EXPECT_TRUE(layout.rows_by_key);
  EXPECT_EQ(layout.first, 1u);
  EXPECT_EQ(layout.count, 6u);
  EXPECT_EQ(layout.last_stamp, 102);
  EXPECT_TRUE(index.changed);

  // Unchanged: answered from the index, even a planted answer.
  index.changed = false;
  index.conversations["5550000001"].count = 99;
  EXPECT_EQ(store_->RowLayout("5550000001", index).count, 99u);
  EXPECT_FALSE(index.changed);
  index.conversations["5550000001"].count = 6;

  // Later records in order extend it; the rows read where they lie.
  Record("5550000001", "m6", 102);
  Record("5550000001", "m7", 500);
  layout = store_->RowLayout("5550000001", index);
  EXPECT_TRUE(layout.rows_by_key);
  EXPECT_EQ(layout.count, 8u);
  ConversationRead rows = store_->ReadRows("5550000001", layout.first + 5, 10);
  ASSERT_EQ(rows.records.size(), 3u);
  EXPECT_TRUE(rows.records[0].text.starts_with("m5"));
  EXPECT_TRUE(rows.records[2].text.starts_with("m7"));

  // A record stamped earlier than the last breaks the layout.
  Record("5550000001", "late", 50);
  EXPECT_FALSE(store_->RowLayout("5550000001", index).rows_by_key);
  EXPECT_FALSE(store_->RowLayout("nobody", index).rows_by_key);
}

// What would make a row differ from the record under its key: a gap in the
// keys, a value that does not decode, or a conversation deleted and stored
// anew since the last walk.
TEST_F(IndexedStoreTest, LayoutBreaksOnGapsDamageAndReplacedHistory) {
  const std::string record = EncodeMessage({"5550000001", std::string(600, 'x'), 0, 10, "", false});
  for (uint64_t seq : {1, 2, 4}) Put("5550000001", seq, record);
  ConversationIndex index;
  EXPECT_FALSE(store_->RowLayout("5550000001", index).rows_by_key);

  for (uint64_t seq : {1, 2, 3}) Put("5550000002", seq, record);
  Put("5550000002", 2, "#damaged");
  EXPECT_FALSE(store_->RowLayout("5550000002", index).rows_by_key);
  ConversationRead rows = store_->ReadRows("5550000002", 1, 3);
  EXPECT_EQ(rows.records.size(), 1u);
  EXPECT_EQ(rows.damaged, 1u);

  for (int i = 0; i < 4; ++i) Record("5550000003", "old", 100 + i);
  ASSERT_EQ(store_->RowLayout("5550000003", index).count, 4u);
  ASSERT_TRUE(store_->Delete("5550000003").ok());
  for (int i = 0; i < 6; ++i) Record("5550000003", "new", 10 + i);
  ConversationShape layout = store_->RowLayout("5550000003", index);
  EXPECT_TRUE(layout.rows_by_key);
  EXPECT_EQ(layout.count, 6u);
  EXPECT_EQ(layout.last_stamp, 15);
}

}  // namespace
}  // namespace ruvo::server
