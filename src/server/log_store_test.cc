/*
 * Tests the log store's window of the newest kLogRetention + 1 lines (1101 here), and how it
 * behaves on batches, clearing, arbitrary bytes, keys above the newest sequence and failing
 * commits. The fixture opens a store through SwitchableOpener with a shared FileSwitches object,
 * so a test can set fail_syncs to make the next commits fail. Reads go through LogMessages or
 * through Keys, which lists the raw bucket keys.
 */
#include <gtest/gtest.h>

#include <set>

#include "server/message_store.h"
#include "server/test_util.h"

namespace ruvo::server {
namespace {

using testing::FileSwitches;
using testing::SwitchableOpener;
using testing::TempDir;

// Each line carries its number, so comparing LogMessages with Lines(from, to) checks both which
// lines survived and their order.
std::string Line(uint64_t i) { return "2026/12/16 10:00:00 Info: line " + std::to_string(i) + "\n"; }

class LogStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // switches_ is shared: any store a test opens with SwitchableOpener(switches_) also skips
    // syncs, and also fails when fail_syncs is set.
    switches_->skip_syncs = true;  // thousands of commits: the disk is not under test here
    auto s = OpenMessageStore(dir_.File("ruvo.db"), SwitchableOpener(switches_));
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }

  // Both ends are inclusive and each line is its own commit, so every write runs its own prune; it
  // also checks that Write reports the full byte count.
  void WriteLines(uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; ++i) {
      auto n = store_->Write(Line(i));
      ASSERT_TRUE(n.ok()) << i << ": " << n.error().message();
      ASSERT_EQ(*n, Line(i).size());
    }
  }

  std::vector<std::string> Lines(uint64_t from, uint64_t to) {
    std::vector<std::string> lines;
    for (uint64_t i = from; i <= to; ++i) lines.push_back(Line(i));
    return lines;
  }

  // The keys of the log bucket, in order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    EXPECT_TRUE(store_->db()
                    .View([&](kvstore::Tx& tx) -> Status {
                      auto b = tx.OpenBucket(kLogBucket);
                      if (!b.ok() || *b == nullptr) return OkStatus();
                      return (*b)->ForEach(
                          [&](std::string_view k, std::optional<std::string_view>) -> Status {
                            keys.emplace_back(k);
                            return OkStatus();
                          });
                    })
                    .ok());
    return keys;
  }

  TempDir dir_;
  std::shared_ptr<FileSwitches> switches_ = std::make_shared<FileSwitches>();
  std::unique_ptr<MessageStore> store_;
};

TEST_F(LogStoreTest, TheWindowKeepsTheNewest1101Lines) {
  // Lines are numbered from 1, so after 5000 writes the window is 5000 - 1101 + 1 = 3900 through
  // 5000.
  WriteLines(1, 1101);
  EXPECT_EQ(store_->LogMessages(), Lines(1, 1101));
  WriteLines(1102, 1102);
  EXPECT_EQ(store_->LogMessages(), Lines(2, 1102));
  WriteLines(1103, 5000);
  EXPECT_EQ(store_->LogMessages(), Lines(3900, 5000));
  EXPECT_TRUE(store_->db().Check().ok());
}

// Lines stored in batches of any size leave the same keys and lines as the
// same lines written one by one, and a failing batch stores none of them.
TEST_F(LogStoreTest, BatchesLeaveWhatSingleWritesLeave) {
  TempDir other;
  auto opened = OpenMessageStore(other.File("ruvo.db"), SwitchableOpener(switches_));
  ASSERT_TRUE(opened.ok());
  MessageStore& single = **opened;
  uint64_t next = 1;
  // These sizes straddle the window: 1100, 1101 and 1102 sit at its edge, and 3000 pushes
  // everything earlier out in a single batch.
  for (uint64_t size : {1, 7, 1100, 1101, 1102, 3000, 2}) {
    const std::vector<std::string> batch = Lines(next, next + size - 1);
    ASSERT_TRUE(store_->WriteBatch(batch).ok()) << size;
    for (const std::string& line : batch) ASSERT_TRUE(single.Write(line).ok());
    next += size;
    EXPECT_EQ(store_->LogMessages(), single.LogMessages()) << size;
  }
  // next ends at 1 + 1 + 7 + 1100 + 1101 + 1102 + 3000 + 2 = 8214, so the window is 7113 through
  // 8213.
  EXPECT_EQ(store_->LogMessages(), Lines(next - 1101, next - 1));
  EXPECT_EQ(Keys().front(), RecordKey(next - 1101));
  EXPECT_EQ(Keys().back(), RecordKey(next - 1));
  EXPECT_TRUE(store_->db().Check().ok());

  switches_->fail_syncs = true;
  EXPECT_FALSE(store_->WriteBatch(Lines(next, next + 9)).ok());
  switches_->fail_syncs = false;
  EXPECT_EQ(store_->LogMessages(), Lines(next - 1101, next - 1));
  ASSERT_TRUE(store_->WriteBatch(Lines(next, next)).ok());
  // The new key is next, not next + 10, so the failed batch's sequence numbers were rolled back
  // together with its lines.
  EXPECT_EQ(Keys().back(), RecordKey(next));
}

TEST_F(LogStoreTest, ClearKeepsTheNumbering) {
  // A new database: reading does not create the bucket, clearing does.
  EXPECT_TRUE(store_->LogMessages().empty());
  EXPECT_TRUE(store_->GetConversations().empty());
  ASSERT_TRUE(store_->ClearLogs().ok());
  // ClearLogs leaves an empty "LOG" bucket behind, and GetConversations lists it.
  EXPECT_EQ(store_->GetConversations(), std::vector<std::string>{"LOG"});
  EXPECT_TRUE(store_->LogMessages().empty());

  WriteLines(1, 1500);
  ASSERT_TRUE(store_->ClearLogs().ok());
  EXPECT_TRUE(store_->LogMessages().empty());
  // Clearing deletes the lines but not the bucket's sequence, so the next line still gets number
  // 1501.
  WriteLines(1501, 1501);
  EXPECT_EQ(store_->LogMessages(), Lines(1501, 1501));
  EXPECT_EQ(Keys(), std::vector<std::string>{RecordKey(1501)});
  EXPECT_TRUE(store_->db().Check().ok());
}

TEST_F(LogStoreTest, LinesAreStoredByteForByte) {
  const std::string lines[] = {"", "no newline", "two\nlines\n", std::string("nul\0byte", 8),
                               "\xFF\xFE not utf-8 \"<&>\"\n"};
  for (const std::string& l : lines) {
    auto n = store_->Write(l);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, l.size());
  }
  EXPECT_EQ(store_->LogMessages(), std::vector<std::string>(std::begin(lines), std::end(lines)));
}

TEST_F(LogStoreTest, TheStoreIsAWriter) {
  Writer& sink = *store_;
  ASSERT_TRUE(sink.Write("via the interface\n").ok());
  EXPECT_EQ(store_->LogMessages(), std::vector<std::string>{"via the interface\n"});
}

// The prune only visits the lines that fall out, yet it must delete exactly
// what a walk over the whole bucket would: every 8-byte key k with
// n - k > 1100 in unsigned 64-bit arithmetic, including keys above n.
TEST_F(LogStoreTest, PruneDeletesWhatAFullWalkWould) {
  struct Case {
    uint64_t sequence;           // the bucket's sequence before the write
    std::vector<uint64_t> keys;  // 8-byte keys already in the bucket
  };
  constexpr uint64_t kMax = UINT64_MAX;
  // With n = sequence + 1: in the first case 3900 goes (5001 - 3900 = 1101) while 3901 stays, and
  // 5002, 9000 and kMax wrap to huge differences and go. In the second (n = 11), kMax - 1088 gives
  // 1100 and stays, kMax - 1089 gives 1101 and goes. In the last, n is kMax, so only the low walk
  // runs.
  const Case cases[] = {
      {5000, {1, 2, 3000, 3899, 3900, 3901, 4999, 5000, 5002, 9000, kMax}},
      {10, {0, 1, 10, 12, 5000, kMax - 1100, kMax - 1089, kMax - 1088, kMax}},
      {1100, {0, 1, 1100, 1102, kMax}},
      {kMax - 1, {0, 5, kMax - 1102, kMax - 1101, kMax - 1100, kMax - 1}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto opened = OpenMessageStore(dir.File("ruvo.db"), SwitchableOpener(switches_));
    ASSERT_TRUE(opened.ok());
    MessageStore& store = **opened;
    ASSERT_TRUE(store.db()
                    .Update([&](kvstore::Tx& tx) -> Status {
                      auto b = tx.CreateBucketIfNotExists(kLogBucket);
                      if (!b.ok()) return b.error();
                      for (uint64_t k : c.keys) {
                        if (Status s = (*b)->Put(RecordKey(k), "old"); !s.ok()) return s;
                      }
                      // Keys of another length are not log lines: the prune leaves them.
                      if (Status s = (*b)->Put("short", "other"); !s.ok()) return s;
                      return (*b)->SetSequence(c.sequence);
                    })
                    .ok());
    ASSERT_TRUE(store.Write("new").ok());

    // Write draws the bucket's next sequence, one above the value stored with SetSequence.
    const uint64_t n = c.sequence + 1;
    // The 5-byte key and the new line are always expected; every other key survives only if the
    // unsigned difference is within kLogRetention.
    std::set<std::string> want = {"short", RecordKey(n)};
    for (uint64_t k : c.keys) {
      if (n - k <= kLogRetention) want.insert(RecordKey(k));
    }
    std::set<std::string> got;
    ASSERT_TRUE(store.db()
                    .View([&](kvstore::Tx& tx) -> Status {
                      auto b = tx.OpenBucket(kLogBucket);
                      if (!b.ok()) return b.error();
                      return (*b)->ForEach(
                          [&](std::string_view k, std::optional<std::string_view>) -> Status {
                            got.emplace(k);
                            return OkStatus();
                          });
                    })
                    .ok());
    EXPECT_EQ(got, want) << "sequence " << c.sequence;
  }
}

TEST_F(LogStoreTest, AFailingCommitStoresNothing) {
  WriteLines(1, 3);
  switches_->fail_syncs = true;
  auto n = store_->Write(Line(4));
  EXPECT_FALSE(n.ok());
  Status cleared = store_->ClearLogs();
  EXPECT_FALSE(cleared.ok());
  switches_->fail_syncs = false;
  EXPECT_EQ(store_->LogMessages(), Lines(1, 3));
  // The number drawn by the failed write was rolled back with it.
  WriteLines(4, 4);
  EXPECT_EQ(Keys().back(), RecordKey(4));

  ASSERT_TRUE(store_->Close().ok());
  auto reopened = OpenMessageStore(dir_.File("ruvo.db"));
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->LogMessages(), Lines(1, 4));
}

}  // namespace
}  // namespace ruvo::server
